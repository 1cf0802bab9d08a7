// The session's hand-over between the service and a running client, with real processes
// on the other side of the queues: the ping's lost session ends a running game and the
// client, "open" and "need-login" start, raise or restart the client, a failed device check
// resets the session and says why, and the version check answers the newer version.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "service/ping_thread.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "tests/service/frame_log.h"
#include "tests/service/play_time_rows.h"
#include "tests/service/service_fixture.h"
#include "tests/service/stand_ins.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the service may wait for a client to close in these tests; a handler that
// returns well before it did not time out.
constexpr int kClientWaitLimitMs = 5000;

class HandoverTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        scratch_ = install().parent_path();
        JsonDoc session(portal().Control(R"({"op":"session","user":"alice"})"));
        sid_ = session.Text({"sid"});
        ASSERT_FALSE(sid_.empty());
        ServiceContext::Instance().set_user_name("alice");
        ServiceContext::Instance().set_sid(sid_);
        SetClientWaitForTesting(10, kClientWaitLimitMs);
    }
    void TearDown() override {
        SetClientWaitForTesting(100, 0);
        ServiceTest::TearDown();
    }

    std::vector<std::string> UiCalls(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(ui_.mutex);
        std::vector<std::string> out;
        for (const auto& call : ui_.calls) {
            if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(prefix.size()));
        }
        return out;
    }

    fs::path scratch_;
    std::string sid_;
    Service_Qel::ServiceCommandDispatch dispatch_;
};

// Three refusals while a game and the client run: the game is told on its own queue and
// its time kept, the client told "need-login" until it has gone, the user warned.
TEST_F(HandoverTest, ALostSessionEndsTheRunningGameAndTheClient) {
    const fs::path game_log = scratch_ / "game.log";
    FakeGame game("g1001", game_log, scratch_ / "never");
    ASSERT_TRUE(WaitUntil([&] { return FileHasLine(game_log, "listening"); }, 5s));
    RunningGame running;
    running.game_id = "g1001";
    running.game_name = "星际远征";
    running.game_row_id = 7;
    running.game_start_time = static_cast<uint32_t>(std::time(nullptr)) - 65;
    running.started = std::chrono::steady_clock::now() - std::chrono::seconds(65);
    ServiceContext::Instance().set_running_game(running);
    WaitingClient client;
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(IsClientRunning());

    Script("api", "ping", R"({"json":{"code":401,"info":"not_login"},"times":3})");
    // The first two tries fail and wait; the third loses the session.
    SetPingRetryPausesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    PingPass();
    PingPass();
    SetPingRetryPausesForTesting(kPingRetryPauses[0], kPingRetryPauses[1]);
    EXPECT_FALSE(ServiceContext::Instance().sid().empty());
    const auto start = Clock::now();
    PingPass();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kClientWaitLimitMs / 2));

    // The client was told and has gone before the pass ended.
    EXPECT_FALSE(IsClientRunning());
    bool told = false;
    const auto received = client.Finish(&told);
    EXPECT_TRUE(told);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), std::to_string(CmdShutdown) + " need-login");
    // The game heard why and ended.
    ASSERT_TRUE(WaitUntil([&] { return FileHasLine(game_log, "ended"); }, 5s));
    EXPECT_TRUE(FileHasLine(game_log, "told:账号已退出，请稍后重试"));
    EXPECT_EQ(game.Wait(), 0);
    const auto rows = PlayTimeRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "g1001");
    EXPECT_GE(std::stoul(rows[0][2]), 65u);

    auto& context = ServiceContext::Instance();
    EXPECT_EQ(UiCalls("balloon:"), std::vector<std::string>{"账号已退出，请稍后重试"});
    EXPECT_TRUE(context.logged_out);
    EXPECT_EQ(context.sid(), "");
    EXPECT_EQ(context.user_name(), "");
    EXPECT_EQ(context.level, 0);
}

// A game the service ends (the session lost, the service stopped) is told to end, and says
// that it ended on the service's queue, which still listens: its play time is stored once,
// by the path that ended it, and the game's own word stores nothing more.
TEST_F(HandoverTest, AGameTheServiceEndsHasItsPlayTimeStoredOnce) {
    std::atomic<int> game_ends{0};
    ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
        kServiceQueueName, [&](const char* frame, uint32_t size) {
            DispatchServiceFrame(frame, size);
            CommandId id = 0;
            FrameBuffer payload;
            uint32_t length = 0;
            if (UnpackCommandFrame(frame, size, &id, &payload, &length) &&
                id == CommandIdForCode(CodeShutdown))
                ++game_ends;
        }));
    int ended = 0;
    struct Case {
        const char* label;
        const char* key;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"the session is lost", "g1001",
         [this] {
             Script("api", "ping", R"({"json":{"code":401,"info":"not_login"},"times":3})");
             SetPingRetryPausesForTesting(0ms, 0ms);
             for (int pass = 0; pass < 3; ++pass) PingPass();
             SetPingRetryPausesForTesting(kPingRetryPauses[0], kPingRetryPauses[1]);
         }},
        // The game's end reaches the service while it stops, before its reader does: the
        // threads' stop waits for it.
        {"the service stops", "g1002",
         [&] {
             SetServiceThreadsStop(
                 [&] { EXPECT_TRUE(WaitUntil([&] { return game_ends.load() > ended; }, 10s)); });
             StopService();
             SetServiceThreadsStop(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path game_log = scratch_ / (std::string(c.key) + ".log");
        FakeGame game(c.key, game_log, scratch_ / "never");
        ASSERT_TRUE(WaitUntil([&] { return FileHasLine(game_log, "reported"); }, 5s));
        RunningGame running;
        running.game_id = c.key;
        running.game_name = "星际远征";
        running.game_row_id = 7;
        running.game_start_time = static_cast<uint32_t>(std::time(nullptr)) - 65;
        running.started = Clock::now() - 65s;
        ServiceContext::Instance().set_running_game(running);

        c.end();
        ASSERT_TRUE(WaitUntil([&] { return FileHasLine(game_log, "ended"); }, 5s));
        EXPECT_EQ(game.Wait(), 0);
        ++ended;
        ASSERT_TRUE(WaitUntil([&] { return game_ends.load() == ended; }, 5s));
        std::vector<std::string> stored;
        for (const auto& row : PlayTimeRows()) {
            if (row[0] == c.key && row[1] == "play-time") stored.push_back(row[2]);
        }
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_GE(std::stoul(stored[0]), 65u);
        EXPECT_FALSE(ServiceContext::Instance().running_game().running());
    }
    QueueManager::Instance().StopQueueListener(kServiceQueueName);
}

// "open" starts or raises the client; any other word hands the session over: a running
// client is told to close and waited for, then started again (signed in) or the login
// window shown (signed out).
TEST_F(HandoverTest, OpenAndNeedLoginStartRaiseOrRestartTheClient) {
    const fs::path program = install() / "qorclient";
    fs::copy_file(QOR_FAKE_CLIENT, program);
    ASSERT_TRUE(SetSettingValue("browser", "qorclient"));
    const fs::path record = scratch_ / "client-record.txt";
    SetEnv("QOR_FAKE_CLIENT_RECORD", record.string());

    struct Case {
        std::string label, word;
        bool client_running;
        std::string sid;
        std::optional<std::string> heard;         // by the running client, last
        std::vector<std::string> started_pieces;  // the started client's words after its path
        bool login_window;
    };
    const std::string need_login = std::to_string(CmdShutdown) + " need-login";
    const std::vector<Case> cases = {
        {"open, no client", "open", false, sid_, std::nullopt, {"-", "alice", "store"}, false},
        {"open, client runs",
         "open",
         true,
         sid_,
         std::to_string(CmdOpenPage) + " store",
         {},
         false},
        {"need-login, signed in", "need-login", true, sid_, need_login, {"-", "alice"}, false},
        {"need-login, signed out", "need-login", true, "", need_login, {}, true},
        {"need-login, no client", "need-login", false, "", std::nullopt, {}, true},
    };
    auto& context = ServiceContext::Instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(record);
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            ui_.calls.clear();
        }
        context.set_sid(c.sid);
        std::optional<WaitingClient> client;
        if (c.client_running) {
            client.emplace();
            ASSERT_TRUE(client->ready());
        }
        bool handled = true;
        const auto start = Clock::now();
        dispatch_.OnOpen(c.word.c_str(), static_cast<uint32_t>(c.word.size() + 1), &handled);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kClientWaitLimitMs / 2));

        if (client) {
            const bool hand_over = c.word != "open";
            // After a hand-over the client has gone by the time the handler returns.
            EXPECT_EQ(IsClientRunning(), !hand_over);
            EXPECT_EQ(client->NextCommand(), *c.heard);
            bool told = false;
            EXPECT_EQ(client->Finish(&told), std::vector<std::string>{});
            EXPECT_EQ(told, hand_over);
        }
        if (c.started_pieces.empty()) {
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(fs::exists(record));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }, 5s));
            std::vector<std::string> expected{"env:" + c.sid, "arg:" + program.string()};
            for (const auto& piece : c.started_pieces) expected.push_back("arg:" + piece);
            EXPECT_EQ(FileLines(record), expected);
        }
        EXPECT_EQ(UiCalls("ShowLoginWindow").size(), c.login_window ? 1u : 0u);
        EXPECT_TRUE(ui_.boxes.empty());
    }
}

// A device check that fails resets the session and then says why in a box with the
// system's caption; a bound device keeps the session; a cut record does nothing.
TEST_F(HandoverTest, AFailedDeviceCheckResetsTheSessionAndSaysWhy) {
    struct Case {
        std::string label;
        std::vector<std::string> replies;  // of check_device, in order
        uint32_t length;
        std::optional<std::string> box;  // none: the session stays
        std::size_t checks;              // check_device requests made
    };
    const std::vector<Case> cases = {
        {"no answer",
         {R"({"json":{"code":500,"data":{}}})"},
         200,
         "获取平台信息错误或设备绑定超过限制",
         1},
        {"no uuid for the key",
         {R"({"json":{"code":200,"data":{"need_key":0,"uuid":"u"}}})",
          R"({"json":{"code":200,"data":{}}})"},
         200,
         "登陆平台出错，请稍后重试",
         2},
        {"bound",
         {R"({"json":{"code":200,"data":{"uuid":"dev-1"}}})",
          R"({"json":{"code":200,"data":{"uuid":"dev-2"}}})"},
         200,
         std::nullopt,
         2},
        {"cut record", {}, 199, std::nullopt, 0},
    };
    auto& context = ServiceContext::Instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ui_.boxes.clear();
        Control(R"({"op":"clear_scripts"})");
        for (const auto& reply : c.replies) Script("api", "check_device", reply);
        context.set_sid("");
        context.set_user_name("");
        const std::size_t checks = Requests("check_device").size();
        LoginRecord record{};
        SetRecordText(record.user_name, "alice");
        SetRecordText(record.sid, sid_);
        bool handled = true;
        dispatch_.OnDeviceLogin(reinterpret_cast<const char*>(&record), c.length, &handled);

        EXPECT_EQ(Requests("check_device").size() - checks, c.checks);
        if (c.box) {
            ASSERT_EQ(ui_.boxes.size(), 1u);
            EXPECT_EQ(ui_.boxes[0].text, *c.box);
            EXPECT_EQ(ui_.boxes[0].caption, "");
            EXPECT_EQ(ui_.boxes[0].buttons, MessageBoxButtons::kOk);
            EXPECT_EQ(context.sid(), "");
            EXPECT_EQ(context.user_name(), "");
        } else {
            EXPECT_TRUE(ui_.boxes.empty());
            const bool taken = c.length == sizeof record;
            EXPECT_EQ(context.sid(), taken ? sid_ : "");
            EXPECT_EQ(context.user_name(), taken ? "alice" : "");
        }
    }
}

TEST_F(HandoverTest, TheVersionCheckAnswersTheNewerVersionOrAnEmptyText) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    const std::string long_version = "1." + std::string(150, '7');
    struct Case {
        std::string label, store_version;  // empty: the store is down
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"newer", "0.5.0.1", "0.5.0.1"},
        {"the same", "0.4.3.204", ""},
        {"older", "0.4.3.9", ""},
        {"a long newer one is cut", long_version, long_version.substr(0, 99)},
        {"store down", "", ""},
    };
    std::size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.store_version.empty()) {
            Mode("store", "down");
        } else {
            Control(R"({"op":"set","version":")" + c.store_version + R"("})");
        }
        bool handled = true;
        dispatch_.OnCheckVersion("upgrade", 8, &handled);
        const auto versions = client.Wait(CodeVersion, ++answers);
        ASSERT_EQ(versions.size(), answers);
        EXPECT_EQ(versions.back(), c.answer + '\0');
    }
    Mode("store", "up");
}

}  // namespace
}  // namespace service_test
