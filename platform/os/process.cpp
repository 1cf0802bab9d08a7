/*
 * Starts child processes, waits for them, and turns command-line text into argv arrays and back.
 * Spawn does the starting for StartProcess and RunProcessForOutput: it checks the input, builds
 * the environment, lists the descriptor, folder and signal changes the child makes before its
 * exec, and gives back a pid or -1. A Process then owns that pid until Wait or WaitFor reaps the
 * child or Detach passes it to a background thread, and pid_ goes to -1 at that moment.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace os {
namespace {

// Exit code 3 gives code 3 and signal 0; a death by SIGKILL gives signal 9 and leaves code at -1.
ExitStatus StatusFrom(int status) {
    ExitStatus result;
    result.ended = true;
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Where a child finds the file it was given to run: its own descriptor, opened again
// through the process's descriptor table, never through a folder.
constexpr int kProgramFd = 3;
constexpr char kProgramFdPath[] = "/proc/self/fd/3";

// The system takes C strings, which end at the first NUL, so text holding one would reach the
// child cut short; Spawn refuses it instead.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The caller's environment with the additions laid over it.
std::optional<std::vector<std::string>> ChildEnvironment(const ProcessOptions& options) {
    std::vector<std::string> env;
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find('=') != std::string::npos || HasNul(name) || HasNul(value)) {
            return std::nullopt;
        }
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& added : options.environment) {
            if (added.first == name) replaced = true;
        }
        if (!replaced) env.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    return env;
}

// Spawns argv with stdin on /dev/null, stderr on the options' file or /dev/null, and stdout on
// stdout_fd (or /dev/null when it is -1). Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int stdout_fd) {
    if (argv.empty() || argv[0].empty()) return -1;
    for (const std::string& arg : argv) {
        if (HasNul(arg)) return -1;
    }
    if (HasNul(options.working_directory) || HasNul(options.program_path)) return -1;
    std::optional<std::vector<std::string>> env = ChildEnvironment(options);
    if (!env) return -1;

    // The arrays hold pointers into argv and env, so both must stay unchanged until the spawn call
    // returns.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : *env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int failed = 0;
    failed |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        failed |= posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        failed |= posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    int stderr_fd = -1;
    if (!options.stderr_path.empty()) {
        // Opened here rather than by a file action, because a failing action would make the whole
        // spawn fail. A relative path is therefore taken from the caller's folder, not the
        // child's.
        stderr_fd = open(options.stderr_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    }
    if (stderr_fd >= 0) {
        // A log made before may have been readable by others. Only a log file is made private:
        // a device named as the log (/dev/null) is everybody's and keeps its mode.
        struct stat log {};
        if (fstat(stderr_fd, &log) == 0 && S_ISREG(log.st_mode)) fchmod(stderr_fd, 0600);
        failed |= posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    } else {
        failed |= posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.working_directory_fd >= 0) {
        failed |= posix_spawn_file_actions_addfchdir_np(&actions, options.working_directory_fd);
    } else if (!options.working_directory.empty()) {
        failed |= posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    }
    // Nothing of ours beyond the three standard streams (and the program's own file) reaches
    // the child. A descriptor duplicated onto itself loses its close-on-exec flag.
    const char* program = options.program_path.empty() ? args[0] : options.program_path.c_str();
    if (options.program_fd >= 0) {
        // Actions run in the order they were added: streams 1 and 2 have their copies and the
        // folder is entered by now, so overwriting descriptor 3 costs nothing. With program_fd 7,
        // 7 is copied to 3 and then everything from 4 up is closed, 7 included.
        failed |= posix_spawn_file_actions_adddup2(&actions, options.program_fd, kProgramFd);
        failed |= posix_spawn_file_actions_addclosefrom_np(&actions, kProgramFd + 1);
        program = kProgramFdPath;
    } else {
        failed |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }

    // The child starts with no blocked signals and every handler at its default, whatever
    // this program changed for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    failed |= posix_spawnattr_setsigmask(&attr, &none);
    failed |= posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        failed |= posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    failed |= posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    if (failed == 0) {
        // posix_spawnp searches PATH only for a name without '/'. glibc reports a failed
        // exec as the result and never falls back to a shell for a file it cannot run.
        if (posix_spawnp(&pid, program, &actions, &attr, args.data(), envp.data()) != 0) {
            pid = -1;
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (stderr_fd >= 0) close(stderr_fd);
    return pid;
}

// The thread gets its own copy of the pid and is detached, so it can outlive the Process that
// handed the child over.
void ReapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: a last look now, and a zombie at worst until we exit.
        int status = 0;
        waitpid(pid, &status, WNOHANG);
    }
}

}  // namespace

Process::~Process() { Detach(); }

Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

// The child held so far goes to the background reaper before the new one is taken; without the
// self check, a self-assignment would detach its own child and lose it.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        Detach();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

// Forgets the pid even when the wait fails: once a child is reaped the system may give its number
// to another process, which a later Kill would then hit. A failed wait, or nothing to wait for,
// gives ended false.
ExitStatus Process::Wait() {
    if (pid_ <= 0) return {};
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (done < 0) return {};
    return StatusFrom(status);
}

// Looks at the child without blocking, and sleeps between looks for 1, 2, 4, 8, 16 and then 20 ms
// at a time, cut to what is left. A timeout of 10 ms sleeps 1, 2, 4 and 3 ms and then looks a last
// time; a timeout of 0 looks once.
std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return ExitStatus{};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return StatusFrom(status);
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return ExitStatus{};
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// The check on pid_ matters, as kill with -1 signals every process the caller may signal and with
// 0 the caller's own group.
bool Process::Kill(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

void Process::Detach() {
    if (pid_ <= 0) return;
    ReapInBackground(pid_);
    pid_ = -1;
}

Process StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    return Process(Spawn(argv, options, -1));
}

ExitStatus RunProcessAndWait(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Process process = StartProcess(argv, options);
    return process.Wait();
}

std::optional<std::string> RunProcessForOutput(const std::vector<std::string>& argv,
                                               std::size_t max_output,
                                               std::chrono::milliseconds timeout,
                                               const ProcessOptions& options) {
    int fds[2];
    // Close-on-exec keeps the write end out of children that other threads start meanwhile, which
    // would hold back the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Process process(Spawn(argv, options, fds[1]));
    // Must go before reading, since the pipe reports its end only when no write end is open, ours
    // included.
    close(fds[1]);
    if (!process.valid()) {
        close(fds[0]);
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string output;
    bool overflow = false, eof = false;
    while (!eof) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
        } else if (output.size() + static_cast<std::size_t>(n) > max_output) {
            // Exactly max_output bytes pass; with a limit of 4096, byte 4097 ends the reading.
            overflow = true;
            break;
        } else {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<ExitStatus> status;
    // The end of the output is not the end of the child, so what is left of the time goes to
    // waiting for its exit, with at least one look.
    if (eof && !overflow) status = process.WaitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        // Reached on overflow, on timeout and when the child lives on after closing its output;
        // the Wait after the kill reaps it.
        process.Kill(SIGKILL);
        process.Wait();
        return std::nullopt;
    }
    if (!status->Succeeded()) return std::nullopt;
    return output;
}

// Walks the text once; in_piece is kept apart from piece so that a pair of quotes with nothing
// inside still makes a piece. The text a "b c"d "" gives three pieces: a, then b cd, then an empty
// one.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line) {
    std::vector<std::string> pieces;
    std::string piece;
    bool in_piece = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        // The same test holds inside quotes and outside; a backslash that ends the line, or the
        // one in C:\dir, falls to the last branch and is kept.
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            piece += line[++i];
            in_piece = true;
        } else if (c == '"') {
            quoted = !quoted;
            in_piece = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_piece) pieces.push_back(std::move(piece));
            piece.clear();
            in_piece = false;
        } else {
            piece += static_cast<char>(c);
            in_piece = true;
        }
    }
    if (quoted) return std::nullopt;
    if (in_piece) pieces.push_back(std::move(piece));
    return pieces;
}

// The text a"b becomes "a\"b", and an empty argument becomes "", which splits back into one empty
// piece.
std::string QuoteCommandArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

Process StartCommandLine(std::string_view line, const ProcessOptions& options) {
    std::optional<std::vector<std::string>> argv = SplitCommandLine(line);
    if (!argv || argv->empty()) return Process();
    return StartProcess(*argv, options);
}

}  // namespace os
