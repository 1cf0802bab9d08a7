// xmpp_fake_peer.py: a server the library must refuse (see there).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "peer_process.h"

namespace peers {

class FakeXmppPeer {
public:
    explicit FakeXmppPeer(const std::string& mode)
        : process_("python3", {QOR_XMPP_FAKE_PEER_SCRIPT, "--mode", mode, "--lifetime", "60"}) {
        using namespace std::chrono_literals;
        auto ca = process_.ReadUntil("CA ", 20s);
        auto port = process_.ReadUntil("PORT ", 5s);
        if (ca && port) {
            ca_file_ = *ca;
            port_ = std::stoi(*port);
        }
    }

    bool ready() const { return port_ != 0; }
    const std::string& ca_file() const { return ca_file_; }
    std::string server() const { return "localhost:" + std::to_string(port_); }

    // True once the server reported word (bounded).
    bool WaitFor(const std::string& word) {
        using namespace std::chrono_literals;
        while (auto line = process_.ReadLine(15s)) {
            if (*line == word) return true;
        }
        return false;
    }

    // What the server saw of the first connection, up to and including "CLOSED".
    std::vector<std::string> ReportsUntilClosed() {
        using namespace std::chrono_literals;
        std::vector<std::string> seen;
        while (auto line = process_.ReadLine(15s)) {
            seen.push_back(*line);
            if (*line == "CLOSED") break;
        }
        return seen;
    }

private:
    PeerProcess process_;
    std::string ca_file_;
    int port_ = 0;
};

}  // namespace peers
