/*
 * Finds the running program's file through the kernel's link to it, and its folder by cutting that
 * path at the last '/'.
 */
#include "platform/os/program_path.h"

#include <unistd.h>

#include <string_view>

namespace os {

std::string WithoutDeletedSuffix(std::string link) {
    constexpr std::string_view kDeleted = " (deleted)";
    // A link that is nothing but the suffix stays whole.
    if (link.size() > kDeleted.size() &&
        std::string_view(link).substr(link.size() - kDeleted.size()) == kDeleted) {
        link.resize(link.size() - kDeleted.size());
    }
    return link;
}

std::string RunningProgramPath() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    // A full buffer may mean a cut path, so it counts as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return WithoutDeletedSuffix(std::move(path));
}

std::string RunningProgramFolder() {
    const std::string path = RunningProgramPath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

}  // namespace os
