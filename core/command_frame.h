// One message of a queue is one frame: a 16-byte header, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The number a sender names a message by (1..54).
typedef uint32_t CommandCode;
// The number that travels in the frame.
typedef uint32_t CommandId;

struct CommandFrame {
    uint16_t magic;  // kCommandFrameMagic
    uint16_t reserved1;
    uint32_t commandId;
    uint32_t length;   // payload bytes, at least 1
    uint16_t endMark;  // kCommandFrameEndMark
    uint16_t reserved2;
};
static_assert(sizeof(CommandFrame) == 16);
static_assert(offsetof(CommandFrame, magic) == 0);
static_assert(offsetof(CommandFrame, reserved1) == 2);
static_assert(offsetof(CommandFrame, commandId) == 4);
static_assert(offsetof(CommandFrame, length) == 8);
static_assert(offsetof(CommandFrame, endMark) == 12);
static_assert(offsetof(CommandFrame, reserved2) == 14);

constexpr uint16_t kCommandFrameMagic = 0x0F0F;
constexpr uint16_t kCommandFrameEndMark = 0xF0F0;
constexpr uint32_t kCommandFrameHeaderSize = sizeof(CommandFrame);

typedef std::unique_ptr<char[]> FrameBuffer;

// Builds header + payload in a new zero-filled buffer. False when the frame
// cannot be allocated or data is missing for a non-empty payload.
bool PackCommandFrame(const void* data, uint32_t length, CommandId id, FrameBuffer* frame,
                      uint32_t* frameSize);

// True only for a frame of at least a header whose magic is right and whose
// length field is at least 1 and matches the bytes after the header. The
// payload comes back in a new buffer with one NUL after its `length` bytes.
bool UnpackCommandFrame(const void* frame, uint32_t frameSize, CommandId* id, FrameBuffer* payload,
                        uint32_t* length);
