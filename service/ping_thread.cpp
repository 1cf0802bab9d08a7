#include "service/ping_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "platform/os/path_component.h"
#include "service/db/user_data.h"
#include "service/game_process.h"
#include "service/json_reply.h"
#include "service/portal_api.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"

namespace {

std::atomic<bool> g_ended{false};

// The thread and its wake-up: the wait between passes ends at once on a stop.
std::mutex g_wake_mutex;
std::condition_variable g_wake;
bool g_stop = false;
// Told when the thread has ended (under g_wake_mutex), for a bounded join.
std::condition_variable g_ended_signal;

struct PingRunner {
    std::thread thread;
    ~PingRunner() { StopPingThread(); }
};
PingRunner g_runner;

// The pauses before the second and the third try of a failing ping, in milliseconds.
std::atomic<std::int64_t> g_retry_pause_ms[2] = {kPingRetryPauses[0].count(),
                                                 kPingRetryPauses[1].count()};

// The tries of a failing ping: the session they are for, how many failed and when the next
// is due. Only the thread's passes use it.
struct FailingPing {
    std::string sid;
    int failures = 0;
    std::chrono::steady_clock::time_point next_try;
};
FailingPing g_failing;

// The game whose lock was seen: (start time, key).
std::mutex g_seen_mutex;
std::uint32_t g_seen_start = 0;
std::string g_seen_key;

int ToInt(const std::optional<std::string>& text) {
    if (!text) return 0;
    try {
        return std::stoi(*text);
    } catch (...) {
        return 0;
    }
}

// A game the service started as a process counts as ended once that process and its group
// have ended and its lock is not held. One opened through the desktop (no process of ours)
// counts as ended once its lock was seen and is gone, or when it never took the lock
// within the grace period: games take a while to create it.
void WatchGame() {
    const RunningGame game = ServiceContext::Instance().running_game();
    if (game.game_row_id == 0) return;
    std::lock_guard<std::mutex> guard(g_seen_mutex);
    const bool same = g_seen_start == game.game_start_time && g_seen_key == game.game_id;
    if (IsGameRunning()) {
        g_seen_start = game.game_start_time;
        g_seen_key = game.game_id;
        return;
    }
    const GameProcessState process = GameProcess();
    if (process == GameProcessState::kEnded || same ||
        (process == GameProcessState::kNone && game.PlayedSeconds() >= kGameLockGraceSeconds)) {
        g_seen_start = 0;
        g_seen_key.clear();
        WatchedGameExited();
    }
}

}  // namespace

int RefreshSession(const std::string& url, std::string& text) {
    JsonReply reply(HttpGet(url));
    auto code = reply.valid() ? reply.Int({"code"}) : std::nullopt;
    if (!code) {
        text = "网络错误，请稍后重试";
        return kPingNoReply;
    }
    if (*code != 200) {
        if (reply.Text({"info"}).value_or("") == "login_repeat") {
            text = "账号在其他位置登陆";
            return kPingElsewhere;
        }
        text = "账号已退出，请稍后重试";
        return kPingRefused;
    }
    if (reply.Has({"data", "honor"})) {
        auto& context = ServiceContext::Instance();
        const int level = ToInt(reply.Text({"data", "honor", "level"}));
        const int experience = ToInt(reply.Text({"data", "honor", "experience"}));
        const int next = ToInt(reply.Text({"data", "honor", "next_level_experience"}));
        if (level != context.level || experience != context.experience) {
            context.level = level;
            context.experience = experience;
            context.next_level_experience = next;
            LevelRecord record{level, experience, next};
            SendCommand(CodeLevel, &record, sizeof(record), kBrowserQueueName);
        }
    }
    return kPingAlive;
}

void LoseSession(const std::string& text) {
    auto& context = ServiceContext::Instance();
    if (IsGameRunning()) {
        // The game is taken: told to end, it says so, and its end then saves nothing more.
        RunningGame game = context.running_game();
        if (std::optional<RunningGame> taken = context.TakeRunningGame()) game = std::move(*taken);
        const std::uint32_t seconds = game.PlayedSeconds();
        context.set_online_seconds(seconds);
        SavePlayTime(game.game_row_id, game.game_id, seconds);
        ReportOnlineTime(seconds, game);
        // The game's queue is named by its key: only a plain one is addressed.
        if (os::IsPlainPathComponent(game.game_id))
            SendCommand(CodeShutdownGame, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                        game.game_id.c_str());
    }
    ResetSession();
    GetServiceUi().ShowBalloon(text, "警告", 10);
    context.logged_out = true;
    // Where no tray shows the balloon the person still learns why, and can sign in again.
    GetServiceUi().ShowLoginWindow(text);
}

void PingPass() {
    auto& context = ServiceContext::Instance();
    RetryQueuedStatistics();
    WatchGame();
    if (context.need_login) {
        SendCommand(CodeShutdown, kWordNeedLogin, sizeof(kWordNeedLogin), kBrowserQueueName);
        return;
    }
    const std::string sid = context.sid();
    if (sid.empty()) return;
    // A new session starts with a clean slate; one whose last try failed waits for its
    // next try while the passes go on (statistics, the game's watch).
    if (g_failing.sid != sid) g_failing = FailingPing{sid};
    const auto now = std::chrono::steady_clock::now();
    if (g_failing.failures > 0 && now < g_failing.next_try) return;
    std::string text;
    const int result = RefreshSession(PullUrl("ping", {{"sid", sid}}), text);
    if (result == kPingAlive) {
        g_failing.failures = 0;
        return;
    }
    if (result != kPingElsewhere && ++g_failing.failures < 3) {
        g_failing.next_try =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(g_retry_pause_ms[g_failing.failures - 1].load());
        return;
    }
    g_failing = FailingPing{};
    // Signed out meanwhile (the user, or shut-down): the session is no longer this one's.
    if (context.sid() != sid || context.quit) return;
    LoseSession(text);
}

void SetPingRetryPausesForTesting(std::chrono::milliseconds second,
                                  std::chrono::milliseconds third) {
    g_retry_pause_ms[0] = second.count();
    g_retry_pause_ms[1] = third.count();
}

int PingThread() {
    auto& context = ServiceContext::Instance();
    std::unique_lock<std::mutex> lock(g_wake_mutex);
    while (!context.quit && !g_stop) {
        lock.unlock();
        PingPass();
        lock.lock();
        g_wake.wait_for(lock, std::chrono::milliseconds(1000),
                        [&] { return context.quit || g_stop; });
    }
    g_ended = true;
    g_ended_signal.notify_all();
    return 0;
}

void StartPingThread() {
    StopPingThread();
    {
        std::lock_guard<std::mutex> guard(g_wake_mutex);
        g_stop = false;
    }
    g_ended = false;
    g_runner.thread = std::thread(&PingThread);
    ServiceContext::Instance().ping_thread_id =
        static_cast<std::uint32_t>(std::hash<std::thread::id>()(g_runner.thread.get_id()));
}

bool StopPingThread(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_wake_mutex);
    g_stop = true;
    g_wake.notify_all();
    if (!g_runner.thread.joinable()) return true;
    if (!g_ended_signal.wait_for(lock, limit, [] { return g_ended.load(); })) {
        // Its pass still runs (a wait the program's end cannot cut short): it is left to the
        // process's end rather than holding the end up.
        g_runner.thread.detach();
        return false;
    }
    lock.unlock();
    g_runner.thread.join();
    return true;
}

bool PingThreadEnded() { return g_ended; }
