// What the client program tests share: the real qorclient in an install folder of its own, with
// its packed skin, started offscreen against the fake service and the local portal
// (tests/common/portal_world.h); a 1920x1080 desktop, a recording desktop opener first in PATH,
// and the client's state file read back.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/os/process.h"
#include "tests/common/portal_world.h"
#include "tests/common/wait.h"

namespace client_test {

namespace fs = std::filesystem;
using test_world::Frame;
using test_world::ReadFile;

// A file of key=value lines.
inline std::map<std::string, std::string> ReadState(const fs::path& path) {
    std::map<std::string, std::string> state;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

class ProgramWorld : public test_world::PortalWorld {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // The fake service is also installed as the service program the client starts.
    explicit ProgramWorld(const test_world::PortalOptions& options = {})
        : PortalWorld(options), service_(QOR_FAKE_SERVICE, root()) {
        InstallFile(QOR_FAKE_SERVICE, "qor-standin");
        SetSettingValue("service", "qor-standin");
        client_program_ = InstallProgram(QOR_BIN_DIR, "qorclient");
        std::ofstream(screens_) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                                   R"("height":1080,"dpi":96,"dpr":1}]})";
        // The desktop's opener records what it was asked to open, and the session id it
        // inherited (a browser it starts would inherit it too).
        fs::create_directories(bin_);
        std::ofstream(bin_ / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_.string() << "'\n"
            << "echo \"${QOR_SESSION_ID-<unset>}\" >> '" << opener_session_.string() << "'\n";
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~ProgramWorld() {
        for (os::Process& client : clients_) {
            if (client.valid()) {
                client.Kill(SIGKILL);
                client.Wait();
            }
        }
        service_.Stop();
    }

    test_world::FakeService& service() { return service_; }
    void StartService() { ASSERT_TRUE(service_.Start()); }
    void StopService() { service_.Stop(); }
    void Command(const std::string& line) { service_.Command(line); }
    bool ServiceSaid(const std::string& word,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return service_.Said(word, limit);
    }
    // What the client sent to the service, optionally only the frames of one id.
    std::vector<Frame> Frames(unsigned id = 0) const { return service_.Frames(id); }

    // Starts qorclient from the install folder with the command line pieces, the session id
    // (none when empty) and more of its environment. `large`: the 1920x1080 desktop that gives
    // the frame its large layout. With the sandbox on, the engine refuses to run as root and
    // ends the process itself.
    os::Process& StartClient(const std::vector<std::string>& args, const std::string& sid,
                             const Environment& more = {}, bool large = true,
                             bool sandbox = false) {
        std::vector<std::string> argv;
        if (sandbox) argv = {"env", "-u", "QTWEBENGINE_DISABLE_SANDBOX"};
        argv.push_back(client_program_.string());
        argv.insert(argv.end(), args.begin(), args.end());
        const char* path = std::getenv("PATH");
        os::ProcessOptions options;
        options.environment = {
            {"QT_QPA_PLATFORM",
             large ? "offscreen:configfile=" + screens_.string() : std::string("offscreen")},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
            {"QOR_CLIENT_STATE_FILE", state_.string()},
            {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
        };
        if (!sandbox) options.environment.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
        if (!sid.empty()) options.environment.emplace_back("QOR_SESSION_ID", sid);
        // What the caller gives replaces the defaults above (a real display for one).
        std::erase_if(options.environment, [&](const auto& entry) {
            return std::any_of(more.begin(), more.end(),
                               [&](const auto& given) { return given.first == entry.first; });
        });
        options.environment.insert(options.environment.end(), more.begin(), more.end());
        clients_.push_back(os::StartProcess(argv, options));
        return clients_.back();
    }
    // The last client started (none before the first).
    os::Process* LastClient() { return clients_.empty() ? nullptr : &clients_.back(); }
    os::Process& client() { return clients_.back(); }

    // The client's state file.
    std::map<std::string, std::string> State() const { return ReadState(state_); }
    bool WaitForState(const std::string& key, const std::string& value,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return test_wait::WaitUntil(
            [&] {
                const auto state = State();
                const auto found = state.find(key);
                return found != state.end() && found->second == value;
            },
            limit);
    }

    // What the desktop's opener was asked to open, a line each, and the session ids it saw.
    std::string Opened() const { return ReadFile(opened_); }
    std::string OpenerSession() const { return ReadFile(opener_session_); }

    // Queues a page action for the named page ("*" for any).
    void PageAction(const std::string& page, const std::string& action) {
        portal().Control(R"({"op":"next","page":")" + page + R"(","action":)" + action + "}");
    }
    // The arguments of the page calls of fn (on one page, or any when ""), in order.
    std::vector<std::vector<std::string>> Calls(const std::string& fn,
                                                const std::string& page = "") const {
        std::vector<std::vector<std::string>> calls;
        for (const test_world::LogEntry& entry : Log("call")) {
            if (entry.fn == fn && (page.empty() || entry.page == page)) {
                calls.push_back(entry.call_args);
            }
        }
        return calls;
    }

private:
    fs::path screens_ = root() / "screens.json";
    fs::path bin_ = root() / "bin";
    fs::path opened_ = root() / "opened.txt";
    fs::path opener_session_ = root() / "opener_session.txt";
    fs::path state_ = root() / "client.state";
    fs::path client_program_;
    test_world::FakeService service_;
    std::deque<os::Process> clients_;  // references stay valid as it grows
};

}  // namespace client_test
