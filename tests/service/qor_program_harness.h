// A private installation for the real qor program (tests/common/portal_world.h): its own
// registry, runtime, HOME and XDG folders, an install folder holding the program (linked, so that
// its own folder is the install folder), libIM.so, the packed skin and stand-ins for the client and
// the updater; the local portal writing its servers into the settings; offscreen Qt with the
// engine's flags. The test process shares the registry and runtime folders, so it can read the
// settings, look at the single-instance names and send to the queues.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/settings_key.h"
#include "tests/common/portal_world.h"
#include "tests/common/wait.h"
#include "tests/driver/curl_limits.h"

extern char** environ;

namespace qor_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The file's bytes, or what could be read of them: a file of /proc whose process ends while
// it is read stops with an error (ESRCH), and that ends the text.
inline std::string ReadFile(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

using test_wait::WaitUntil;

// The processes below pid: its children, theirs, and so on, as the process folder (/proc)
// lists them. Processes start and end while it is read: one that is gone, or whose files can no
// longer be read, is left out, and the reading goes on with the others.
inline std::vector<pid_t> Descendants(pid_t pid, const fs::path& proc = "/proc") {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.size() > 9 ||
            name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (command) state parent ...": the command may hold spaces and parentheses.
        const std::string stat = ReadFile(it->path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (!(fields >> state >> parent)) continue;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> open = {pid};
    while (!open.empty()) {
        const pid_t next = open.back();
        open.pop_back();
        auto [from, to] = children.equal_range(next);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            open.push_back(it->second);
        }
    }
    return found;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using test_world::Place;

// One run of the program.
class QorRun {
public:
    QorRun(pid_t pid, fs::path out, fs::path err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)), started_(Clock::now()) {}
    ~QorRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    QorRun(const QorRun&) = delete;
    QorRun& operator=(const QorRun&) = delete;

    bool valid() const { return pid_ > 0 || status_ >= 0; }
    pid_t pid() const { return pid_; }
    void Signal(int number) {
        if (pid_ > 0) kill(pid_, number);
    }
    // The wait status once the program ended within the limit.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return status_ >= 0 ? std::optional<int>(status_) : std::nullopt;
        const auto end = Clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                ended_ = Clock::now();
                return status;
            }
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The exit code, or -1000 for a signal, -2000 when it did not end within the limit.
    int ExitCode(std::chrono::milliseconds limit) {
        std::optional<int> status = Wait(test_wait::Stretched(limit));
        if (!status) return -2000;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1000 - WTERMSIG(*status);
    }
    // The debug trace (standard error).
    std::string Trace() const { return ReadFile(err_); }
    std::string Output() const { return ReadFile(out_); }
    bool HasTrace(const std::string& line) const {
        for (const std::string& l : Lines(Trace()))
            if (l == "qor: " + line) return true;
        return false;
    }
    // Waits for a trace line; the time from the start until it showed.
    std::optional<std::chrono::milliseconds> WaitTrace(const std::string& line,
                                                       std::chrono::milliseconds limit) {
        if (!WaitUntil([&] { return HasTrace(line); }, limit)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    }
    std::chrono::milliseconds RunTime() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

private:
    pid_t pid_;
    int status_ = -1;
    fs::path out_, err_;
    Clock::time_point started_, ended_;
};

struct WorldOptions {
    // The store's version ("" keeps the portal's own, which is the program's).
    std::string store_version = "0.4.3.204";
    std::vector<std::string> portal_settings;  // --setting NAME=VALUE
    // How long the portal serves before it ends on its own (0: the peer's default), for runs
    // longer than a test's.
    int portal_lifetime_seconds = 0;
};

// The world (tests/common/portal_world.h) below the build's test folder, its install folder
// left for the program to name in the settings.
class QorWorld : public test_world::PortalWorld {
public:
    explicit QorWorld(const WorldOptions& options = {})
        : PortalWorld({.install = {.scratch = {.name = "qor-program", .base = QOR_PROGRAM_TEST_DIR},
                                   .registered = false},
                       .extra = PortalArguments(options)}) {
        InstallProgram(install());
        if (!options.store_version.empty()) {
            portal().Control(R"({"op":"set","version":")" + options.store_version + R"("})");
        }
        SetCurlTimeoutsForTesting({2, 5});
    }
    ~QorWorld() {
        // Stand-ins still running end on their quit file.
        for (const fs::path& stand_in : {install() / "qorclient", game_program_}) {
            if (!stand_in.empty()) std::ofstream(stand_in.string() + ".quit") << "quit";
        }
        runs_.clear();
        std::this_thread::sleep_for(50ms);
        SetCurlTimeoutsForTesting({});
    }
    QorWorld(const QorWorld&) = delete;
    QorWorld& operator=(const QorWorld&) = delete;

    bool ready() const { return portal().ready(); }

    // The program, its library and skin and the stand-ins, into a folder.
    void InstallProgram(const fs::path& folder) {
        PlaceProgram(fs::path(QOR_SERVICE_PROGRAM).parent_path(), "qor", folder);
        Place(QOR_STAND_IN_PROGRAM, folder / "qorclient");
        Place(QOR_STAND_IN_PROGRAM, folder / "qorupdate");
    }

    // A stand-in game program at folder/key: it reads the queue named by the key.
    fs::path InstallGame(const fs::path& folder, const std::string& key) {
        fs::create_directories(folder);
        game_program_ = folder / key;
        Place(QOR_STAND_IN_PROGRAM, game_program_);
        return game_program_;
    }

    // Later runs start as this user (through setpriv, its groups cleared) with the browser
    // engine's sandbox on; the world's folders are handed to it first.
    void RunAs(uid_t uid, gid_t gid) {
        run_as_ = {uid, gid};
        GiveTo(uid, gid);
    }

    // Every folder and file of the world owned by uid:gid, but for files linked in from the
    // build, which stay the build's (readable by everyone).
    void GiveTo(uid_t uid, gid_t gid) {
        std::error_code error;
        auto give = [&](const fs::path& path) {
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0) return;
            if (S_ISDIR(st.st_mode) || st.st_nlink == 1) lchown(path.c_str(), uid, gid);
        };
        give(root());
        for (fs::recursive_directory_iterator it(root(), error), end; !error && it != end;
             it.increment(error)) {
            give(it->path());
        }
    }

    // Added to the program's environment.
    void SetProgramEnv(const std::string& name, const std::string& value) {
        program_env_[name] = value;
    }

    // Starts the program from a folder (the install folder unless given).
    QorRun& Start(const std::vector<std::string>& args = {}, fs::path folder = {}) {
        if (folder.empty()) folder = install();
        const std::string tag = std::to_string(runs_.size());
        const fs::path out = root() / ("qor" + tag + ".out");
        const fs::path err = root() / ("qor" + tag + ".err");
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu --no-proxy-server";
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        env["QOR_DEBUG_TRACE"] = "1";
        env["QOR_MESSAGE_BOX_LOG"] = (root() / "boxes.log").string();
        for (const auto& [name, value] : program_env_) env[name] = value;
        if (run_as_) env.erase("QTWEBENGINE_DISABLE_SANDBOX");
        std::vector<std::string> env_strings;
        for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::vector<std::string> all;
        if (run_as_) {
            all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(run_as_->first),
                   "--regid=" + std::to_string(run_as_->second), "--clear-groups", "--"};
        }
        all.push_back((folder / "qor").string());
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        runs_.push_back(std::make_unique<QorRun>(pid, out, err));
        return *runs_.back();
    }

    // The message boxes the program showed, one line each.
    std::vector<std::string> Boxes() const { return Lines(ReadFile(root() / "boxes.log")); }

    // What a stand-in noted (see stand_in_program.cpp).
    static std::vector<std::string> Record(const fs::path& program) {
        return Lines(ReadFile(program.string() + ".record"));
    }
    static bool Noted(const fs::path& program, const std::string& line) {
        for (const std::string& l : Record(program))
            if (l == line) return true;
        return false;
    }
    static int Count(const fs::path& program, const std::string& line) {
        int n = 0;
        for (const std::string& l : Record(program)) n += l == line;
        return n;
    }

    // Requests the portal logged for an endpoint, as their JSON lines' "push" data types.
    std::vector<std::string> PlatformLogTypes() {
        std::vector<std::string> types;
        for (test_world::LogEntry& entry : Log("request")) {
            if (entry.endpoint == "platform_log") types.push_back(entry.push["type"]);
        }
        return types;
    }

private:
    static std::vector<std::string> PortalArguments(const WorldOptions& options) {
        std::vector<std::string> extra = {"--setting", "torrent_listen=127.0.0.1:0"};
        for (const std::string& setting : options.portal_settings) {
            extra.push_back("--setting");
            extra.push_back(setting);
        }
        if (options.portal_lifetime_seconds > 0) {
            extra.insert(extra.end(),
                         {"--lifetime", std::to_string(options.portal_lifetime_seconds)});
        }
        return extra;
    }

    fs::path game_program_;
    std::map<std::string, std::string> program_env_;
    std::vector<std::unique_ptr<QorRun>> runs_;
    std::optional<std::pair<uid_t, gid_t>> run_as_;
};

}  // namespace qor_program_test
