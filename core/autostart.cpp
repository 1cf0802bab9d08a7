#include "core/autostart.h"

#include <unistd.h>

#include <string>

#include "platform/os/autostart_entry.h"

namespace {

std::string RunningProgramPath() {
    std::string path(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

}  // namespace

void SetAutoStart(bool on) {
    if (!on) {
        os::RemoveAutostartEntry(kAutoStartName);
        return;
    }
    std::string program = RunningProgramPath();
    if (!program.empty()) os::WriteAutostartEntry(kAutoStartName, program, "-s");
}
