// Test helpers for the settings, folder and single-instance tests: files of the scratch world
// (tests/common/scratch_world.h) and child processes with their output on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

// Passed to posix_spawn so that a child inherits the environment the test has set up.
extern char** environ;

namespace foundation_test {

namespace fs = std::filesystem;

// Gives empty text when the file cannot be opened, so a caller that must tell a missing file from
// an empty one has to check for existence separately.
inline std::string ReadFile(const fs::path& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    // Appends by count, not up to a NUL, so binary content survives.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fd);
    return text;
}

// Replaces the content of an existing file and needs the parent folder to exist. ASSERT macros
// only leave this function, so after a failure the calling test is marked as failed but carries
// on.
inline void WriteFile(const fs::path& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Every path below root, relative to it, for "nothing else changed" checks.
inline std::vector<std::string> ListTree(const fs::path& root) {
    std::vector<std::string> entries;
    std::error_code ec;
    if (!fs::exists(root, ec)) return entries;
    // The iterator does not descend into linked folders by default, so a link is listed without
    // what lies behind it.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        entries.push_back(fs::relative(it->path(), root).string());
    }
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A child process with its stdout and stderr on pipes.
class Child {
public:
    // stdin_fd: the child's standard input (-1: /dev/null).
    explicit Child(const std::vector<std::string>& args, int stdin_fd = -1) {
        int out[2], err[2];
        // O_CLOEXEC keeps these ends out of other children. An inherited write end would hold the
        // pipe open and delay EOF for the reader.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        // dup2 clears the close-on-exec flag on the copy, so descriptors 1 and 2 stay open in the
        // child while the originals close.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which outlive the spawn call. posix_spawn
        // wants non-const pointers but does not change the text.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its copies of the write ends, or reading would never reach EOF
        // once the child has ended.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, so the Wait that follows ends even for a child that sleeps
            // forever.
            kill(pid_, SIGKILL);
            Wait();
        }
        close(out_);
        close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // One line of stdout without its newline; empty at EOF or after timeout_ms.
    std::string ReadLine(int timeout_ms = 10000) {
        return ReadLineFrom(out_, &out_buf_, timeout_ms);
    }

    // All of stderr up to EOF (the child must end).
    std::string ReadAllErr() {
        std::string text;
        for (std::string line; !(line = ReadLineFrom(err_, &err_buf_, 10000)).empty();) {
            text += line + "\n";
        }
        return text;
    }

    // Exit status as from waitpid, or -1.
    int Wait() {
        // Once the child has been reaped its status is remembered, so a second call returns the
        // same value and cannot wait on a number the system may have reused.
        if (pid_ <= 0) return status_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = status;
        return status;
    }

    // Only sends the signal; the child stays to be reaped by Wait or the destructor.
    void Kill(int signal_number) {
        if (pid_ > 0) kill(pid_, signal_number);
    }

private:
    // The buffer belongs to one stream and carries over what was read past the newline: a chunk
    // "a\nb\n" gives "a" now and "b" on the next call without reading again.
    static std::string ReadLineFrom(int fd, std::string* buffer, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::size_t nl = buffer->find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer->substr(0, nl);
                buffer->erase(0, nl + 1);
                return line;
            }
            // Recomputed on each round, so output that arrives in small pieces cannot stretch the
            // total wait beyond timeout_ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[512];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                // At EOF the last text may lack a newline; it is handed out once, and later calls
                // return empty.
                std::string rest;
                rest.swap(*buffer);
                return rest;
            }
            buffer->append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Above 0 only while there is a child still to be reaped.
    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buf_;
    std::string err_buf_;
};

}  // namespace foundation_test
