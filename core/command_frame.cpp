/*
 * Wraps a payload in a fixed header and takes it out again, checking the header against the bytes
 * received. Both directions allocate a new buffer for the caller and set the outputs last, so a
 * false return leaves them unchanged.
 */
#include "core/command_frame.h"

#include <cstring>
#include <new>

bool PackCommandFrame(const void* data, uint32_t length, CommandId id, FrameBuffer* frame,
                      uint32_t* frameSize) {
    if (!frame || !frameSize || (length > 0 && !data)) return false;
    // Without this check the sum could wrap to a small size and the copy below would run past the
    // buffer.
    if (length > UINT32_MAX - kCommandFrameHeaderSize) return false;
    const uint32_t size = length + kCommandFrameHeaderSize;
    FrameBuffer buffer(new (std::nothrow) char[size]());
    if (!buffer) return false;
    CommandFrame header{};
    header.magic = kCommandFrameMagic;
    header.commandId = id;
    header.length = length;
    header.endMark = kCommandFrameEndMark;
    std::memcpy(buffer.get(), &header, sizeof(header));
    if (length > 0) std::memcpy(buffer.get() + kCommandFrameHeaderSize, data, length);
    *frame = std::move(buffer);
    *frameSize = size;
    return true;
}

bool UnpackCommandFrame(const void* frame, uint32_t frameSize, CommandId* id, FrameBuffer* payload,
                        uint32_t* length) {
    if (!frame || !id || !payload || !length) return false;
    // The header is only looked at once we know it is all there.
    if (frameSize < kCommandFrameHeaderSize) return false;
    CommandFrame header;
    // Copied out because the frame's bytes may not be aligned for the struct.
    std::memcpy(&header, frame, sizeof(header));
    if (header.magic != kCommandFrameMagic) return false;
    const int32_t signedLength = static_cast<int32_t>(header.length);
    // The length must be 1 to INT32_MAX and match the bytes after the header exactly, so a frame
    // packed with no payload is refused.
    if (signedLength < 1 || header.length != frameSize - kCommandFrameHeaderSize) return false;
    FrameBuffer copy(new (std::nothrow) char[static_cast<std::size_t>(header.length) + 1]);
    if (!copy) return false;
    std::memcpy(copy.get(), static_cast<const char*>(frame) + kCommandFrameHeaderSize,
                header.length);
    copy[header.length] = '\0';
    *id = header.commandId;
    *payload = std::move(copy);
    *length = header.length;
    return true;
}
