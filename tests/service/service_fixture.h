// A service test's world: a private installation with the local portal writing its addresses
// into the settings (tests/common/portal_world.h), `userdata` open, the service context fresh, and
// recorders in place of the windows and the torrent session.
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
#include "service/torrent_service.h"
#include "tests/common/portal_world.h"
#include "tests/driver/curl_limits.h"

namespace service_test {

namespace fs = std::filesystem;
using portal_peer::JsonDoc;

// Boxes are kept whole in `boxes`, while the other calls become short texts in `calls`, in the
// order they came in. Nothing blocks: a message box is answered at once with `answer`, which a
// test sets beforehand.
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
    void ShowLoginWindow(const std::string& reason) override {
        // The reason follows a colon when there is one, so a search for the prefix
        // "ShowLoginWindow" finds both forms.
        Note(reason.empty() ? "ShowLoginWindow" : "ShowLoginWindow:" + reason);
    }
    void BackToLogin() override { Note("BackToLogin"); }
    void CloseAllWindows() override { Note("CloseAllWindows"); }
    void CloseLoginFrame() override { Note("CloseLoginFrame"); }
    void ImLogin(const std::string& user, const std::string&) override { Note("ImLogin:" + user); }

    // Takes the mutex itself. std::mutex is not recursive, so a caller must not hold it already.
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
using LoggedRequest = test_world::LogEntry;

class ServiceTest : public ::testing::Test {
protected:
    // More arguments of the portal a suite starts.
    virtual std::vector<std::string> PortalArguments() const { return {}; }

    void SetUp() override {
        // PortalArguments() is virtual and is called here rather than in a constructor, where a
        // derived suite's override would not be reached.
        world_ = std::make_unique<test_world::PortalWorld>(test_world::PortalOptions{
            .install = {.scratch = {.name = "qor-service"}}, .extra = PortalArguments()});
        // A fatal failure here skips the test's body, but GoogleTest still runs TearDown(), which
        // therefore has to cope with a half-built world.
        ASSERT_TRUE(portal().ready());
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
        // The hooks point at members of this fixture, which GoogleTest destroys after the test.
        // Left in place they would dangle into the next one.
        SetServiceUi(nullptr);
        SetTorrentHooks(nullptr);
        ServiceContext::Instance().Reset();
        SetCurlTimeoutsForTesting({});
        // Goes last because the open database is a file inside this installation.
        world_.reset();
    }

    void SetEnv(const std::string& name, const std::optional<std::string>& value) {
        world_->Set(name, value);
    }

    fs::path install() const { return world_->install(); }
    portal_peer::Portal& portal() { return world_->portal(); }

    // Sends a control operation and expects it to be taken.
    void Control(const std::string& op) {
        std::string reply = portal().Control(op);
        // A fatal assertion returns from this helper alone: the test is marked failed, yet its
        // body runs on after the call.
        ASSERT_FALSE(reply.empty()) << op;
    }
    void Script(const std::string& server, const std::string& endpoint,
                const std::string& reply_json) {
        // The pieces are pasted in unescaped, so reply_json must be valid JSON: one reply object,
        // or several parted by commas. Script("api", "ping", X) sends
        // {"op":"script","server":"api","endpoint":"ping","replies":[X]}.
        Control(R"({"op":"script","server":")" + server + R"(","endpoint":")" + endpoint +
                R"(","replies":[)" + reply_json + "]}");
    }
    void Mode(const std::string& server, const std::string& mode) {
        Control(R"({"op":"mode","server":")" + server + R"(","mode":")" + mode + R"("})");
    }

    // The portal's logged requests, optionally only those of one endpoint.
    std::vector<LoggedRequest> Requests(const std::string& endpoint = "") {
        // The log covers the whole test so far, so to count the requests of one step, take the
        // size before and after it.
        std::vector<LoggedRequest> out;
        for (const LoggedRequest& request : world_->Log("request")) {
            if (endpoint.empty() || request.endpoint == endpoint) out.push_back(request);
        }
        return out;
    }

    RecordingUi ui_;
    RecordingTorrent torrent_;

private:
    std::unique_ptr<test_world::PortalWorld> world_;
};

}  // namespace service_test
