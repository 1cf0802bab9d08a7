// The shell's "open": web addresses and folders go to the desktop's opener (xdg-open) by
// argv; a program file is started directly. Every caller names what it accepts and
// anything else is refused, so a text from a page or a server can never make us open a
// local file, a file:// address or a program where a web page was meant.
#pragma once

#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace os {

// What a caller accepts; combine with '|'.
enum ShellOpenKind : unsigned {
    kOpenWebUrl = 1u << 0,   // http:// or https:// with a host
    kOpenFolder = 1u << 1,   // an absolute path of an existing folder
    kOpenProgram = 1u << 2,  // an absolute path of an executable regular file: started directly
    kOpenFile = 1u << 3,     // an absolute path of any other regular file: handed to the opener
};

enum class ShellOpenResult {
    kOpened,   // the opener or the program was started
    kRefused,  // the target is none of the accepted kinds
    kFailed,   // accepted, but nothing could be started
};

// Opens target as one of the accepted kinds. parameters (a command line, split by
// SplitCommandLine) are passed to a program started directly; a web address or folder
// with parameters is refused, and a file handed to the opener goes without them (the
// opener takes none). A program runs in working_directory when given. The opener or program is
// not waited for (it is reaped when it ends).
ShellOpenResult ShellOpen(std::string_view target, unsigned accepted,
                          std::string_view parameters = {},
                          const std::string& working_directory = {});

// True for an http or https address with a host and no blank or control byte.
bool IsWebUrl(std::string_view text);

}  // namespace os
