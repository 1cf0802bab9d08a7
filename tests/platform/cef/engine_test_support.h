// Shared by the browser engine's and the browser layer's tests: the engine's
// environment for offscreen runs, waiting while the GUI thread keeps working,
// temporary folders and a small HTTP server on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/cef_browser.h"
#include "tests/common/wait.h"

namespace engine_test {

// Offscreen, no GPU, no proxy; no sandbox when run as root. What the caller's
// environment already says wins.
inline void PrepareEngineEnvironment() {
    // The zero as last argument leaves a variable alone when it is already set. Call this before
    // the QApplication is constructed, because Qt chooses its platform plugin at that point.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server", 0);
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

// Keeps the GUI thread working until the condition holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Each pass handles events for about 10 ms at most, so results that arrive through the event
    // loop can make the condition true. Sleeping alone would leave them undelivered until the time
    // ran out.
    return test_wait::WaitUntil(condition, timeout, std::chrono::milliseconds(5),
                                [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

// Lets the GUI thread and the engine run for a while (to see that nothing comes).
inline void Settle(std::chrono::milliseconds time) {
    // The condition never holds, so this uses up the whole time, and the false that comes back is
    // dropped.
    WaitUntil([] { return false; }, time);
}

// Owns one fresh folder and removes it with its contents at the end of the scope. Copying is off
// because two owners would both delete the same path.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a mutable string.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qor-browser-XXXXXX").string();
        // When no folder can be made, path_ stays empty and the destructor has nothing to remove.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        // With an error code, a filesystem error is not thrown; an exception leaving a destructor
        // would end the test program.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Turns "%2F" into the byte 2 * 16 + 15 = 47, a slash. Incomplete or malformed escapes such as
// "%4" or "%zz" are copied unchanged, and so is a plus sign.
inline std::string PercentDecode(const std::string& text) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The size test must come before the two lookups. For "%41", i is 0 and 2 < 3 holds, so an
        // escape at the very end still decodes.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// HTTP/1.1 on 127.0.0.1 with an ephemeral port; one thread per connection,
// every connection closed after its reply. Stops (and ends any delayed reply)
// when destroyed.
class LocalHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Each entry is sent as given with a line break added, so it must not bring its own.
        std::vector<std::string> headers;  // "Name: value"
        std::string content_type = "text/html; charset=utf-8";
        // Counts from the moment the request has been read and its hit recorded, so a test can see
        // the request arrive while the reply is still held back.
        std::chrono::milliseconds delay{0};
    };

    LocalHttpServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname reads back which one it was.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // After a failure port() stays 0 and no thread runs.
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }

    // The order matters. Once the acceptor is joined no worker can be added, so the swapped list
    // is complete. The workers are joined without the lock because Serve takes it too, and holding
    // it here would deadlock.
    ~LocalHttpServer() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        if (listener_ >= 0) close(listener_);
    }

    // Replaces an earlier reply for the same path, also while the server is running. Give the path
    // with its leading slash and without a query, since that is the form Serve looks up.
    void Route(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }
    void Page(const std::string& path, const std::string& html) {
        Reply reply;
        reply.body = html;
        Route(path, reply);
    }
    // Counts requests for paths without a route as well, and ignores the query string.
    int Hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = hits_.find(path);
        return found == hits_.end() ? 0 : found->second;
    }
    int port() const { return port_; }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string Url(const std::string& path) const { return Origin() + path; }

private:
    void Accept() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping_ even when no client ever connects.
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, connection] { Serve(connection); });
        }
    }

    void Serve(int connection) {
        std::string request;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Reads up to the blank line that ends the headers; a request body is not waited for. The
        // size limit, the deadline and stopping_ keep a silent or endless client from holding up
        // the destructor's join.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
               !stopping_ && std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{connection, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t first_space = request.find(' ');
        const std::size_t second_space = request.find(' ', first_space + 1);
        // "GET /a?x=1 HTTP/1.1" has spaces at 3 and 10, so the target is "/a?x=1" and the path
        // "/a". Without two spaces the target falls back to "/".
        std::string target = first_space == std::string::npos || second_space == std::string::npos
                                 ? std::string("/")
                                 : request.substr(first_space + 1, second_space - first_space - 1);
        const std::string path = target.substr(0, target.find('?'));
        Reply reply;
        reply.status = 404;
        reply.body = "<html><body>not here</body></html>";
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            const auto found = routes_.find(path);
            // Copied under the lock, so a later Route call can't change a reply that is already
            // being delayed or sent.
            if (found != routes_.end()) reply = found->second;
        }
        const auto ready = std::chrono::steady_clock::now() + reply.delay;
        // Sleeps in short steps so that destroying the server cuts a long delay short.
        while (!stopping_ && std::chrono::steady_clock::now() < ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                               (reply.status == 200 ? " OK" : " Other") + "\r\n";
        response += "Content-Type: " + reply.content_type + "\r\n";
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        response += "Cache-Control: no-store\r\nConnection: close\r\n";
        for (const std::string& header : reply.headers) response += header + "\r\n";
        response += "\r\n" + reply.body;
        if (!stopping_) {
            std::size_t sent = 0;
            // send may take only part of the data, so the loop goes on from what was accepted.
            // MSG_NOSIGNAL turns a client that has gone away into an error instead of a SIGPIPE
            // that would kill the test program.
            while (sent < response.size()) {
                const ssize_t wrote =
                    send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
        }
        close(connection);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Guards workers_, routes_ and hits_, which the test's thread, the acceptor and the workers
    // share; mutable so that Hits can be const.
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::map<std::string, Reply> routes_;
    std::map<std::string, int> hits_;
};

// A port on 127.0.0.1 that nobody listens on (bound, then closed again).
inline int ClosedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stays 0 when no port could be bound.
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

// The page's serialised document, read through the engine.
class SourceReader : public CefStringVisitor {
public:
    void Visit(const CefString& string) override {
        std::lock_guard lock(mutex_);
        text_ = string.ToString();
        // Set under the same lock as the text, so whoever sees done() return true also gets the
        // complete text, even if Visit ran on another thread.
        done_ = true;
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
    bool done_ = false;
    IMPLEMENT_REFCOUNTING(SourceReader);
};

// Asks for the source and keeps the event loop going until the visitor has been called. An empty
// string can mean no browser, no answer within the default 20 seconds, or an empty document.
inline std::string SourceOf(const CefRefPtr<CefBrowser>& browser) {
    if (!browser) return {};
    CefRefPtr<SourceReader> reader(new SourceReader());
    browser->GetMainFrame()->GetSource(reader.get());
    if (!WaitUntil([&] { return reader->done(); })) return {};
    return reader->text();
}

}  // namespace engine_test
