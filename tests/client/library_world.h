// The real qorclient offscreen with the fake service, the local portal and the client's
// window driver: what the library, menu and settings tests share.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_world.h"
#include "core/records.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/os/process.h"
#include "tests/common/lines.h"
#include "tests/common/wait.h"

namespace library_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using client_test::Frame;
using client_test::ReadFile;
using test_wait::WaitUntil;

template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The client's world (client_world.h) with the client's window driver.
class World : public client_test::ProgramWorld {
public:
    explicit World(std::vector<std::string> portalExtra = {})
        : ProgramWorld({.extra = std::move(portalExtra)}) {
        fs::create_directories(driver_);
    }

    fs::path icons() const { return install() / "user_files/app_data/icons"; }

    // Sends records (or any bytes) to the client as the service would.
    void SendBytes(int code, const std::string& bytes) { service().SendBytes(code, bytes); }
    template <typename T>
    void SendRecords(int code, std::vector<T> records, bool endRecord = true) {
        if (endRecord) records.push_back(T{});
        SendBytes(code, std::string(reinterpret_cast<const char*>(records.data()),
                                    records.size() * sizeof(T)));
    }

    std::vector<Frame> FramesWithId(unsigned id) const { return Frames(id); }
    // Waits until the service holds `count` frames of the id.
    bool WaitForFrames(unsigned id, std::size_t count, std::chrono::milliseconds limit = 15s) {
        return service().WaitForFrames(id, count, limit);
    }

    os::Process& StartClient(const std::string& user, const std::string& sid,
                             client_test::ProgramWorld::Environment more = {}) {
        std::vector<std::string> args;
        if (!sid.empty()) args = {"-", user};
        more.emplace_back("QOR_CLIENT_DRIVER", driver_.string());
        return ProgramWorld::StartClient(args, sid, more);
    }
    bool WaitForState(const std::string& key, const std::string& value,
                      std::chrono::milliseconds limit = 30s) {
        return ProgramWorld::WaitForState(key, value, limit);
    }

    // One driver command and its answer ("" when none came in time).
    std::string Drive(const std::string& command, std::chrono::milliseconds limit = 10s) {
        const int seq = ++seq_;
        std::ofstream(driver_ / "commands", std::ios::app) << seq << " " << command << "\n";
        const std::string prefix = std::to_string(seq) + " ";
        std::string answer;
        WaitUntil(
            [&] {
                for (const std::string& line :
                     test_lines::CompleteLines(ReadFile(driver_ / "answers"))) {
                    if (line.rfind(prefix, 0) == 0) {
                        answer = line.substr(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            limit);
        return answer;
    }
    // Waits until the control is shown; its "get" answer.
    std::string WaitShown(const std::string& name, std::chrono::milliseconds limit = 15s) {
        std::string answer;
        WaitUntil(
            [&] {
                answer = Drive("get " + name, 2s);
                return answer.rfind("v=1", 0) == 0;
            },
            limit);
        return answer;
    }
    bool WaitGone(const std::string& name, std::chrono::milliseconds limit = 10s) {
        return WaitUntil([&] { return Drive("get " + name, 2s) == "none"; }, limit);
    }
    static std::string TextOf(const std::string& answer) {
        const std::size_t at = answer.find(" t=");
        return at == std::string::npos ? std::string() : answer.substr(at + 3);
    }
    std::string Text(const std::string& name) { return TextOf(Drive("get " + name)); }
    // Retries a picker answer until the picker is up. Each answer is awaited as long as the
    // whole wait: a pick the window took late has used the picker, so one sent after it would
    // find none.
    bool Pick(const std::string& path) {
        return WaitUntil([&] { return Drive("pick " + path, 10s) == "ok"; }, 10s);
    }

    void PageCommand(const std::string& url) { PageAction("*", R"({"command":")" + url + R"("})"); }
    // Paths of the requests that reached a server.
    std::vector<std::string> Requests(const std::string& server) {
        std::vector<std::string> paths;
        for (const test_world::LogEntry& entry : Log("request")) {
            if (entry.server == server) paths.push_back(entry.path);
        }
        return paths;
    }
    bool WaitForCall(const std::string& fn, std::size_t count,
                     std::chrono::milliseconds limit = 15s) {
        return WaitUntil([&] { return Calls(fn).size() >= count; }, limit);
    }
    bool WaitForRequest(const std::string& server, const std::string& path,
                        std::chrono::milliseconds limit = 10s) {
        return WaitUntil(
            [&] {
                for (const std::string& p : Requests(server))
                    if (p == path) return true;
                return false;
            },
            limit);
    }
    // "running", or how the last client ended.
    std::string ClientEnd() {
        if (LastClient() == nullptr) return "none";
        const std::optional<os::ExitStatus> end = LastClient()->WaitFor(0ms);
        if (!end) return "running";
        return "ended code " + std::to_string(end->code) + " signal " + std::to_string(end->signal);
    }
    std::string DriverLog() const {
        return ReadFile(driver_ / "commands") + "--\n" + ReadFile(driver_ / "answers");
    }

private:
    fs::path driver_ = root() / "driver";
    int seq_ = 0;
};

}  // namespace library_test
