// A service test's world: a private installation (settings store, install folder, runtime
// folder), the local portal writing its addresses into the settings, `userdata` open, the
// service context fresh, and recorders in place of the windows and the torrent session.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/settings_key.h"
#include "service/db/user_data.h"
#include "service/game_process.h"
#include "service/service_context.h"
#include "service/service_ui.h"
#include "service/torrent_hooks.h"
#include "tests/driver/curl_limits.h"
#include "tests/peers/portal_peer.h"

namespace service_test {

namespace fs = std::filesystem;
using portal_peer::JsonDoc;

class RecordingUi : public ServiceUi {
public:
    MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
        std::lock_guard<std::mutex> guard(mutex);
        boxes.push_back(request);
        return answer;
    }
    void ShowBalloon(const std::string& text, const std::string&, int) override {
        Note("balloon:" + text);
    }
    void ShowLoginWindow() override { Note("ShowLoginWindow"); }
    void BackToLogin() override { Note("BackToLogin"); }
    void CloseAllWindows() override { Note("CloseAllWindows"); }
    void CloseLoginFrame() override { Note("CloseLoginFrame"); }
    void ImLogin(const std::string& user, const std::string&) override { Note("ImLogin:" + user); }

    void Note(const std::string& call) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
    }

    std::mutex mutex;
    MessageBoxAnswer answer = MessageBoxAnswer::kOk;
    std::vector<MessageBoxRequest> boxes;
    std::vector<std::string> calls;
};

class RecordingTorrent : public TorrentHooks {
public:
    int StartTorrentService() override { return 1; }
    void StopTorrentService() override {}
    void ReAddUserDownloads(const std::string& user) override {
        std::lock_guard<std::mutex> guard(mutex);
        re_added.push_back(user);
    }
    std::mutex mutex;
    std::vector<std::string> re_added;
};

// One logged request of the portal.
struct LoggedRequest {
    std::string server, path, endpoint;
    std::map<std::string, std::string> args;  // query keys
    std::map<std::string, std::string> push;  // data members of a push
    std::vector<std::string> push_order;      // their names in order
    std::string raw_query;
};

class ServiceTest : public ::testing::Test {
protected:
    // More arguments of the portal a suite starts.
    virtual std::vector<std::string> PortalArguments() const { return {}; }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qor-service-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directory(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory(root_ / "install");
        fs::permissions(root_ / "install", fs::perms::owner_all, fs::perm_options::replace);
        SetEnv("QOR_REGISTRY_DIR", (root_ / "registry").string());
        SetEnv("XDG_RUNTIME_DIR", (root_ / "run").string());
        SetEnv("QOR_DEBUG_TRACE", std::nullopt);

        portal_peer::Options options;
        options.registry = (root_ / "registry").string();
        options.extra = PortalArguments();
        portal_ = std::make_unique<portal_peer::Portal>(options);
        ASSERT_TRUE(portal_->ready());
        ASSERT_TRUE(SetSettingValue("install_dir", install().string()));
        SetCurlTimeoutsForTesting({2, 5});

        ServiceContext::Instance().Reset();
        ForgetGameProcess();  // a game started by an earlier test is not this one's
        ServiceContext::Instance().set_disk_id_text("disk_id:20261217");
        SetServiceUi(&ui_);
        SetTorrentHooks(&torrent_);
        ASSERT_EQ(OpenUserDatabase(), kDbOk);
    }

    void TearDown() override {
        CloseUserDatabase();
        SetServiceUi(nullptr);
        SetTorrentHooks(nullptr);
        ServiceContext::Instance().Reset();
        SetCurlTimeoutsForTesting({});
        portal_.reset();
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void SetEnv(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    fs::path install() const { return root_ / "install"; }
    portal_peer::Portal& portal() { return *portal_; }

    // Sends a control operation and expects it to be taken.
    void Control(const std::string& op) {
        std::string reply = portal_->Control(op);
        ASSERT_FALSE(reply.empty()) << op;
    }
    void Script(const std::string& server, const std::string& endpoint,
                const std::string& reply_json) {
        Control(R"({"op":"script","server":")" + server + R"(","endpoint":")" + endpoint +
                R"(","replies":[)" + reply_json + "]}");
    }
    void Mode(const std::string& server, const std::string& mode) {
        Control(R"({"op":"mode","server":")" + server + R"(","mode":")" + mode + R"("})");
    }

    // The portal's logged requests, optionally only those of one endpoint.
    std::vector<LoggedRequest> Requests(const std::string& endpoint = "") {
        std::vector<LoggedRequest> out;
        JsonDoc log(portal_->Control(R"({"op":"log"})"));
        for (JsonNode* entry : log.Items({"entries"})) {
            if (JsonDoc::Text(JsonDoc::Find(entry, {"kind"})) != "request") continue;
            LoggedRequest request;
            request.server = JsonDoc::Text(JsonDoc::Find(entry, {"server"}));
            request.path = JsonDoc::Text(JsonDoc::Find(entry, {"path"}));
            request.endpoint = JsonDoc::Text(JsonDoc::Find(entry, {"endpoint"}));
            request.raw_query = JsonDoc::Text(JsonDoc::Find(entry, {"query"}));
            if (!endpoint.empty() && request.endpoint != endpoint) continue;
            Members(JsonDoc::Find(entry, {"args"}), request.args, nullptr);
            Members(JsonDoc::Find(entry, {"push", "data"}), request.push, &request.push_order);
            out.push_back(std::move(request));
        }
        return out;
    }

    RecordingUi ui_;
    RecordingTorrent torrent_;

private:
    static void Members(JsonNode* node, std::map<std::string, std::string>& out,
                        std::vector<std::string>* order) {
        if (node == nullptr) return;
        for (JsonIterator it = JsonBegin(node); it != nullptr && it != JsonEnd(node); ++it) {
            char* name = JsonName(*it);
            std::string key = name ? name : "";
            JsonFree(name);
            out[key] = JsonDoc::Text(*it);
            if (order) order->push_back(key);
        }
    }

    fs::path root_;
    std::unique_ptr<portal_peer::Portal> portal_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace service_test
