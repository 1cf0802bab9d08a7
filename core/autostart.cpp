/*
 * Switches the autostart entry; if the program's path comes back empty, an entry already there
 * stays as it was.
 */
#include "core/autostart.h"

#include <string>

#include "platform/os/autostart_entry.h"
#include "platform/os/program_path.h"

void SetAutoStart(bool on) {
    if (!on) {
        os::RemoveAutostartEntry(kAutoStartName);
        return;
    }
    std::string program = os::RunningProgramPath();
    if (!program.empty()) os::WriteAutostartEntry(kAutoStartName, program, "-s");
}
