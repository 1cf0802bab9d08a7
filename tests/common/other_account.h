// Another account on this machine, for tests that run as root: a child process that gives up
// root for a numeric uid (no entry in the account database is needed for that), ACLs set with
// setfacl, and an account added to the account database for as long as a test needs it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace other_account {

// An account that is not ours and that no test machine uses.
inline constexpr uid_t kUid = 54321;
inline constexpr gid_t kGid = 54321;

inline bool IsRoot() { return ::geteuid() == 0; }

// Runs body in a child that became uid and gid (no other groups); the child's exit code is
// body's result, or 126 when the child could not become that account. -1 when no child ran or
// it was killed. body should keep to system calls: the child of a threaded test only has one.
inline int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(126);
        _exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the account may open path for writing: 0 it may, else the errno it met (-1 when no
// child ran).
inline int WriteErrorAs(uid_t uid, gid_t gid, const std::string& path) {
    return RunAs(uid, gid, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno == 0 ? 125 : errno;
        ::close(fd);
        return 0;
    });
}

// As the account, writes data over path (truncated, created 0644 when missing): 0 or the errno.
inline int OverwriteAs(uid_t uid, gid_t gid, const std::string& path, const std::string& data) {
    return RunAs(uid, gid, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                ::close(fd);
                return EIO;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return 0;
    });
}

// Runs a program (argv, searched in PATH) and waits: its exit code, or -1.
inline int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// setfacl with these arguments on path; true when it worked.
inline bool SetFacl(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> command{"setfacl"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(path);
    return Run(command) == 0;
}

// Whether ACLs can be set here (setfacl installed, the file system takes them).
inline bool AclsWork(const std::string& folder) {
    return Run({"setfacl", "-m", "u:" + std::to_string(kUid) + ":r", folder}) == 0 &&
           Run({"setfacl", "-b", folder}) == 0;
}

// An account in the account database for the object's life, with no home: with a group of its
// own (named as it is, as on systems with umask 002), or with another primary group and no
// group of its own. As root only (ok() tells).
class TemporaryAccount {
public:
    explicit TemporaryAccount(std::optional<gid_t> primary_group = std::nullopt) {
        static std::atomic<int> count{0};
        if (!IsRoot()) return;
        RemoveLeftOvers();
        name_ = std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(count++);
        std::vector<std::string> command{"useradd", "--no-create-home", "--shell",
                                         "/usr/sbin/nologin"};
        if (primary_group) {
            command.insert(command.end(),
                           {"--no-user-group", "--gid", std::to_string(*primary_group)});
        } else {
            command.push_back("--user-group");
        }
        command.push_back(name_);
        if (Run(command) != 0) {
            name_.clear();
            return;
        }
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            uid_ = entry.pw_uid;
            gid_ = entry.pw_gid;
        }
    }
    ~TemporaryAccount() {
        if (!name_.empty()) Run({"userdel", name_});
    }
    TemporaryAccount(const TemporaryAccount&) = delete;
    TemporaryAccount& operator=(const TemporaryAccount&) = delete;

    bool ok() const { return !name_.empty() && uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

private:
    static constexpr char kPrefix[] = "qortest";

    // Accounts a test run that was killed left behind (its process is gone): they would make
    // the user's group look shared to every later run.
    static void RemoveLeftOvers() {
        std::vector<std::string> stale;
        setpwent();
        while (const passwd* entry = getpwent()) {
            const std::string name = entry->pw_name;
            if (name.rfind(kPrefix, 0) != 0) continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + sizeof(kPrefix) - 1));
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        endpwent();
        for (const std::string& name : stale) Run({"userdel", name});
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace other_account
