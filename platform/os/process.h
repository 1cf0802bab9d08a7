// Child processes: started from an argv array with posix_spawn, never through a shell,
// with the standard streams on /dev/null (standard error on a log file where the caller
// names one) and no descriptor of ours inherited. A process
// nobody waits for is reaped in the background, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

// The client's session id travels in its environment under this name, not on its
// command line, so that other users cannot read it from the process list.
inline constexpr char kSessionIdEnvName[] = "QOR_SESSION_ID";

struct ProcessOptions {
    // Added to (or replacing in) the caller's environment for the child.
    std::vector<std::pair<std::string, std::string>> environment;
    // The child's working folder; empty keeps the caller's.
    std::string working_directory;
    // An open folder that becomes the child's working folder in place of working_directory:
    // the folder the handle names, wherever its name now leads. Not closed here.
    int working_directory_fd = -1;
    // The file to run in place of the one argv[0] names, looked up from the child's working
    // folder when relative (e.g. "./setup"); argv[0] is then only the name the program is told.
    std::string program_path;
    // A file (created 0600, emptied) that takes the child's standard error instead of
    // /dev/null; when it cannot be opened the child starts all the same.
    std::string stderr_path;
    // An open file to run instead of the file argv[0] names: the child runs exactly that file
    // (it gets it as descriptor 3, which a script's interpreter reads it from), so nothing
    // done to its name after it was opened changes what runs. argv[0] is then only the name
    // the program is told. Not closed here.
    int program_fd = -1;
    // The child leads a process group of its own (its id is the child's pid), so that
    // whatever it starts in turn can be watched with it.
    bool new_process_group = false;
};

// How a process ended.
struct ExitStatus {
    bool ended = false;  // the process was started and its end was seen
    int code = -1;       // its exit code when it exited
    int signal = 0;      // the signal that ended it, else 0

    bool Succeeded() const { return ended && signal == 0 && code == 0; }
};

// A started child. Wait for it, or let it go: a process dropped without a wait (or
// detached) is reaped in the background when it ends.
class Process {
public:
    Process() = default;
    // Takes over a child of this process.
    explicit Process(pid_t pid) : pid_(pid) {}
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // True while this object holds a child that has not been waited for or detached.
    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits without limit; afterwards the object holds nothing.
    ExitStatus Wait();
    // Waits at most timeout; nullopt while the child still runs (the object keeps it).
    std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
    // Sends a signal to the child; false when there is none or the kill failed.
    bool Kill(int signal);
    // Hands the child to the background reaper; the object holds nothing afterwards.
    void Detach();

private:
    pid_t pid_ = -1;
};

// Starts argv[0] with the arguments argv[1..]. A program name without '/' is looked up
// in this process's PATH; anything else is run as the file it names. An empty argv, an argument
// holding a NUL, or a program that cannot be run gives an invalid Process.
Process StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the process and waits for its end.
ExitStatus RunProcessAndWait(const std::vector<std::string>& argv,
                             const ProcessOptions& options = {});

// Runs the process with its standard output on a pipe and returns what it wrote, at most
// max_output bytes, when it exits with 0 within timeout; nullopt otherwise (a child that
// overruns the time is killed).
std::optional<std::string> RunProcessForOutput(const std::vector<std::string>& argv,
                                               std::size_t max_output,
                                               std::chrono::milliseconds timeout,
                                               const ProcessOptions& options = {});

// The one place where a "command line" text becomes an argv array. Pieces are separated
// by blanks and tabs outside double quotes; a double quote starts or ends a quoted run
// (the quote itself is dropped, and "" is an empty piece); a backslash before '"' or '\\'
// stands for that character, any other backslash is kept. A text with an unclosed quote
// or a control byte gives nullopt.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

// One argument quoted so that SplitCommandLine gives it back unchanged.
std::string QuoteCommandArgument(std::string_view argument);

// SplitCommandLine, then StartProcess; an invalid Process when the line does not split
// or is empty.
Process StartCommandLine(std::string_view line, const ProcessOptions& options = {});

}  // namespace os
