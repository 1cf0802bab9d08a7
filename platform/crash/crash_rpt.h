// Crash reporting: installed at start-up, removed at exit. When installed, a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) writes a report (signal,
// program, application and version, backtrace) into the report folder, then the signal
// ends the process as it would have without us. Sanitizer builds keep the sanitizer's own
// reports: there install and removal succeed but no handler is set.
#pragma once

#include <cstdint>

// The size of the install record as the programs fill it in.
inline constexpr std::uint32_t kCrInstallInfoSize = 84;

// False in sanitizer builds, where no signal handler is installed.
bool CrashHandlersSupported();

struct CrInstallInfo {
    std::uint32_t cb = 0;                         // kCrInstallInfoSize
    const char* application_name = nullptr;       // required
    const char* application_version = nullptr;    // may be null
    const char* email_to = nullptr;               // support address, written into reports
    const char* email_subject = nullptr;          // may be null
    std::uint32_t flags = 0;                      // accepted, no meaning here
    const char* error_report_save_dir = nullptr;  // report folder; created (0700) when missing
};

// 0 when installed; otherwise 1 and crGetLastErrorMsg tells why (no record, wrong size,
// no application name, no usable report folder, already installed).
int crInstall(const CrInstallInfo* info);

// 0 when removed (the earlier signal handlers are back); 1 when nothing was installed.
int crUninstall();

// Copies the last error text (NUL-terminated, cut to fit) into buffer; returns the number
// of characters copied, or -1 when buffer is null or size is 0. "Success." when the last
// call succeeded.
int crGetLastErrorMsg(char* buffer, unsigned size);

// Screenshots are not taken: a report is written from inside a signal handler, where no
// window can be read. Returns 0 when installed, 1 otherwise.
int crAddScreenshot2(std::uint32_t flags, int jpeg_quality);
