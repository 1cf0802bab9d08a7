// The ping thread against the local portal: level changes, lost sessions (with a game
// holding its lock), the game-exit watch and the need-login reminder.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "platform/os/process.h"
#include "play_time_rows.h"
#include "service/db/user_data.h"
#include "service/game_process.h"
#include "service/ping_thread.h"
#include "service/service_commands.h"
#include "service/service_start.h"
#include "service_fixture.h"
#include "tests/common/wait.h"
#include "tests/core/foundation_env.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

class FrameLog {
public:
    explicit FrameLog(const char* queue) : queue_(queue) {
        started_ = QueueManager::Instance().StartQueueListener(
            queue, [this](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex_);
                frames_.emplace_back(id, std::string(payload.get(), length));
            });
    }
    ~FrameLog() { QueueManager::Instance().StopQueueListener(queue_.c_str()); }
    bool started() const { return started_; }
    std::vector<std::string> Payloads(CommandCode code) {
        std::this_thread::sleep_for(150ms);
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [id, payload] : frames_) {
            if (id == CommandIdForCode(code)) out.push_back(payload);
        }
        return out;
    }

private:
    std::string queue_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

class GameLock {
public:
    GameLock() {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<foundation_test::Child>(
            std::vector<std::string>{QOR_MUTEX_HOLDER, GameMutexName}, fds_[0]);
        close(fds_[0]);
        held_ = child_->ReadLine() == "held";
    }
    ~GameLock() { Release(); }
    void Release() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
        if (child_) child_->Wait();
        child_.reset();
    }
    bool held() const { return held_; }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<foundation_test::Child> child_;
    bool held_ = false;
};

class PingTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        std::string reply = portal().Control(R"({"op":"session","user":"alice"})");
        const auto at = reply.find("\"sid\"");
        ASSERT_NE(at, std::string::npos) << reply;
        const auto start = reply.find('"', reply.find(':', at)) + 1;
        ServiceContext::Instance().set_user_name("alice");
        ServiceContext::Instance().set_sid(reply.substr(start, reply.find('"', start) - start));
        SetClientWaitForTesting(10, 2000);
        // A failing ping's tries come one pass after another.
        SetPingRetryPausesForTesting(0ms, 0ms);
    }
    void TearDown() override {
        StopPingThread();
        SetPingRetryPausesForTesting(kPingRetryPauses[0], kPingRetryPauses[1]);
        SetClientWaitForTesting(100, 0);
        ServiceTest::TearDown();
    }
    std::size_t Pings() { return Requests("ping").size(); }
    // The calls of the UI that start with the prefix, without it.
    std::vector<std::string> UiCalls(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(ui_.mutex);
        std::vector<std::string> out;
        for (const auto& call : ui_.calls) {
            if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(prefix.size()));
        }
        return out;
    }
    std::vector<std::string> Balloons() { return UiCalls("balloon:"); }
};

TEST_F(PingTest, ALevelChangeIsSentOnce) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    PingPass();
    PingPass();
    auto levels = client.Payloads(CodeLevel);
    ASSERT_EQ(levels.size(), 1u);
    ASSERT_EQ(levels[0].size(), sizeof(LevelRecord));
    const auto* record = reinterpret_cast<const LevelRecord*>(levels[0].data());
    EXPECT_EQ(record->level, 3);
    EXPECT_EQ(record->experience, 50);
    EXPECT_EQ(record->next_level_experience, 200);
    EXPECT_EQ(Pings(), 2u);
    EXPECT_TRUE(Balloons().empty());
}

// One try a pass: a session is lost after three failed tries in a row, or at once when the
// account signed in elsewhere; the user is told in a balloon and in the login window.
TEST_F(PingTest, RepliesDecideHowManyTriesAndWhatTheUserIsTold) {
    struct Case {
        std::string replies;
        std::size_t pings;    // one a pass
        std::string balloon;  // empty: the session is kept
    };
    const std::vector<Case> cases = {
        {R"({"json":{"code":401,"info":"not_login"},"times":3})", 3, "账号已退出，请稍后重试"},
        {R"({"json":{"code":401,"info":"login_repeat"}})", 1, "账号在其他位置登陆"},
        {R"({"body":"not json"},{"json":{"code":200}})", 2, ""},
        {R"({"body":""},{"body":"<html>"},{"json":{"info":"x"}})", 3, "网络错误，请稍后重试"},
        {R"({"status":500,"body":"Internal Server Error","times":3})", 3, "网络错误，请稍后重试"},
        // Two failures, then an answer: the count starts again.
        {R"({"status":500,"body":"","times":2},{"json":{"code":200}},)"
         R"({"status":500,"body":"","times":2})",
         5, ""},
    };
    auto& context = ServiceContext::Instance();
    const std::string sid = context.sid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        context.set_sid(sid);
        context.set_user_name("alice");
        context.logged_out = false;
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            ui_.calls.clear();
        }
        Control(R"({"op":"clear_scripts"})");
        Script("api", "ping", c.replies);
        const std::size_t before = Pings();
        for (std::size_t pass = 1; pass <= c.pings; ++pass) {
            PingPass();
            if (pass < c.pings) {
                EXPECT_EQ(context.sid(), sid) << "kept after pass " << pass;
                EXPECT_TRUE(Balloons().empty());
            }
        }
        EXPECT_EQ(Pings() - before, c.pings);
        if (c.balloon.empty()) {
            EXPECT_TRUE(Balloons().empty());
            EXPECT_TRUE(UiCalls("ShowLoginWindow").empty());
            EXPECT_EQ(context.sid(), sid);
            EXPECT_FALSE(context.logged_out);
        } else {
            EXPECT_EQ(Balloons(), std::vector<std::string>{c.balloon});
            EXPECT_EQ(UiCalls("ShowLoginWindow:"), std::vector<std::string>{c.balloon});
            EXPECT_EQ(context.sid(), "");
            EXPECT_EQ(context.user_name(), "");
            EXPECT_TRUE(context.logged_out);
            // Signed out: the next pass does not ping.
            PingPass();
            EXPECT_EQ(Pings() - before, c.pings);
        }
    }
}

// A failed try waits its pause before the next, the passes going on meanwhile without a
// ping: a portal that answers again before the third try costs nothing, neither the session
// nor the running game.
TEST_F(PingTest, FailedTriesWaitTheirPausesAndAShortOutageCostsNothing) {
    constexpr auto kSecond = 2s;
    constexpr auto kThird = 3s;
    SetPingRetryPausesForTesting(kSecond, kThird);
    GameLock lock;
    ASSERT_TRUE(lock.held());
    FrameLog game_queue("g1001");
    ASSERT_TRUE(game_queue.started());
    auto& context = ServiceContext::Instance();
    RunningGame game;
    game.game_id = "g1001";
    game.game_row_id = 7;
    context.set_running_game(game);
    const std::string sid = context.sid();
    Script("api", "ping", R"({"status":500,"body":"down for a moment","times":2})");

    using SteadyClock = std::chrono::steady_clock;
    auto next_try = [&](std::size_t pings) {
        EXPECT_TRUE(test_wait::WaitUntil(
            [&] {
                PingPass();
                return Pings() >= pings;
            },
            10s, 50ms));
        return SteadyClock::now();
    };
    const auto start = SteadyClock::now();
    PingPass();
    ASSERT_EQ(Pings(), 1u);
    PingPass();  // within the pause
    EXPECT_EQ(Pings(), 1u);
    const auto second = next_try(2);
    EXPECT_GE(second - start, kSecond);
    EXPECT_EQ(context.sid(), sid);
    const auto third = next_try(3);  // the portal answers again
    EXPECT_GE(third - second, kThird - 1s);
    EXPECT_EQ(Pings(), 3u);

    EXPECT_EQ(context.sid(), sid);
    EXPECT_FALSE(context.logged_out);
    EXPECT_TRUE(Balloons().empty());
    EXPECT_TRUE(UiCalls("ShowLoginWindow").empty());
    EXPECT_TRUE(context.running_game().running());
    EXPECT_TRUE(game_queue.Payloads(CodeShutdownGame).empty());
    // The next failure starts counting from one again.
    Script("api", "ping", R"({"status":500,"body":"","times":1})");
    PingPass();
    PingPass();
    EXPECT_EQ(Pings(), 4u);
    EXPECT_EQ(context.sid(), sid);
}

// The play time is measured on the monotonic clock: the wall clock set back or forward while
// the game ran changes neither what is stored nor what the portal is sent.
TEST_F(PingTest, ALostSessionTellsTheRunningGameAndKeepsItsPlayTime) {
    GameLock lock;
    ASSERT_TRUE(lock.held());
    FrameLog game_queue("g1001");
    ASSERT_TRUE(game_queue.started());
    struct Case {
        const char* label;
        std::int64_t wall_clock_start;  // relative to now, as the wall clock says
    };
    const Case cases[] = {
        {"the clock kept time", -65},
        {"the clock was set back an hour", 3600 - 65},
        {"the clock was set forward ten years", -10LL * 365 * 86400},
    };
    auto& context = ServiceContext::Instance();
    const std::string sid = context.sid();
    std::size_t told_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        context.set_sid(sid);
        context.set_user_name("alice");
        Control(R"({"op":"clear_scripts"})");
        RunningGame game;
        game.game_id = "g1001";
        game.game_name = "星际远征";
        game.game_row_id = 7;
        game.game_start_time = static_cast<uint32_t>(std::time(nullptr) + c.wall_clock_start);
        game.started = std::chrono::steady_clock::now() - 65s;
        context.set_running_game(game);
        Script("api", "ping", R"({"json":{"code":401},"times":3})");
        const std::size_t statistics_before = Requests("/").size();
        for (int pass = 0; pass < 3; ++pass) PingPass();
        auto told = game_queue.Payloads(CodeShutdownGame);
        ASSERT_EQ(told.size(), told_before + 1);
        EXPECT_EQ(told.back(), std::string("账号已退出，请稍后重试") + '\0');
        told_before = told.size();

        const std::uint32_t seconds = context.running_game().online_seconds;
        EXPECT_GE(seconds, 65u);
        EXPECT_LT(seconds, 65u + 120u);
        // The statistics request: the game's key, the seconds and the time.
        std::vector<std::string> sent;
        const auto requests = Requests("/");
        for (std::size_t i = statistics_before; i < requests.size(); ++i) {
            if (requests[i].raw_query.starts_with("g1001&")) sent.push_back(requests[i].raw_query);
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].starts_with("g1001&" + std::to_string(seconds) + "&")) << sent[0];
    }
    // Each loss stored the seconds it measured.
    std::vector<std::string> stored;
    for (const auto& row : PlayTimeRows()) {
        if (row[0] == "g1001" && row[1] == "play-time") stored.push_back(row[2]);
    }
    ASSERT_FALSE(stored.empty());
    for (const std::string& value : stored) {
        EXPECT_GE(std::stoll(value), 65) << value;
        EXPECT_LT(std::stoll(value), 65 + 120) << value;
    }
}

// A game counts as ended once its lock was seen and is gone, or after the grace period;
// a game slow to take its lock is not declared ended at once, also when the wall clock was
// set forward since its start.
TEST_F(PingTest, GameEndIsSeenOnlyAfterItsLockOrTheGracePeriod) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    context.set_sid("");
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    RunningGame game;
    game.game_id = "g1001";
    game.game_row_id = 7;
    game.game_start_time = now - 10 * 365 * 86400;  // the clock was set forward since
    context.set_running_game(game);
    PingPass();  // no lock yet, just started
    EXPECT_TRUE(context.running_game().running());
    {
        GameLock lock;
        ASSERT_TRUE(lock.held());
        PingPass();
        EXPECT_TRUE(context.running_game().running());
    }
    PingPass();  // the lock was seen and is gone
    EXPECT_FALSE(context.running_game().running());
    EXPECT_EQ(client.Payloads(CodeGameShutdown).size(), 1u);

    // Never took its lock; the wall clock was set back since its start.
    game.game_start_time = now + 3600;
    game.started =
        std::chrono::steady_clock::now() - std::chrono::seconds(kGameLockGraceSeconds + 1);
    context.set_running_game(game);
    PingPass();
    EXPECT_FALSE(context.running_game().running());
    EXPECT_EQ(client.Payloads(CodeGameShutdown).size(), 2u);
}

// A game the service started as a process runs while that process or anything it left in
// its process group lives, whether or not it ever takes the game's lock and however long
// ago it started: the exit warning asks meanwhile, and the end is seen once the last of
// the group has gone.
TEST_F(PingTest, AStartedGameRunsWhileItsProcessOrItsGroupLives) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    context.set_sid("");
    const std::filesystem::path go = install().parent_path() / "go";
    const std::string wait_go = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done";
    struct Case {
        const char* label;
        std::string script;
        bool takes_lock;  // the game's lock is held, and stays held after the group ends
    };
    const std::vector<Case> cases = {
        {"never takes the lock", wait_go, false},
        {"leaves a helper in its group and exits", "(" + wait_go + ") & exit 0", false},
        {"a lock held on after its group ended", wait_go, true},
    };
    std::size_t ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(go);
        os::ProcessOptions options;
        options.new_process_group = true;
        os::Process process = os::StartProcess({"/bin/sh", "-c", c.script}, options);
        ASSERT_TRUE(process.valid());
        const pid_t leader = process.pid();
        WatchGameProcess(std::move(process));
        RunningGame game;
        game.game_id = "g1001";
        game.game_name = "星际远征";
        game.game_row_id = 7;
        // Started long before: past any grace for a lock.
        game.game_start_time =
            static_cast<uint32_t>(std::time(nullptr)) - 10 * kGameLockGraceSeconds;
        game.started =
            std::chrono::steady_clock::now() - std::chrono::seconds(10 * kGameLockGraceSeconds);
        context.set_running_game(game);
        if (c.label == cases[1].label) {
            // The leader has gone; only its helper is left.
            auto leader_gone = [leader] {
                std::ifstream stat("/proc/" + std::to_string(leader) + "/stat");
                std::string line;
                std::getline(stat, line);
                const auto close = line.rfind(')');
                return line.empty() || (close != std::string::npos && close + 2 < line.size() &&
                                        line[close + 2] == 'Z');
            };
            ASSERT_TRUE(test_wait::WaitUntil(leader_gone, std::chrono::seconds(5)));
        }
        std::unique_ptr<GameLock> lock;
        if (c.takes_lock) {
            lock = std::make_unique<GameLock>();
            ASSERT_TRUE(lock->held());
        }
        PingPass();
        PingPass();
        EXPECT_TRUE(context.running_game().running());
        EXPECT_TRUE(IsGameRunning());
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            ui_.boxes.clear();
        }
        EXPECT_TRUE(ConfirmExit());
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            ASSERT_EQ(ui_.boxes.size(), 1u) << "the exit warning";
            EXPECT_EQ(ui_.boxes[0].text, "星际远征 正在运行，退出将中断游戏？");
        }
        std::ofstream(go).put('\n');
        ASSERT_TRUE(test_wait::WaitUntil([&] { return GameProcess() == GameProcessState::kEnded; },
                                         std::chrono::seconds(5)));
        if (lock) {
            PingPass();  // the lock still held: it runs
            EXPECT_TRUE(context.running_game().running());
            lock.reset();
        }
        PingPass();
        EXPECT_FALSE(context.running_game().running());
        EXPECT_EQ(client.Payloads(CodeGameShutdown).size(), ++ended);
        EXPECT_FALSE(IsGameRunning());
    }
    ForgetGameProcess();
}

TEST_F(PingTest, NeedLoginRemindsTheClientWithoutPinging) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    ServiceContext::Instance().need_login = true;
    PingPass();
    PingPass();
    EXPECT_EQ(client.Payloads(CodeShutdown),
              (std::vector<std::string>(2, std::string("need-login") + '\0')));
    EXPECT_EQ(Pings(), 0u);
}

TEST_F(PingTest, QuitEndsTheThreadAfterItsPass) {
    StartPingThread();
    std::this_thread::sleep_for(200ms);
    ServiceContext::Instance().quit = true;
    for (int i = 0; i < 40 && !PingThreadEnded(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(PingThreadEnded());
}

}  // namespace
}  // namespace service_test
