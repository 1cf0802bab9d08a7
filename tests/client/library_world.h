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

#include "core/records.h"
#include "core/settings_key.h"
#include "foundation_env_client.h"
#include "gtest/gtest.h"
#include "platform/os/process.h"
#include "portal_peer.h"
#include "tests/common/wait.h"

namespace library_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Frame {
    unsigned id = 0;
    unsigned length = 0;
    std::string payload;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test_wait::WaitUntil;

template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

class World {
public:
    explicit World(std::vector<std::string> portalExtra = {}) {
        portal_ = std::make_unique<portal_peer::Portal>(
            portal_peer::Options{.registry = scratch_.registry().string(),
                                 .state_dir = (scratch_.root() / "portal").string(),
                                 .extra = std::move(portalExtra)});
        SetSettingValue("install_dir", (scratch_.root() / "install").string());
        SetSettingValue("service", "qor-standin");
        fs::create_directories(driver_);
        fs::create_directories(bin_);
        // The desktop opener records what it was asked to open.
        std::ofstream(bin_ / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> '" << opened_.string() << "'\n";
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(screens_) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                                   R"("height":1080,"dpi":96,"dpr":1}]})";
    }
    ~World() {
        for (os::Process& client : clients_) {
            if (client.valid()) {
                client.Kill(SIGKILL);
                client.Wait();
            }
        }
        if (service_.valid()) {
            Command("quit");
            if (!service_.WaitFor(3s)) {
                service_.Kill(SIGKILL);
                service_.Wait();
            }
        }
    }

    portal_peer::Portal& portal() { return *portal_; }
    const fs::path& root() const { return scratch_.root(); }
    fs::path icons() const { return scratch_.root() / "install/user_files/app_data/icons"; }

    void StartService() {
        service_ = os::StartProcess(
            {QOR_FAKE_SERVICE, log_.string(), control_.string(), status_.string()});
        ASSERT_TRUE(service_.valid());
        ASSERT_TRUE(
            WaitUntil([&] { return ReadFile(status_).find("ready") != std::string::npos; }, 5s));
    }
    void Command(const std::string& line) {
        std::ofstream(control_, std::ios::app) << line << "\n";
    }
    // Sends records (or any bytes) to the client as the service would.
    void SendBytes(int code, const std::string& bytes) {
        const fs::path file = scratch_.root() / ("payload" + std::to_string(++payloads_));
        std::ofstream(file, std::ios::binary) << bytes;
        Command("sendfile " + std::to_string(code) + " " + file.string());
    }
    template <typename T>
    void SendRecords(int code, std::vector<T> records, bool endRecord = true) {
        if (endRecord) records.push_back(T{});
        SendBytes(code, std::string(reinterpret_cast<const char*>(records.data()),
                                    records.size() * sizeof(T)));
    }

    std::vector<Frame> Frames() const {
        std::vector<Frame> frames;
        std::istringstream in(ReadFile(log_));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Frame frame;
            std::string hex;
            fields >> frame.id >> frame.length >> hex;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                frame.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            frames.push_back(frame);
        }
        return frames;
    }
    std::vector<Frame> FramesWithId(unsigned id) const {
        std::vector<Frame> out;
        for (const Frame& f : Frames())
            if (f.id == id) out.push_back(f);
        return out;
    }
    // Waits until the service holds `count` frames of the id.
    bool WaitForFrames(unsigned id, std::size_t count, std::chrono::milliseconds limit = 15s) {
        return WaitUntil([&] { return FramesWithId(id).size() >= count; }, limit);
    }

    std::string Sid(const char* user) {
        portal_peer::JsonDoc reply(
            portal_->Control(std::string(R"({"op":"session","user":")") + user + "\"}"));
        return reply.Text({"sid"});
    }

    os::Process& StartClient(const std::string& user, const std::string& sid) {
        std::vector<std::string> argv{std::string(QOR_BIN_DIR) + "/qorclient"};
        if (!sid.empty()) {
            argv.push_back("-");
            argv.push_back(user);
        }
        os::ProcessOptions options;
        options.environment = {
            {"QT_QPA_PLATFORM", "offscreen:configfile=" + screens_.string()},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
            {"QOR_CLIENT_STATE_FILE", state_.string()},
            {"QOR_CLIENT_DRIVER", driver_.string()},
            {"PATH", bin_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")},
        };
        if (!sid.empty()) options.environment.emplace_back("QOR_SESSION_ID", sid);
        clients_.push_back(os::StartProcess(argv, options));
        return clients_.back();
    }
    bool WaitForState(const std::string& key, const std::string& value,
                      std::chrono::milliseconds limit = 30s) {
        return WaitUntil(
            [&] { return ReadFile(state_).find(key + "=" + value + "\n") != std::string::npos; },
            limit);
    }

    // One driver command and its answer ("" when none came in time).
    std::string Drive(const std::string& command, std::chrono::milliseconds limit = 10s) {
        const int seq = ++seq_;
        std::ofstream(driver_ / "commands", std::ios::app) << seq << " " << command << "\n";
        const std::string prefix = std::to_string(seq) + " ";
        std::string answer;
        WaitUntil(
            [&] {
                std::istringstream in(ReadFile(driver_ / "answers"));
                std::string line;
                while (std::getline(in, line)) {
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
    // Retries a picker answer until the picker is up.
    bool Pick(const std::string& path) {
        return WaitUntil([&] { return Drive("pick " + path, 2s) == "ok"; }, 10s);
    }

    void PageCommand(const std::string& url) {
        portal_->Control(R"({"op":"next","page":"*","action":{"command":")" + url + R"("}})");
    }
    // The arguments of the page calls of fn seen so far, in order.
    std::vector<std::vector<std::string>> Calls(const std::string& fn) {
        std::vector<std::vector<std::string>> calls;
        portal_peer::JsonDoc log(portal_->Control(R"({"op":"log"})"));
        JsonNode* entries = portal_peer::JsonDoc::Find(log.root(), {"entries"});
        for (JsonIterator it = entries ? JsonBegin(entries) : nullptr;
             it != nullptr && it != JsonEnd(entries); ++it) {
            if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(*it, {"kind"})) == "call" &&
                portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(*it, {"fn"})) == fn) {
                std::vector<std::string> args;
                JsonNode* list = portal_peer::JsonDoc::Find(*it, {"args"});
                for (JsonIterator a = list ? JsonBegin(list) : nullptr;
                     a != nullptr && a != JsonEnd(list); ++a) {
                    args.push_back(portal_peer::JsonDoc::Text(*a));
                }
                calls.push_back(args);
            }
        }
        return calls;
    }
    // Paths of the requests that reached a server.
    std::vector<std::string> Requests(const std::string& server) {
        std::vector<std::string> paths;
        portal_peer::JsonDoc log(portal_->Control(R"({"op":"log"})"));
        JsonNode* entries = portal_peer::JsonDoc::Find(log.root(), {"entries"});
        for (JsonIterator it = entries ? JsonBegin(entries) : nullptr;
             it != nullptr && it != JsonEnd(entries); ++it) {
            if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(*it, {"kind"})) ==
                    "request" &&
                portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(*it, {"server"})) == server) {
                paths.push_back(
                    portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(*it, {"path"})));
            }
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
    std::string Opened() const { return ReadFile(opened_); }
    // "running", or how the last client ended.
    std::string ClientEnd() {
        if (clients_.empty()) return "none";
        const std::optional<os::ExitStatus> end = clients_.back().WaitFor(0ms);
        if (!end) return "running";
        return "ended code " + std::to_string(end->code) + " signal " + std::to_string(end->signal);
    }
    std::string DriverLog() const {
        return ReadFile(driver_ / "commands") + "--\n" + ReadFile(driver_ / "answers");
    }

private:
    client_test::Scratch scratch_;
    std::unique_ptr<portal_peer::Portal> portal_;
    fs::path log_ = scratch_.root() / "service.log";
    fs::path control_ = scratch_.root() / "service.control";
    fs::path status_ = scratch_.root() / "service.status";
    fs::path state_ = scratch_.root() / "client.state";
    fs::path screens_ = scratch_.root() / "screens.json";
    fs::path driver_ = scratch_.root() / "driver";
    fs::path bin_ = scratch_.root() / "bin";
    fs::path opened_ = scratch_.root() / "opened";
    os::Process service_;
    std::deque<os::Process> clients_;
    int seq_ = 0;
    int payloads_ = 0;
};

}  // namespace library_test
