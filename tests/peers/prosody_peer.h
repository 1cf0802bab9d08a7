// A real prosody on 127.0.0.1 for the tests, run by prosody_peer.py (see there). The
// area's cmake defines QOR_PROSODY_PEER_SCRIPT with the script's path.
//
//   peers::ProsodyPeer server({{"u1", "secret1"}, {"u2", "secret2"}});
//   ASSERT_TRUE(server.ready());
//   settings: ca_file = server.ca_file(); Login with server.server() ("localhost:<port>")
//   server.Announce("text")             a message from the system sender "localhost"
//   server.Send("u2", "secret2", "u1@localhost", "text")   a chat message from u2
//   server.Hold("u1", "secret1", "qor")  a second sign-in of u1 with resource "qor"
//   server.Restart()                    the server goes down and comes back on its port
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"

namespace peers {

class ProsodyPeer {
public:
    // The server ends on its own after lifetime_seconds, should its owner not.
    explicit ProsodyPeer(const std::vector<std::pair<std::string, std::string>>& accounts,
                         int lifetime_seconds = 120)
        : process_("python3", Args(accounts, lifetime_seconds)) {
        using namespace std::chrono_literals;
        auto ca = process_.ReadUntil("CA ", 30s);
        auto port = process_.ReadUntil("PORT ", 5s);
        auto ready = process_.ReadUntil("READY", 5s);
        if (ca && port && ready) {
            ca_file_ = *ca;
            port_ = std::stoi(*port);
        }
    }

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    const std::string& ca_file() const { return ca_file_; }
    // The value for the installation's im_server.
    std::string server() const { return "localhost:" + std::to_string(port_); }

    // Each returns once the server has routed the message (or holds the session).
    bool Announce(const std::string& body) { return Command("announce " + body); }
    bool Send(const std::string& user, const std::string& password, const std::string& to,
              const std::string& body) {
        return Command("send " + user + " " + password + " " + to + " " + body);
    }
    bool Hold(const std::string& user, const std::string& password, const std::string& resource) {
        return Command("hold " + user + " " + password + " " + resource);
    }

    bool Restart() { return Command("restart"); }

private:
    static std::vector<std::string> Args(
        const std::vector<std::pair<std::string, std::string>>& accounts, int lifetime_seconds) {
        std::vector<std::string> args = {QOR_PROSODY_PEER_SCRIPT, "--lifetime",
                                         std::to_string(lifetime_seconds)};
        for (const auto& [user, password] : accounts) {
            args.push_back("--account");
            args.push_back(user + ":" + password);
        }
        return args;
    }

    bool Command(const std::string& line) {
        using namespace std::chrono_literals;
        if (!ready() || !process_.WriteLine(line)) return false;
        auto answer = process_.ReadLine(20s);
        return answer && *answer == "OK";
    }

    PeerProcess process_;
    std::string ca_file_;
    int port_ = 0;
};

}  // namespace peers
