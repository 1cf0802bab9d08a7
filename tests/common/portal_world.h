// An installation world with the local portal (tests/peers/portal_peer.h) writing its servers
// into the world's settings and keeping its certificates, setup and log in root/portal; its
// log read back as entries. Also the fake service (tests/client/fake_service.cpp), holding the
// service's names in the world's runtime folder, with its frames read back.
// The test target defines QOR_PORTAL_SCRIPT and links qor_core.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/process.h"
#include "tests/common/install_world.h"
#include "tests/common/lines.h"
#include "tests/common/wait.h"
#include "tests/peers/portal_peer.h"

namespace test_world {

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One entry of the portal's log: a request a server took or a call a page reported.
struct LogEntry {
    std::string kind, server, path, endpoint, raw_query, page, fn;
    std::map<std::string, std::string> args;     // a request's query arguments
    std::vector<std::string> call_args;          // a call's arguments, in order
    std::map<std::string, std::string> push;     // the data members of a push
    std::vector<std::string> push_order;         // their names in order
    std::map<std::string, std::string> headers;  // a request's headers
};

struct PortalOptions {
    InstallOptions install{};
    std::vector<std::string> extra{};  // more arguments of the portal
};

class PortalWorld : public InstallWorld {
public:
    explicit PortalWorld(const PortalOptions& options = {}) : InstallWorld(options.install) {
        portal_ = std::make_unique<portal_peer::Portal>(
            portal_peer::Options{.registry = registry().string(),
                                 .state_dir = (root() / "portal").string(),
                                 .extra = options.extra});
    }
    ~PortalWorld() { portal_.reset(); }

    portal_peer::Portal& portal() { return *portal_; }
    const portal_peer::Portal& portal() const { return *portal_; }

    // A session of the portal for the user; its id.
    std::string Sid(const std::string& user) const {
        portal_peer::JsonDoc reply(portal_->Control(R"({"op":"session","user":")" + user + "\"}"));
        return reply.Text({"sid"});
    }

    // The portal's log after the sequence number `since`, of one kind ("" for every kind).
    std::vector<LogEntry> Log(const std::string& kind = "", long long since = 0) const {
        using portal_peer::JsonDoc;
        std::vector<LogEntry> out;
        JsonDoc log(portal_->Control(since > 0
                                         ? R"({"op":"log","since":)" + std::to_string(since) + "}"
                                         : std::string(R"({"op":"log"})")));
        for (JsonNode* node : log.Items({"entries"})) {
            LogEntry entry;
            entry.kind = JsonDoc::Text(JsonDoc::Find(node, {"kind"}));
            if (!kind.empty() && entry.kind != kind) continue;
            entry.server = JsonDoc::Text(JsonDoc::Find(node, {"server"}));
            entry.path = JsonDoc::Text(JsonDoc::Find(node, {"path"}));
            entry.endpoint = JsonDoc::Text(JsonDoc::Find(node, {"endpoint"}));
            entry.raw_query = JsonDoc::Text(JsonDoc::Find(node, {"query"}));
            entry.page = JsonDoc::Text(JsonDoc::Find(node, {"page"}));
            entry.fn = JsonDoc::Text(JsonDoc::Find(node, {"fn"}));
            JsonNode* args = JsonDoc::Find(node, {"args"});
            if (entry.kind == "call") {
                for (JsonNode* item : Children(args, nullptr)) {
                    entry.call_args.push_back(JsonDoc::Text(item));
                }
            } else {
                Members(args, entry.args, nullptr);
            }
            Members(JsonDoc::Find(node, {"push", "data"}), entry.push, &entry.push_order);
            Members(JsonDoc::Find(node, {"headers"}), entry.headers, nullptr);
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    static std::vector<JsonNode*> Children(JsonNode* node, std::vector<std::string>* names) {
        std::vector<JsonNode*> children;
        if (node == nullptr) return children;
        for (JsonIterator it = JsonBegin(node); it != nullptr && it != JsonEnd(node); ++it) {
            children.push_back(*it);
            if (names) {
                char* name = JsonName(*it);
                names->push_back(name ? name : "");
                JsonFree(name);
            }
        }
        return children;
    }
    static void Members(JsonNode* node, std::map<std::string, std::string>& out,
                        std::vector<std::string>* order) {
        std::vector<std::string> names;
        const std::vector<JsonNode*> children = Children(node, &names);
        for (std::size_t i = 0; i < children.size(); ++i) {
            out[names[i]] = portal_peer::JsonDoc::Text(children[i]);
            if (order) order->push_back(names[i]);
        }
    }

    std::unique_ptr<portal_peer::Portal> portal_;
};

// One frame the fake service received.
struct Frame {
    unsigned id = 0;
    unsigned length = 0;
    std::string payload;
};

// The fake service of the client's tests, its log, control and status files in `folder`.
class FakeService {
public:
    FakeService(fs::path program, const fs::path& folder)
        : program_(std::move(program)),
          log_(folder / "service.log"),
          control_(folder / "service.control"),
          status_(folder / "service.status"),
          folder_(folder) {}
    ~FakeService() { Stop(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Starts it and waits until it holds the service's name and listens.
    bool Start() {
        using namespace std::chrono_literals;
        process_ = os::StartProcess(
            {program_.string(), log_.string(), control_.string(), status_.string()});
        return process_.valid() && Said("ready");
    }
    void Stop() {
        using namespace std::chrono_literals;
        if (!process_.valid()) return;
        Command("quit");
        if (!process_.WaitFor(std::chrono::seconds(3))) {
            process_.Kill(SIGKILL);
            process_.Wait();
        }
    }
    void Command(const std::string& line) {
        std::ofstream(control_, std::ios::app) << line << "\n";
    }
    // Sends records (or any bytes) to the client, through a file.
    void SendBytes(int code, const std::string& bytes) {
        const fs::path file = folder_ / ("payload" + std::to_string(++payloads_));
        std::ofstream(file, std::ios::binary) << bytes;
        Command("sendfile " + std::to_string(code) + " " + file.string());
    }
    // Waits until the status file holds the word.
    bool Said(const std::string& word,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return test_wait::WaitUntil(
            [&] { return ReadFile(status_).find(word) != std::string::npos; }, limit);
    }

    // The frames received, optionally only those of one id.
    std::vector<Frame> Frames(unsigned id = 0) const {
        std::vector<Frame> frames;
        for (const std::string& line : test_lines::CompleteLines(ReadFile(log_))) {
            std::istringstream fields(line);
            Frame frame;
            std::string hex;
            fields >> frame.id >> frame.length >> hex;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                frame.payload += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            if (id == 0 || frame.id == id) frames.push_back(frame);
        }
        return frames;
    }
    bool WaitForFrames(unsigned id, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return test_wait::WaitUntil([&] { return Frames(id).size() >= count; }, limit);
    }

private:
    fs::path program_, log_, control_, status_, folder_;
    os::Process process_;
    int payloads_ = 0;
};

}  // namespace test_world
