// The test seeder (tests/peers/torrent_seeder.py) as a child process: a seeder, its HTTP
// tracker and its .torrent files on 127.0.0.1. It ends when its standard input closes, so
// it never outlives the test or benchmark that started it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that the script inherits this process's environment as it stands at
// that moment, with the changes a test fixture has made before starting the seeder.
extern char** environ;

namespace torrent_test {

// One entry of the "torrents" list the script prints at start-up; a field missing there stays
// empty or 0.
struct SeededTorrent {
    std::string name;
    std::string url;  // the metadata address, with a query of its own
    std::string info_hash;
    std::string path;  // the seeder's copy of the payload
    long long size = 0;
};

// Owns the child and this side's ends of two pipes: commands go in through stdin_, replies come
// back through stdout_. A start that fails at any step leaves torrents_ empty, which is what ok()
// tests, so check ok() before torrent(), whose at() throws on an empty list.
class SeederProcess {
public:
    // args: extra words for the script, e.g. {"--torrent", "game.zip:24", "--rate", "N"}.
    explicit SeederProcess(const std::vector<std::string>& extra) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the parent's ends out of the child. If the child inherited in[1], it
        // would hold its own input open and not see it end when the parent closes its copy.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> args = {QOR_SEEDER_PYTHON, QOR_TORRENT_SEEDER_SCRIPT};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // After a failed spawn the content of pid_ is unspecified, so it is set back to -1, which
        // the destructor takes as "nothing to wait for".
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ <= 0) return;
        const std::string line = ReadLine(std::chrono::seconds(60));
        // With exceptions off, bad or empty input (ReadLine() timed out or the child ended) parses
        // to a discarded value, which is not an object, so the constructor just returns.
        nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
        if (!doc.is_object() || !doc.contains("torrents")) return;
        tracker_ = doc.value("tracker", "");
        for (const auto& t : doc["torrents"]) {
            SeededTorrent seeded;
            seeded.name = t.value("name", "");
            seeded.url = t.value("url", "");
            seeded.info_hash = t.value("info_hash", "");
            seeded.path = t.value("path", "");
            seeded.size = t.value("size", 0LL);
            torrents_.push_back(seeded);
        }
    }

    // Closing stdin_ asks the child to end. It gets 1000 waits of 10 ms, about 10 seconds, before
    // it is killed; the last waitpid reaps it so no zombie stays.
    ~SeederProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    SeederProcess(const SeederProcess&) = delete;
    SeederProcess& operator=(const SeederProcess&) = delete;

    bool ok() const { return !torrents_.empty(); }
    const std::vector<SeededTorrent>& torrents() const { return torrents_; }
    const SeededTorrent& torrent(std::size_t i = 0) const { return torrents_.at(i); }
    std::string http_base() const {
        const auto end = tracker_.rfind("/announce");
        return end == std::string::npos ? std::string() : tracker_.substr(0, end);
    }

    // "rate N", "stall", "unstall", "stop": true once the seeder has acknowledged it.
    bool Command(const std::string& command) {
        const std::string line = command + "\n";
        if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        return ReadLine(std::chrono::seconds(20)) == "ok";
    }

private:
    // Returns the next line without its newline, or an empty string on timeout, end of input or
    // read error. Bytes past the newline stay in buffer_ for the next call: "ok\n{" returns "ok"
    // and keeps "{". Polling in 100 ms slices lets the deadline be checked while the child is
    // silent.
    std::string ReadLine(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buffer_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) return {};
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::string tracker_;
    std::vector<SeededTorrent> torrents_;
};

}  // namespace torrent_test
