// Child program of the crash-report tests: crash_child <report folder> <how> [uninstall]
// installs crash reporting for that folder (unless the folder is "-"), optionally removes it
// again, then ends the way <how> says: "raise" raises SIGSEGV, "fault" writes through a
// null pointer, "abort" aborts, "exit" exits with 0.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "platform/crash/crash_rpt.h"

volatile int g_survived = 0;

// Kept out of line and exported, so the backtrace shows it by name; the store after each
// call keeps the call from becoming a jump that leaves no frame.
__attribute__((noinline)) void CrashNow(const char* how) {
    if (std::strcmp(how, "raise") == 0) raise(SIGSEGV);
    if (std::strcmp(how, "fault") == 0) *static_cast<volatile int*>(nullptr) = 1;
    if (std::strcmp(how, "abort") == 0) std::abort();
    g_survived = 1;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "-") != 0) {
        CrInstallInfo info;
        info.cb = kCrInstallInfoSize;
        info.application_name = "Brightvale";
        info.application_version = "1.0.0.1";
        info.email_to = "support@example.invalid";
        info.email_subject = "Brightvale CrashReport";
        info.flags = 0x4000;
        info.error_report_save_dir = argv[1];
        if (crInstall(&info) != 0) return 3;
        if (crAddScreenshot2(9, 95) != 0) return 4;
        if (argc > 3 && std::strcmp(argv[3], "uninstall") == 0 && crUninstall() != 0) return 5;
    }
    CrashNow(argv[2]);
    return 0;
}
