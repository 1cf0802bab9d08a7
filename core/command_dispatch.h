// Hands each received frame to the handler its program's command table names
// for the frame's command id.
#pragma once

#include <cstdint>

#include "core/command_frame.h"

namespace Command {

class CommandDispatch;

// A handler gets the payload (with a NUL after its length bytes; freed after
// the handler returns, so it copies what it keeps), the payload length, and a
// flag that is true on entry; clearing it calls OnUnhandledCommand.
typedef void (CommandDispatch::*CommandHandler)(const char* data, uint32_t length, bool* handled);

constexpr uint32_t kCommandRowHandler = 1;
constexpr uint32_t kCommandRowEnd = 99;

struct CommandTableRow {
    CommandId id;
    uint32_t kind;  // kCommandRowHandler, or kCommandRowEnd closing the table
    CommandHandler handler;
};

// A derived dispatcher's member function as a table handler.
template <class Derived>
constexpr CommandHandler AsCommandHandler(void (Derived::*handler)(const char*, uint32_t, bool*)) {
    return static_cast<CommandHandler>(handler);
}

class CommandDispatch {
public:
    virtual ~CommandDispatch() = default;
    // First row of the program's table, which ends with {any id, kCommandRowEnd}.
    virtual const CommandTableRow* GetCommandTable() = 0;
    virtual void OnUnhandledCommand(const char* data, uint32_t length);

    // Unpacks the frame and calls the first row for its id; a frame that does
    // not unpack, or whose id has no row, is dropped.
    void DispatchCommandFrame(const char* frame, uint32_t size);
};

}  // namespace Command
