// The user's desktop folder and the shortcuts we put on it: desktop entries
// (<name>.desktop) that start a program with its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// The desktop folder as `xdg-user-dir DESKTOP` names it, else $HOME/Desktop; empty when
// the folder named does not exist (no shortcut is made then).
std::string DesktopDir();

struct DesktopShortcut {
    std::string name;                    // file <name>.desktop and its Name; one plain component
    std::string program;                 // absolute path of the program the entry starts
    std::vector<std::string> arguments;  // each passed to it as one argument
    std::string working_directory;       // Path; may be empty
    std::string icon;                    // Icon (a file path); may be empty
    std::string comment;                 // Comment; may be empty
};

// A value of a desktop entry's string keys: '\\' written as "\\\\" and a leading blank as
// "\\s". False when the text holds a control byte, which a value cannot carry.
bool EscapeDesktopString(std::string_view text, std::string* escaped);

// Writes <folder>/<name>.desktop (Type=Application, mode 0755) in one step, replacing an
// older one of ours (a file with the key X-Brightvale-Shortcut=true, which every shortcut
// gets, or one whose Exec starts the same program); any other file of that name is left as
// it is (false). Exec is the program and each argument quoted by the desktop-entry
// rules. False, with nothing written, when the name is not one plain path component, the program
// path is not absolute, a text cannot be written into the entry, or the write fails.
bool WriteDesktopShortcut(const std::string& folder, const DesktopShortcut& shortcut);

}  // namespace os
