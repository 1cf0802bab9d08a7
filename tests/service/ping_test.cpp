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
    }
    void TearDown() override {
        SetClientWaitForTesting(100, 0);
        ServiceTest::TearDown();
    }
    std::size_t Pings() { return Requests("ping").size(); }
    std::vector<std::string> Balloons() {
        std::lock_guard<std::mutex> guard(ui_.mutex);
        std::vector<std::string> out;
        for (const auto& call : ui_.calls) {
            if (call.rfind("balloon:", 0) == 0) out.push_back(call.substr(8));
        }
        return out;
    }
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

TEST_F(PingTest, RepliesDecideHowManyTriesAndWhatTheUserIsTold) {
    struct Case {
        std::string replies;
        std::size_t pings;
        std::string balloon;  // empty: the session is kept
    };
    const std::vector<Case> cases = {
        {R"({"json":{"code":401,"info":"not_login"},"times":3})", 3, "账号已退出，请稍后重试"},
        {R"({"json":{"code":401,"info":"login_repeat"}})", 1, "账号在其他位置登陆"},
        {R"({"body":"not json"},{"json":{"code":200}})", 2, ""},
        {R"({"body":""},{"body":"<html>"},{"json":{"info":"x"}})", 3, "网络错误，请稍后重试"},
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
        PingPass();
        EXPECT_EQ(Pings() - before, c.pings);
        if (c.balloon.empty()) {
            EXPECT_TRUE(Balloons().empty());
            EXPECT_EQ(context.sid(), sid);
            EXPECT_FALSE(context.logged_out);
        } else {
            EXPECT_EQ(Balloons(), std::vector<std::string>{c.balloon});
            EXPECT_EQ(context.sid(), "");
            EXPECT_EQ(context.user_name(), "");
            EXPECT_TRUE(context.logged_out);
            // Signed out: the next pass does not ping.
            PingPass();
            EXPECT_EQ(Pings() - before, c.pings);
        }
    }
}

TEST_F(PingTest, ALostSessionTellsTheRunningGameAndKeepsItsPlayTime) {
    GameLock lock;
    ASSERT_TRUE(lock.held());
    FrameLog game_queue("g1001");
    ASSERT_TRUE(game_queue.started());
    RunningGame game;
    game.game_id = "g1001";
    game.game_name = "星际远征";
    game.game_row_id = 7;
    game.game_start_time = static_cast<uint32_t>(std::time(nullptr)) - 65;
    ServiceContext::Instance().set_running_game(game);
    Script("api", "ping", R"({"json":{"code":401},"times":3})");
    PingPass();
    auto told = game_queue.Payloads(CodeShutdownGame);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::string("账号已退出，请稍后重试") + '\0');
    const auto online = Requests("/");
    std::size_t statistics = 0;
    for (const auto& request : online) {
        if (request.raw_query.find("g1001") != std::string::npos) ++statistics;
    }
    EXPECT_EQ(statistics, 1u);
    EXPECT_GE(ServiceContext::Instance().running_game().online_seconds, 65u);
}

// A game counts as ended once its lock was seen and is gone, or after the grace period;
// a game slow to take its lock is not declared ended at once.
TEST_F(PingTest, GameEndIsSeenOnlyAfterItsLockOrTheGracePeriod) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    context.set_sid("");
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    RunningGame game;
    game.game_id = "g1001";
    game.game_row_id = 7;
    game.game_start_time = now;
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

    game.game_start_time = now - kGameLockGraceSeconds - 1;  // never took its lock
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
