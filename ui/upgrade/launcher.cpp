#include "ui/upgrade/launcher.h"

#include "core/folders.h"
#include "core/settings_key.h"
#include "core/single_instance.h"
#include "platform/os/process.h"
#include "ui/autoupdate/main_dlg.h"

int StartServiceProgram() {
    const std::string path = GetServicePath();
    // A relative install folder would start whatever the current folder holds.
    if (path.empty() || path.front() != '/') return -1;
    // The path is the program itself, never a command line for a shell; the child's
    // standard streams are closed and nothing of ours is inherited.
    os::Process service = os::StartProcess({path});
    if (!service.valid()) return -1;
    service.Detach();
    return 0;
}

int LauncherMain() {
    SetCurrentVariant(kLauncherVariant);
    if (!GetSettingValue("service").empty()) return StartServiceProgram();
    const char* id = kLauncherVariant.mutexId;
    if (IsMutexPresent(id) || CreateSingleInstanceMutex(id)) return -1;
    return RunProgressWindow();
}
