// Message boxes that a test run answers. When the environment variable QOR_MESSAGE_BOX_LOG
// names a file, no box is shown; each box of the process appends one line to that file,
// "caption<TAB>text<TAB>buttons" (buttons "ok" or "okcancel"), and is answered at once: OK,
// or what QOR_MESSAGE_BOX_ANSWER names ("ok" or "cancel").
#pragma once

#include <memory>
#include <string>

#include "platform/duilib/message_box.h"

// The box log over the given file, answering Cancel where a box has it when answer_cancel is
// set.
std::unique_ptr<DuiLib::IMessageBoxHost> MakeMessageBoxLog(const std::string& path,
                                                           bool answer_cancel);

// Puts the box log in place when the environment asks for it; true when it did.
bool InstallMessageBoxLogFromEnvironment();
