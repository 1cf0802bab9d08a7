/*
 * Decides what kind of thing a target is and starts it only if the caller's mask accepts that
 * kind. Web addresses are tested first, by their text alone; other targets are judged by what stat
 * finds at the path. Both ways of starting end in Started, which turns the process handle into the
 * result.
 */
#include "platform/os/shell_open.h"

#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace {

// Only text is folded to lower case, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool HasControlByte(std::string_view text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

ShellOpenResult Started(Process process) {
    if (!process.valid()) return ShellOpenResult::kFailed;
    process.Detach();
    return ShellOpenResult::kOpened;
}

ShellOpenResult HandToOpener(const std::string& target) {
    return Started(StartProcess({"xdg-open", target}));
}

}  // namespace

bool IsWebUrl(std::string_view text) {
    std::size_t scheme = StartsWithNoCase(text, "http://")    ? 7
                         : StartsWithNoCase(text, "https://") ? 8
                                                              : 0;
    if (scheme == 0 || HasControlByte(text) || text.find(' ') != std::string_view::npos) {
        return false;
    }
    std::string_view rest = text.substr(scheme);
    std::size_t host_end = rest.find_first_of("/?#");
    return host_end != 0 && !rest.empty();
}

ShellOpenResult ShellOpen(std::string_view target, unsigned accepted, std::string_view parameters,
                          const std::string& working_directory) {
    // A NUL counts as a control byte, so c_str() below cannot end before the text does.
    if (target.empty() || HasControlByte(target)) return ShellOpenResult::kRefused;
    std::string path(target);
    if ((accepted & kOpenWebUrl) && IsWebUrl(target)) {
        if (!parameters.empty()) return ShellOpenResult::kRefused;
        return HandToOpener(path);
    }
    // Everything else must be an absolute path of something that exists; a relative one
    // would depend on our working folder, and one beginning with '-' on the opener's options.
    if (path.front() != '/') return ShellOpenResult::kRefused;
    struct stat st {};
    // stat follows links, so a link is judged by what it leads to.
    if (stat(path.c_str(), &st) != 0) return ShellOpenResult::kRefused;
    if (S_ISDIR(st.st_mode)) {
        if (!(accepted & kOpenFolder) || !parameters.empty()) return ShellOpenResult::kRefused;
        return HandToOpener(path);
    }
    if (!S_ISREG(st.st_mode)) return ShellOpenResult::kRefused;
    // An executable file without kOpenProgram in the mask falls through to the kOpenFile test.
    if ((accepted & kOpenProgram) && access(path.c_str(), X_OK) == 0) {
        std::optional<std::vector<std::string>> args = SplitCommandLine(parameters);
        if (!args) return ShellOpenResult::kRefused;
        // The path goes in front as the program to run; the split parameters only follow it.
        args->insert(args->begin(), path);
        ProcessOptions options;
        options.working_directory = working_directory;
        return Started(StartProcess(*args, options));
    }
    if (accepted & kOpenFile) return HandToOpener(path);
    return ShellOpenResult::kRefused;
}

}  // namespace os
