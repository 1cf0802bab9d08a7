/*
 * Finds the user's desktop folder and writes shortcuts into it. WriteDesktopShortcut checks and
 * escapes each text before it looks at the disk, then decides whether a file of that name may be
 * replaced, and hands the finished text to WriteFileAtomically as its last step.
 */
#include "platform/os/desktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/os/atomic_file.h"
#include "platform/os/autostart_entry.h"
#include "platform/os/path_component.h"
#include "platform/os/process.h"
#include "platform/os/user_dirs.h"

namespace os {
namespace {

// Relative paths are refused, since they would depend on the current folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && stat(path.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

}  // namespace

std::string DesktopDir() {
    std::optional<std::string> named =
        RunProcessForOutput({"xdg-user-dir", "DESKTOP"}, 4096, std::chrono::seconds(5));
    if (named) {
        while (!named->empty() && (named->back() == '\n' || named->back() == '\r')) {
            named->pop_back();
        }
        if (IsFolder(*named)) return *named;
        // A folder that was named but does not exist ends the search; $HOME/Desktop is tried only
        // when the tool failed or printed nothing.
        if (!named->empty()) return {};
    }
    std::string home = HomeDir();
    if (home.empty()) return {};
    std::string fallback = home + "/Desktop";
    return IsFolder(fallback) ? fallback : std::string();
}

bool EscapeDesktopString(std::string_view text, std::string* escaped) {
    escaped->clear();
    // Only a blank at index 0 is escaped: " a b" becomes "\sa b".
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '\\') {
            *escaped += "\\\\";
        } else if (c == ' ' && i == 0) {
            *escaped += "\\s";
        } else {
            *escaped += static_cast<char>(c);
        }
    }
    return true;
}

// The key that marks a desktop entry as one of our shortcuts.
constexpr char kShortcutMark[] = "X-Brightvale-Shortcut=true";

bool WriteDesktopShortcut(const std::string& folder, const DesktopShortcut& shortcut) {
    if (folder.empty() || !IsPlainPathComponent(shortcut.name)) return false;
    if (shortcut.program.empty() || shortcut.program.front() != '/') return false;
    std::string exec = QuoteExecArgument(shortcut.program);
    if (exec.empty()) return false;
    // Each argument gets its own quotes, so one with blanks stays one argument, and an empty one
    // still appears as a pair of quotes.
    for (const std::string& argument : shortcut.arguments) {
        std::string quoted = QuoteExecArgument(argument);
        if (quoted.empty()) return false;
        exec += ' ';
        exec += quoted;
    }
    std::string name, path, icon, comment;
    if (!EscapeDesktopString(shortcut.name, &name) ||
        !EscapeDesktopString(shortcut.working_directory, &path) ||
        !EscapeDesktopString(shortcut.icon, &icon) ||
        !EscapeDesktopString(shortcut.comment, &comment)) {
        return false;
    }
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\n";
    if (!comment.empty()) text += "Comment=" + comment + "\n";
    text += "Exec=" + exec + "\n";
    if (!path.empty()) text += "Path=" + path + "\n";
    if (!icon.empty()) text += "Icon=" + icon + "\n";
    text += "Terminal=false\n";
    text += std::string(kShortcutMark) + "\n";
    const std::string file = folder + "/" + shortcut.name + ".desktop";
    // A name from outside may match any desktop file: only a shortcut of ours (a plain file
    // with our mark, or one from before the mark that starts the same program) is replaced.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is seen as a link and refused by the next
    // test.
    if (lstat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        // The blank after the closing quote ties the match to the whole program path followed by
        // arguments.
        const std::string ours = "\nExec=" + QuoteExecArgument(shortcut.program) + " ";
        std::ifstream in(file, std::ios::binary);
        // At most 64 KiB are read, so a mark further down is not seen; the string is then cut to
        // what the read delivered.
        std::string old(static_cast<std::size_t>(std::min<off_t>(st.st_size, 64 << 10)), '\0');
        in.read(old.data(), static_cast<std::streamsize>(old.size()));
        old.resize(static_cast<std::size_t>(in.gcount()));
        // The mark counts only as a whole line, with a newline on both sides; text that merely
        // contains it does not.
        if (old.find(ours) == std::string::npos &&
            old.find(std::string("\n") + kShortcutMark + "\n") == std::string::npos) {
            return false;
        }
    }
    // Executable, so that desktops that ask for it treat the entry as trusted.
    return WriteFileAtomically(file, text, 0755);
}

}  // namespace os
