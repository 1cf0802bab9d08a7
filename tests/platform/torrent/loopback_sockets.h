// The inet sockets of this process that are not on loopback: the torrent tests check that
// nothing leaves 127.0.0.1.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace torrent_test {

// The inet sockets of this process that reach anything but 127.0.0.1 (or ::1), as
// "file: local remote" lines.
inline std::vector<std::string> NonLoopbackSockets() {
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    auto loopback_or_unset = [](const std::string& address, bool remote) {
        const std::string host = address.substr(0, address.find(':'));
        if (host == "0100007F" || host == "00000000000000000000000001000000" ||
            host == "0000000000000000FFFF00000100007F") {
            return true;
        }
        // An unconnected socket has no remote side.
        return remote && host.find_first_not_of('0') == std::string::npos;
    };
    std::vector<std::string> found;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in(std::string("/proc/self/net/") + table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!inodes.count(inode)) continue;
            if (!loopback_or_unset(local, false) || !loopback_or_unset(remote, true)) {
                found.push_back(std::string(table) + ": " + local + " " + remote);
            }
        }
    }
    return found;
}

}  // namespace torrent_test
