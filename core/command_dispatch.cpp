/*
 * Unpacks a frame into its own payload buffer, then walks the program's table in order until a row
 * takes the command.
 */
#include "core/command_dispatch.h"

namespace Command {

void CommandDispatch::OnUnhandledCommand(const char*, uint32_t) {}

void CommandDispatch::DispatchCommandFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    bool handled = true;
    for (const CommandTableRow* row = GetCommandTable(); row && row->kind != kCommandRowEnd;
         ++row) {
        // A row with a null handler is passed over, so a later row with the same id can still
        // match.
        if (row->id == id && row->handler) {
            (this->*(row->handler))(payload.get(), length, &handled);
            if (!handled) OnUnhandledCommand(payload.get(), length);
            return;
        }
    }
}

}  // namespace Command
