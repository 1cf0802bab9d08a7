// qorupdate: started by the service after the user agreed to an upgrade. Asks the store
// for its version and, when it differs from ours, downloads and runs the new setup.
#include "core/single_instance.h"
#include "ui/autoupdate/main_dlg.h"
#include "ui/autoupdate/version_check.h"

namespace {

int WinMain() {
    SetCurrentVariant(kUpdaterVariant);
    if (!IsUpdateAvailable()) return -1;
    const char* id = kUpdaterVariant.mutexId;
    if (IsMutexPresent(id) || CreateSingleInstanceMutex(id)) return -1;
    return RunProgressWindow();
}

}  // namespace

int main() {
    QuitSignals quit_signals;
    return WinMain();
}
