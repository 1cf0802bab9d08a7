// Starts the local portal (portal/portal.py) in its test mode for a test and talks to its
// control server. The test target defines QOR_PORTAL_SCRIPT (the script's path) and links
// qor_core.
//
//   portal_peer::Portal portal({.registry = scratch / "registry"});
//   ASSERT_TRUE(portal.ready());
//   std::string api = portal.Address("api_server");           // "127.0.0.1:PORT"
//   portal.Control(R"({"op":"mode","server":"api","mode":"down"})");
//
// The portal stops when this object closes its standard input; the destructor waits for that,
// bounded, and kills it otherwise.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "json/json.h"
#include "tests/common/wait.h"

extern char** environ;

namespace portal_peer {

// A parsed JSON document, released with the object.
class JsonDoc {
public:
    explicit JsonDoc(const std::string& text) : root_(JsonParse(text.c_str())) {}
    ~JsonDoc() { JsonDelete(root_); }
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;

    bool valid() const { return root_ != nullptr; }
    JsonNode* root() const { return root_; }

    // The member at path below node (the root when null); null when missing.
    static JsonNode* Find(JsonNode* node, std::initializer_list<const char*> path) {
        for (const char* name : path) {
            if (node == nullptr) return nullptr;
            JsonIterator it = JsonFind(node, name);
            if (it == nullptr || it == JsonEnd(node)) return nullptr;
            node = *it;
        }
        return node;
    }
    static std::string Text(JsonNode* node) {
        if (node == nullptr) return {};
        char* text = JsonAsString(node);
        std::string out = text ? text : "";
        JsonFree(text);
        return out;
    }
    std::string Text(std::initializer_list<const char*> path) const {
        return Text(Find(root_, path));
    }
    std::vector<JsonNode*> Items(std::initializer_list<const char*> path) const {
        std::vector<JsonNode*> items;
        JsonNode* node = Find(root_, path);
        if (node == nullptr) return items;
        for (JsonIterator it = JsonBegin(node); it != nullptr && it != JsonEnd(node); ++it) {
            items.push_back(*it);
        }
        return items;
    }

private:
    JsonNode* root_;
};

struct Options {
    std::string registry;   // write the installation settings here ("" for none)
    std::string state_dir;  // certificates, setup and log ("" for a temporary folder)
    std::vector<std::string> extra;
    int lifetime_seconds = 120;
};

class Portal {
public:
    explicit Portal(const Options& options = {}) {
        // Debian's interpreter when it is there: a version manager's shim in PATH costs
        // more start-up time than the portal itself.
        const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        // Test mode: the pages report the programs' calls, follow queued actions and send
        // their load commands as the tests expect.
        std::vector<std::string> args = {python, QOR_PORTAL_SCRIPT, "--test-mode", "--lifetime",
                                         std::to_string(options.lifetime_seconds)};
        if (!options.registry.empty()) args.insert(args.end(), {"--registry", options.registry});
        if (!options.state_dir.empty()) {
            args.insert(args.end(), {"--state-dir", options.state_dir});
        }
        args.insert(args.end(), options.extra.begin(), options.extra.end());
        Start(args);
    }
    ~Portal() {
        CloseInput();
        if (pid_ > 0 && !WaitExit(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    bool ready() const { return ready_ != nullptr && ready_->valid(); }
    const std::string& ready_line() const { return line_; }
    pid_t pid() const { return pid_; }

    // A text of the ready line: "api_server", "ca_file", "log", "setup_marker", ...
    std::string Address(const char* key) const { return ready() ? ready_->Text({key}) : ""; }
    std::string Url(const char* key, const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://" + Address(key) + path;
    }

    // Sends one control operation; the reply's text, empty when there was none.
    // The control server bounds its own waits (a minute at most), so this request is not cut
    // short by the programs' bound on a request's time.
    std::string Control(const std::string& op) const {
        std::string text;
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return text;
        const std::string url = Url("control", "/control");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, op.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(op.size()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION,
            +[](char* data, size_t size, size_t count, void* out) -> size_t {
                static_cast<std::string*>(out)->append(data, size * count);
                return size * count;
            });
        if (curl_easy_perform(curl) != CURLE_OK) text.clear();
        curl_easy_cleanup(curl);
        return text;
    }

    // The sequence number of the last entry in the portal's log (0 when it is empty). The log
    // only grows, so only the entries after the last number seen are asked for: a long run's
    // waits do not copy its whole log each time.
    long long LastSeq() const {
        long long last = last_seq_.load();
        JsonDoc log(Control(R"({"op":"log","since":)" + std::to_string(last) + "}"));
        for (JsonNode* entry : log.Items({"entries"})) {
            last = std::max(last, std::stoll("0" + JsonDoc::Text(JsonDoc::Find(entry, {"seq"}))));
        }
        long long seen = last_seq_.load();
        while (seen < last && !last_seq_.compare_exchange_weak(seen, last)) {
        }
        return last;
    }

    // The pages of the test mode take actions from the portal's queue by a request. A page that
    // is being replaced may take an action and lose it, so the waits below send theirs again
    // until the page in question reports that it ran one; pages ignore a navigation to where
    // they are or are already going, so a navigation sent again does not reload the page.

    // Waits until a page whose "__next" report matches the call fields (for example
    // R"("url":"http://...")" or R"("page":"store")") runs an action queued for `page`.
    bool WaitForPage(const std::string& fields, const std::string& page = "*",
                     std::chrono::milliseconds limit = std::chrono::seconds(40)) const {
        return test_wait::WaitUntil(
            [&] {
                const long long since = LastSeq();
                Control(R"({"op":"next","page":")" + page + R"(","action":{"eval":"0"}})");
                JsonDoc done(Control(R"({"op":"wait","match":{"kind":"call","fn":"__next",)" +
                                     fields + R"(},"count":1,"timeout":2,"since":)" +
                                     std::to_string(since) + "}"));
                return done.Text({"ok"}) == "true";
            },
            limit);
    }

    // Loads url in the page that takes actions (the page named `page`, any page for "*");
    // true once the page at that address runs actions and nothing sent before is left in the
    // queue.
    bool Navigate(const std::string& url,
                  std::chrono::milliseconds limit = std::chrono::seconds(40),
                  const std::string& page = "*") const {
        const bool found = test_wait::WaitUntil(
            [&] {
                const long long since = LastSeq();
                Control(R"({"op":"next","page":")" + page + R"(","action":{"navigate":")" + url +
                        R"("}})");
                JsonDoc done(
                    Control(R"({"op":"wait","match":{"kind":"call","fn":"__next","url":")" + url +
                            R"("},"count":1,"timeout":2,"since":)" + std::to_string(since) + "}"));
                return done.Text({"ok"}) == "true";
            },
            limit);
        return found && Drain(limit, page);
    }

    // Actions run in order: once a marker action has run, nothing queued before is left over.
    bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(40),
               const std::string& page = "*") const {
        const std::string mark = std::to_string(LastSeq());
        const std::string report = "__report('drained', ['" + mark + "'])";
        return test_wait::WaitUntil(
            [&] {
                Control(R"({"op":"next","page":")" + page + R"(","action":{"eval":")" + report +
                        R"("}})");
                JsonDoc done(
                    Control(R"({"op":"wait","match":{"kind":"call","fn":"drained","args":[")" +
                            mark + R"("]},"count":1,"timeout":2,"since":)" + mark + "}"));
                return done.Text({"ok"}) == "true";
            },
            limit);
    }

    // The value of a JavaScript expression in the page named `page`, as text; sent again
    // until that page runs it, nullopt when none did within the limit. An expression with an
    // effect (a click) runs once unless its page takes longer than a few seconds to report.
    std::optional<std::string> Evaluate(
        const std::string& page, const std::string& expression,
        std::chrono::milliseconds limit = std::chrono::seconds(40)) const {
        const std::string fn = "value-" + std::to_string(++evaluations_);
        const std::string code =
            "__report('" + fn + "', [String((function () { return " + expression + "; })())])";
        std::optional<std::string> value;
        const std::string since = std::to_string(LastSeq());
        test_wait::WaitUntil(
            [&] {
                Control(R"({"op":"next","page":")" + page + R"(","action":{"eval":)" +
                        Quoted(code) + "}}");
                JsonDoc done(Control(R"({"op":"wait","match":{"kind":"call","fn":")" + fn +
                                     R"("},"count":1,"timeout":4,"since":)" + since + "}"));
                if (done.Text({"ok"}) != "true") return false;
                for (JsonNode* entry : done.Items({"entries"})) {
                    JsonNode* args = JsonDoc::Find(entry, {"args"});
                    JsonIterator first = args ? JsonBegin(args) : nullptr;
                    value = first != nullptr && first != JsonEnd(args) ? JsonDoc::Text(*first)
                                                                       : std::string();
                }
                return value.has_value();
            },
            limit);
        return value;
    }

    // text as a JSON (and JavaScript) string literal.
    static std::string Quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
        return out + "\"";
    }

    // Ends the portal the way a test that ends does: its standard input closes.
    void CloseInput() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    bool WaitExit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void Start(std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ > 0) ReadReadyLine();
    }

    void ReadReadyLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[1024];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) break;
            line_.append(chunk, static_cast<size_t>(n));
        }
        if (line_.find('\n') == std::string::npos) return;
        line_.resize(line_.find('\n'));
        ready_ = std::make_unique<JsonDoc>(line_);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    mutable int evaluations_ = 0;
    mutable std::atomic<long long> last_seq_{0};
    std::string line_;
    std::unique_ptr<JsonDoc> ready_;
};

}  // namespace portal_peer
