/*
 * Process entry point; exits with LauncherMain's result.
 */
#include "ui/autoupdate/main_dlg.h"
#include "ui/upgrade/launcher.h"

int main() {
    // Named local, so it lives until LauncherMain returns.
    QuitSignals quit_signals;
    return LauncherMain();
}
