/*
 * Turns a fatal signal into a text report on disk and then lets that signal end the process.
 * crInstall checks the caller's record, prepares the report folder and header text in g_state, and
 * only then sets the handlers. From there OnFatalSignal reads g_state, writes one report through
 * WriteReport and puts the default action back. crUninstall restores the handlers that crInstall
 * saved. The cr calls share g_state and g_last_error under g_lock, which the handler must not
 * take. Sanitizer builds leave the handler out but keep the installed flag and the error texts.
 */
#include "platform/crash/crash_rpt.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/program_path.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The test is split in two because a compiler without __has_feature could not parse the calls to
// it on a single line.
#define QOR_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_SANITIZER_BUILD 1
#endif
#endif

namespace {

// The position in this list is also the index into CrashState::previous, so install and removal
// have to walk it the same way.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Everything the handler reads is prepared at install time in fixed buffers; the handler
// itself only formats numbers and calls open, write, close, backtrace and raise.
struct CrashState {
    char report_dir[4096];
    char header[8192];
    // The header is written by this length, not up to a NUL; report_dir, in contrast, needs its
    // NUL because Line::Add looks for it.
    std::size_t header_length;
    struct sigaction previous[kSignalCount];
    bool installed;
};

// Filled under g_lock before the first handler is set. The handler reads it without the lock,
// since a thread that crashed while holding the mutex would wait for itself.
CrashState g_state;
std::mutex g_lock;
std::string g_last_error = "Success.";

#ifndef QOR_SANITIZER_BUILD
// Set at the first fatal signal and not cleared, so a crash inside the handler skips the report
// and goes straight to ending the process.
volatile sig_atomic_t g_in_handler = 0;
alignas(16) char g_alt_stack[64 * 1024];
#endif

// Callers hold g_lock. Returns 1 so that a check can set the text and leave in one statement.
int Fail(const char* text) {
    g_last_error = text;
    return 1;
}

#ifndef QOR_SANITIZER_BUILD
const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "signal";
    }
}

// Async-signal-safe formatting into a fixed buffer.
struct Line {
    // Not NUL-terminated; length says how much is valid. Text beyond 512 bytes is dropped, so a
    // full buffer may mean a cut one.
    char text[512];
    std::size_t length = 0;

    void Add(const char* s) {
        while (*s != '\0' && length < sizeof text) text[length++] = *s++;
    }
    // Digits come out lowest first and are then copied backwards: 42 gives '2', '4' and is stored
    // as "42". The do loop makes zero print as "0".
    void AddNumber(unsigned long long value, unsigned base = 10) {
        char digits[32];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && n < 32);
        while (n > 0 && length < sizeof text) text[length++] = digits[--n];
    }
};

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; another error gives up quietly, as a handler has nobody to tell.
void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WriteReport(int signal, siginfo_t* info) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Line path;
    path.Add(g_state.report_dir);
    path.Add("/crash-");
    path.AddNumber(static_cast<unsigned long long>(now.tv_sec));
    path.Add("-");
    path.AddNumber(static_cast<unsigned long long>(getpid()));
    path.Add(".txt");
    // A full buffer has no room for the NUL and may hold a cut path, so no file is opened.
    if (path.length >= sizeof path.text) return;
    path.text[path.length] = '\0';
    // Second and process id make the name, such as crash-1000-42.txt. O_EXCL and O_NOFOLLOW make
    // the open fail rather than write into an existing file or through a link; only the owner can
    // read the result.
    int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;

    Line head;
    head.Add("signal: ");
    head.AddNumber(static_cast<unsigned long long>(signal));
    head.Add(" ");
    head.Add(SignalName(signal));
    head.Add("\ncode: ");
    int code = info ? info->si_code : 0;
    // Codes can be negative, for example -6 for a signal sent by raise on Linux. The sign is
    // written apart, and widening before the negation keeps the lowest int from overflowing.
    if (code < 0) head.Add("-");
    head.AddNumber(
        static_cast<unsigned long long>(code < 0 ? -static_cast<long long>(code) : code));
    head.Add("\naddress: 0x");
    head.AddNumber(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    head.Add("\npid: ");
    head.AddNumber(static_cast<unsigned long long>(getpid()));
    head.Add("\nthread: ");
    head.AddNumber(static_cast<unsigned long long>(syscall(SYS_gettid)));
    head.Add("\ntime: ");
    head.AddNumber(static_cast<unsigned long long>(now.tv_sec));
    head.Add("\n");
    // The plain facts go out before the backtrace: walking a damaged stack may fault again, and
    // what write has already handed over stays in the file.
    WriteAll(fd, head.text, head.length);
    WriteAll(fd, g_state.header, g_state.header_length);
    WriteAll(fd, "backtrace:\n", 11);
    void* frames[64];
    int count = backtrace(frames, 64);
    // Writes straight to the descriptor; backtrace_symbols would call malloc, whose heap may be
    // broken or locked at this point.
    backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
    if (g_in_handler == 0) {
        g_in_handler = 1;
        WriteReport(signal, info);
    }
    // Let the signal end the process: with the default action back, a raised signal is
    // delivered when we return (it is blocked while we run), and a fault happens again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

#endif  // QOR_SANITIZER_BUILD

std::string ProgramPath() {
    const std::string path = os::RunningProgramPath();
    return path.empty() ? "?" : path;
}

// One line "key: value"; control bytes in the value become '?', so a report stays lines.
void AddHeader(std::string& header, const char* key, const char* value) {
    header += key;
    header += ": ";
    // A null value gives an empty one, as in "subject: ". Bytes from 0x80 up pass unchanged, so
    // UTF-8 text survives.
    for (const char* p = value ? value : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        header += (c < 0x20 || c == 0x7f) ? '?' : *p;
    }
    header += '\n';
}

}  // namespace

bool CrashHandlersSupported() {
#ifdef QOR_SANITIZER_BUILD
    return false;
#else
    return true;
#endif
}

int crInstall(const CrInstallInfo* info) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (info == nullptr) return Fail("The install record is missing.");
    if (info->cb != kCrInstallInfoSize) return Fail("The install record has the wrong size.");
    if (info->application_name == nullptr || info->application_name[0] == '\0') {
        return Fail("The application name is missing.");
    }
    if (g_state.installed) return Fail("Crash reporting is already installed.");
    const char* dir = info->error_report_save_dir;
    if (dir == nullptr || dir[0] != '/' || std::strlen(dir) >= sizeof g_state.report_dir - 64) {
        return Fail("The report folder must be an absolute path.");
    }
    struct stat st {};
    // Creates the last folder of the path only, not its parents. EEXIST is accepted because
    // another process may have made the folder since the stat; the next check decides whether it
    // is usable.
    if (stat(dir, &st) != 0 && mkdir(dir, 0700) != 0 && errno != EEXIST) {
        return Fail("The report folder cannot be created.");
    }
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, W_OK | X_OK) != 0) {
        return Fail("The report folder cannot be written.");
    }

    std::string header;
    AddHeader(header, "program", ProgramPath().c_str());
    AddHeader(header, "application", info->application_name);
    AddHeader(header, "version", info->application_version);
    AddHeader(header, "support", info->email_to);
    AddHeader(header, "subject", info->email_subject);
    // Checked before anything is copied, so a failed install leaves g_state as it was.
    if (header.size() >= sizeof g_state.header)
        return Fail("The install record's texts are too long.");
    std::memcpy(g_state.header, header.data(), header.size());
    g_state.header_length = header.size();
    std::memcpy(g_state.report_dir, dir, std::strlen(dir) + 1);

#ifndef QOR_SANITIZER_BUILD
    // backtrace loads its unwinder on first use, which must not happen in the handler.
    void* warm[2];
    backtrace(warm, 2);
    // A stack overflow needs a stack of its own to report on (this thread's, if it has none).
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t alt{};
        alt.ss_sp = g_alt_stack;
        alt.ss_size = sizeof g_alt_stack;
        sigaltstack(&alt, nullptr);
    }
    // Comes after g_state is filled, as a signal may arrive as soon as its handler is set. Without
    // SA_NODEFER the signal stays blocked during its own handler, which the raise in OnFatalSignal
    // counts on.
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = &OnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(kSignals[i], &action, &g_state.previous[i]);
    }
#endif
    g_state.installed = true;
    g_last_error = "Success.";
    return 0;
}

int crUninstall() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_state.installed) return Fail("Crash reporting is not installed.");
#ifndef QOR_SANITIZER_BUILD
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
#endif
    g_state.installed = false;
    g_last_error = "Success.";
    return 0;
}

int crGetLastErrorMsg(char* buffer, unsigned size) {
    if (buffer == nullptr || size == 0) return -1;
    std::lock_guard<std::mutex> hold(g_lock);
    // One byte is kept for the NUL: with size 8, "Success." is cut to "Success" and 7 is returned.
    // The stored text stays, so it can be read again.
    std::size_t length = std::min<std::size_t>(g_last_error.size(), size - 1);
    std::memcpy(buffer, g_last_error.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int crAddScreenshot2(std::uint32_t, int) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_state.installed) return Fail("Crash reporting is not installed.");
    g_last_error = "Success.";
    return 0;
}
