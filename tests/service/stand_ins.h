// The programs on the other side of the service's queues, as real processes: a running
// client that ends when told "need-login", and a game that holds its lock and reads its
// own queue.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/lines.h"
#include "tests/core/foundation_env.h"

namespace service_test {

// The lines of a file that another process appends to.
inline std::vector<std::string> FileLines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return test_lines::CompleteLines(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

inline bool FileHasLine(const std::filesystem::path& path, const std::string& line) {
    for (const auto& l : FileLines(path)) {
        if (l == line) return true;
    }
    return false;
}

// A running client (tests/service/waiting_client.cpp): holds the client's name and reads
// "browser_queue" until told "need-login", or until this object goes.
class WaitingClient {
public:
    WaitingClient() {
        if (pipe2(input_, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<foundation_test::Child>(
            std::vector<std::string>{QOR_WAITING_CLIENT}, input_[0]);
        close(input_[0]);
        input_[0] = -1;
        ready_ = child_->ReadLine(5000) == "ready";
    }
    ~WaitingClient() {
        if (input_[1] >= 0) close(input_[1]);
    }
    WaitingClient(const WaitingClient&) = delete;
    WaitingClient& operator=(const WaitingClient&) = delete;

    bool ready() const { return ready_; }
    // The next command it received ("<id> <text>"); empty when none came in time.
    std::string NextCommand(int timeout_ms = 5000) { return child_->ReadLine(timeout_ms); }
    // Ends it as a user would close it (when it still runs), then: the commands it received
    // ("<id> <text>") and whether it ended because it was told "need-login".
    std::vector<std::string> Finish(bool* told) {
        if (input_[1] >= 0) close(input_[1]);
        input_[1] = -1;
        std::vector<std::string> lines;
        for (std::string line; !(line = child_->ReadLine(5000)).empty();) lines.push_back(line);
        const int status = child_->Wait();
        *told = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return lines;
    }

private:
    int input_[2] = {-1, -1};
    std::unique_ptr<foundation_test::Child> child_;
    bool ready_ = false;
};

// A game (tests/service/fake_game.cpp) started by the test: it logs to `log` and ends when
// `go` appears or its queue tells it to.
class FakeGame {
public:
    FakeGame(const std::string& key, const std::filesystem::path& log,
             const std::filesystem::path& go)
        : child_(std::vector<std::string>{QOR_FAKE_GAME, key, log.string(), go.string()}) {}
    int Wait() { return child_.Wait(); }

private:
    foundation_test::Child child_;
};

}  // namespace service_test
