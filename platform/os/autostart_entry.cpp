/*
 * Builds, writes and removes the desktop entry that starts a program at login. Writing and
 * removing derive the same path from the plain name and the config folder, so an entry written
 * under a name is found again by it.
 */
#include "platform/os/autostart_entry.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os/atomic_file.h"
#include "platform/os/path_component.h"
#include "platform/os/user_dirs.h"

namespace os {

std::string AutostartDir() {
    std::string config = ConfigHomeDir();
    if (config.empty()) return {};
    return config + "/autostart";
}

std::string QuoteExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (unsigned char c : argument) {
        // An empty result can mean only refusal, since even an empty argument gives a pair of
        // quotes.
        if (c < 0x20 || c == 0x7f) return {};
        switch (c) {
            case '"':
            case '`':
            case '$':
                // Quoting adds one backslash, the string escaping doubles it.
                quoted += "\\\\";
                quoted += static_cast<char>(c);
                break;
            case '\\':
                // Quoting turns one backslash into two and the string-level escaping doubles
                // those, so four are written.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

bool WriteAutostartEntry(std::string_view name, std::string_view program, std::string_view args) {
    // The name becomes part of the file path as well as the Name line, so it is tested before
    // either is built.
    if (!IsPlainPathComponent(name)) return false;
    std::string exec = QuoteExecArgument(program);
    if (exec.empty()) return false;
    if (!args.empty()) {
        exec += ' ';
        exec += args;
    }
    std::string dir = AutostartDir();
    if (dir.empty() || !MakeDirectories(dir, 0700)) return false;
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += name;
    text += "\nExec=";
    text += exec;
    text += "\nX-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomically(dir + "/" + std::string(name) + ".desktop", text, 0600);
}

bool RemoveAutostartEntry(std::string_view name) {
    if (!IsPlainPathComponent(name)) return false;
    std::string dir = AutostartDir();
    if (dir.empty()) return false;
    std::string path = dir + "/" + std::string(name) + ".desktop";
    // An entry that was not there counts as removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace os
