#include "service/torrent_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/records.h"
#include "core/server_address.h"
#include "platform/torrent/torrent_session.h"
#include "service/db/user_data.h"
#include "service/portal_api.h"
#include "service/service_context.h"
#include "service/service_ui.h"

namespace {

using wintorrent::TorrentSession;

// The engine's words for what keeps a download from going on travel as the record's.
static_assert(wintorrent::TORRENT_TROUBLE_WAITING_FOR_SERVER == kTroubleWaitingForServer);
static_assert(wintorrent::TORRENT_TROUBLE_SERVER_SILENT == kTroubleServerSilent);
static_assert(wintorrent::TORRENT_TROUBLE_DISK_FULL == kTroubleDiskFull);
static_assert(wintorrent::TORRENT_TROUBLE_WRITE_FAILED == kTroubleWriteFailed);

// Queued error texts at most; more while the user reads a box would only bury them.
constexpr std::size_t kMaxQueuedErrors = 8;
// How long shut-down waits for a monitor pass still talking to the portal.
constexpr auto kMonitorStopWait = std::chrono::seconds(3);
// Longest sleep of an idle monitor: the engine's reports wake it, this only bounds a missed one.
constexpr auto kIdleMonitorWait = std::chrono::seconds(60);

// The monitor of one service run. A thread that outlives its run (a portal that stalls at
// shut-down) keeps its own state, so a later run never wakes it.
struct MonitorState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool ended = false;
    // The engine has reports waiting, or a download was handed to it, since the pass began.
    bool woken = false;
    // Downloads announced whose row could not be marked finished (user + address), so such a
    // row is not announced again every period. A row marked finished leaves the set, and so
    // does one that is no longer an unfinished download (deleted), so a game downloaded again
    // in the same run is announced again.
    std::set<std::string> announced;

    bool stopping() {
        std::lock_guard<std::mutex> guard(mutex);
        return stop;
    }

    void Wake() {
        std::lock_guard<std::mutex> guard(mutex);
        woken = true;
        wake.notify_all();
    }
};

// Error texts waiting for their box, shown one after another by their own thread.
struct ErrorBoxes {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> texts;
    bool stop = false;
    bool showing = false;
};

struct Service {
    std::mutex mutex;  // guards the members, never held across a session call
    std::shared_ptr<TorrentSession> session;
    std::shared_ptr<MonitorState> monitor;
    std::thread monitor_thread;
    std::shared_ptr<ErrorBoxes> boxes;
    std::thread box_thread;
};

Service& State() {
    static Service* state = new Service;  // lives until exit; threads may still read it
    return *state;
}

std::shared_ptr<TorrentSession> CurrentSession() {
    Service& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.session;
}

std::shared_ptr<MonitorState> CurrentMonitor() {
    Service& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.monitor;
}

void ShowErrorBoxes(std::shared_ptr<ErrorBoxes> boxes) {
    std::unique_lock<std::mutex> held(boxes->mutex);
    for (;;) {
        boxes->wake.wait(held, [&] { return boxes->stop || !boxes->texts.empty(); });
        if (boxes->stop) return;
        std::string text = std::move(boxes->texts.front());
        boxes->texts.pop_front();
        boxes->showing = true;
        held.unlock();
        MessageBoxRequest request;
        request.text = text;
        GetServiceUi().ShowMessageBox(request);
        held.lock();
        boxes->showing = false;
    }
}

// A thread that may be busy with something it cannot cut short (a box the user has not
// answered, a request to a stalled portal) is left to end by itself.
void JoinOrLeave(std::thread& thread, bool busy) {
    if (!thread.joinable()) return;
    if (busy) {
        thread.detach();
    } else {
        thread.join();
    }
}

std::vector<GameRecord> UserDownloads(const std::string& user) {
    std::vector<GameRecord> records;
    std::uint32_t count = 0;
    if (LoadDownloads(user, records, count) != kDbOk) return {};
    if (records.size() > count) records.resize(count);
    return records;
}

void ResumeDownloads(const std::string& user, const std::string& sid) {
    if (sid.empty() || user.empty()) return;
    for (const GameRecord& record : UserDownloads(user)) {
        if (record.is_delete != 0) continue;
        // A finished download comes back only to share what it has: when its server cannot
        // be reached nobody is waiting for it, and no box says that its download cannot start.
        AddTorrent(TorrentKey(record.http_url, sid), record.download_path,
                   record.is_completed == 0);
    }
}

struct Finished {
    std::string uuid;
};

// The pass's work under the context's lock: pump the session, find finished downloads,
// mark them and tell the client. The portal reports are returned for afterwards.
std::vector<Finished> PassUnderLock(MonitorState& monitor, std::string& sid) {
    ServiceContext& context = ServiceContext::Instance();
    std::lock_guard<std::mutex> guard(context.lock);
    if (monitor.stopping() || context.quit) return {};
    sid = context.sid();
    if (sid.empty()) return {};
    std::shared_ptr<TorrentSession> session = CurrentSession();
    if (!session) return {};
    session->update();
    sid = context.sid();
    const std::string user = context.user_name();
    if (sid.empty()) return {};
    std::vector<Finished> finished;
    const std::string prefix = user + '\n';
    std::set<std::string> unfinished;
    for (const GameRecord& record : UserDownloads(user)) {
        if (record.gd_uuid[0] == '\0') break;
        if (record.is_completed != 0 || record.is_delete != 0) continue;
        const std::string url = record.http_url;
        unfinished.insert(prefix + url);
        std::map<std::string, std::int64_t> status;
        GetTorrentStatus(TorrentKey(record.http_url, sid), status);
        if (status["progress"] != 100 && status["is_completed"] != 1) continue;
        const bool marked = MarkDownloadCompleted(user, url) == kDbOk;
        bool first = false;
        {
            std::lock_guard<std::mutex> state_guard(monitor.mutex);
            first = !monitor.announced.count(prefix + url);
            if (marked) {
                monitor.announced.erase(prefix + url);
            } else {
                monitor.announced.insert(prefix + url);
            }
        }
        if (!first) continue;
        SendCommand(CodeDownloadFinished, url.c_str(), static_cast<uint32_t>(url.size() + 1),
                    kBrowserQueueName);
        finished.push_back({record.gd_uuid});
    }
    {
        // A row that is gone or no longer unfinished (deleted, downloaded again) is forgotten.
        std::lock_guard<std::mutex> state_guard(monitor.mutex);
        std::erase_if(monitor.announced, [&](const std::string& entry) {
            return entry.starts_with(prefix) && !unfinished.count(entry);
        });
    }
    return finished;
}

void RunMonitor(const std::shared_ptr<MonitorState>& monitor) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(monitor->mutex);
            if (monitor->stop) break;
            // What arrives from here on is seen by this pass or wakes the next one.
            monitor->woken = false;
        }
        std::string sid;
        std::vector<Finished> finished = PassUnderLock(*monitor, sid);
        // The portal is told outside the lock: a slow portal holds neither a logout nor
        // shut-down, and the row is already marked, so it is announced once either way.
        for (const Finished& done : finished) {
            if (monitor->stopping()) break;
            ReportDownloadDone(done.uuid);
            if (monitor->stopping()) break;
            const std::string notice = PullUrl("downloaded", {{"sid", sid}, {"uuid", done.uuid}});
            if (!notice.empty()) HttpGetExpectCode200(notice);
        }
        // A download under way is looked at every period; between downloads the engine's
        // next report (or a new download) starts the next pass.
        const std::shared_ptr<TorrentSession> session = CurrentSession();
        const bool busy = session && session->busy();
        std::unique_lock<std::mutex> held(monitor->mutex);
        if (busy) {
            monitor->wake.wait_for(held, std::chrono::milliseconds(kTorrentMonitorPeriodMs),
                                   [&] { return monitor->stop; });
        } else {
            monitor->wake.wait_for(held, kIdleMonitorWait,
                                   [&] { return monitor->stop || monitor->woken; });
        }
        if (monitor->stop) break;
    }
    std::lock_guard<std::mutex> guard(monitor->mutex);
    monitor->ended = true;
    monitor->wake.notify_all();
}

class ServiceHooks : public TorrentHooks {
public:
    int StartTorrentService() override { return ::StartTorrentService(); }
    void StopTorrentService() override { ::StopTorrentService(); }
    void ReAddUserDownloads(const std::string& user) override {
        ResumeDownloads(user, ServiceContext::Instance().sid());
    }
};

}  // namespace

std::string TorrentKey(const std::string& http_url, const std::string& sid) {
    // The session id goes only to the installation's own servers, never to a host that a
    // page named.
    if (!IsInstallationServerUrl(http_url)) return http_url;
    return http_url + "&sid=" + sid;
}

int StartTorrentService(std::chrono::seconds stall_limit) {
    Service& state = State();
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.session) return kTorrentSessionFailed;
    }
    auto session = std::make_shared<TorrentSession>(
        std::vector<std::string>{"-s", GetFileCacheDir(), "-m", GetTorrentDir(), "-H", "-X", "-w",
                                 std::to_string(stall_limit.count())},
        TorrentErrorCallback, [](wintorrent::eTorrentEvent, const std::string&) {},
        kTorrentListenPort);
    if (!session->is_open()) return kTorrentSessionFailed;
    session->set_print_debug(false);

    auto monitor = std::make_shared<MonitorState>();
    auto boxes = std::make_shared<ErrorBoxes>();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.session) {
        session->close();
        return kTorrentSessionFailed;
    }
    // The engine's notify only signals; the monitor's pass takes the reports.
    session->set_alert_notify([monitor] { monitor->Wake(); });
    state.session = std::move(session);
    state.monitor = monitor;
    state.boxes = boxes;
    state.box_thread = std::thread(ShowErrorBoxes, boxes);
    state.monitor_thread = std::thread([monitor] { RunMonitor(monitor); });
    return kTorrentOk;
}

void StopTorrentService() {
    Service& state = State();
    std::shared_ptr<MonitorState> monitor;
    std::shared_ptr<ErrorBoxes> boxes;
    std::thread monitor_thread;
    std::thread box_thread;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.session) return;
        monitor = state.monitor;
        boxes = state.boxes;
    }
    {
        std::lock_guard<std::mutex> guard(monitor->mutex);
        monitor->stop = true;
        monitor->wake.notify_all();
    }
    std::shared_ptr<TorrentSession> session;
    {
        // Under the context's lock no pass is running, so no pass sees the session go.
        std::lock_guard<std::mutex> context_guard(ServiceContext::Instance().lock);
        std::lock_guard<std::mutex> guard(state.mutex);
        session = std::move(state.session);
        state.monitor.reset();
        state.boxes.reset();
        monitor_thread = std::move(state.monitor_thread);
        box_thread = std::move(state.box_thread);
    }
    // Calls still in flight on other threads hold the session; close() makes them fail.
    if (session) session->close();
    session.reset();

    bool monitor_busy = false;
    {
        std::unique_lock<std::mutex> held(monitor->mutex);
        monitor_busy =
            !monitor->wake.wait_for(held, kMonitorStopWait, [&] { return monitor->ended; });
    }
    JoinOrLeave(monitor_thread, monitor_busy);

    bool box_busy = false;
    {
        std::lock_guard<std::mutex> guard(boxes->mutex);
        boxes->stop = true;
        boxes->texts.clear();
        box_busy = boxes->showing;
        boxes->wake.notify_all();
    }
    JoinOrLeave(box_thread, box_busy);
}

int AddTorrent(const std::string& key, const std::string& folder, bool tell_failure) {
    std::shared_ptr<TorrentSession> session = CurrentSession();
    const bool added = session && session->add(key, folder, tell_failure);
    // The engine's report of it may have come while no pass took reports (signed out).
    if (std::shared_ptr<MonitorState> monitor = CurrentMonitor()) monitor->Wake();
    return added ? kTorrentOk : kTorrentAddFailed;
}

int RestartTorrent(const std::string& key, const std::string& folder) {
    if (std::shared_ptr<TorrentSession> session = CurrentSession()) session->del(key, false, false);
    return AddTorrent(key, folder);
}

void PauseTorrent(const std::string& key) {
    if (std::shared_ptr<TorrentSession> session = CurrentSession()) session->pause(key);
}

void DeleteTorrent(const std::string& key) {
    if (std::shared_ptr<TorrentSession> session = CurrentSession()) session->del(key, true, true);
    // A download deleted and added again is announced again when it finishes.
    if (std::shared_ptr<MonitorState> monitor = CurrentMonitor()) {
        ServiceContext& context = ServiceContext::Instance();
        const std::string prefix = context.user_name() + '\n';
        const std::string sid = context.sid();
        std::lock_guard<std::mutex> guard(monitor->mutex);
        std::erase_if(monitor->announced, [&](const std::string& entry) {
            return entry.starts_with(prefix) && TorrentKey(entry.substr(prefix.size()), sid) == key;
        });
    }
}

void GetTorrentStatus(const std::string& key, std::map<std::string, std::int64_t>& status) {
    wintorrent::TorrentStatus engine{};
    if (std::shared_ptr<TorrentSession> session = CurrentSession()) {
        session->get_status(key, engine);
    }
    status["total"] = engine.total;
    status["progress"] = static_cast<std::int64_t>(engine.progress * 100.0f);
    status["rate"] = engine.download_rate;
    status["downloaded"] = engine.downloaded;
    status["is_completed"] = engine.state == wintorrent::TORRENT_STATE_FINISHED ? 1 : 0;
    status["is_paused"] = engine.paused ? 1 : 0;
    std::shared_ptr<TorrentSession> session = CurrentSession();
    status["trouble"] = session ? session->trouble(key) : 0;
}

void ResumeUserTorrents() {
    ServiceContext& context = ServiceContext::Instance();
    ResumeDownloads(context.user_name(), context.sid());
}

void RemoveUserTorrents() {
    ServiceContext& context = ServiceContext::Instance();
    const std::string sid = context.sid();
    const std::string user = context.user_name();
    std::shared_ptr<TorrentSession> session = CurrentSession();
    if (!session || sid.empty() || user.empty()) return;
    for (const GameRecord& record : UserDownloads(user)) {
        if (record.is_delete != 0) continue;
        session->del(TorrentKey(record.http_url, sid), false, false);
    }
}

void TorrentErrorCallback(int /*code*/, const std::string& text) {
    std::shared_ptr<ErrorBoxes> boxes;
    {
        Service& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        boxes = state.boxes;
    }
    if (!boxes) {
        std::fprintf(stderr, "qor: torrent: %s\n", text.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(boxes->mutex);
    if (boxes->stop || boxes->texts.size() >= kMaxQueuedErrors) return;
    for (const std::string& queued : boxes->texts) {
        if (queued == text) return;
    }
    boxes->texts.push_back(text);
    boxes->wake.notify_one();
}

void TorrentMonitorThread() {
    if (std::shared_ptr<MonitorState> monitor = CurrentMonitor()) RunMonitor(monitor);
}

void TorrentMonitorPass() {
    std::shared_ptr<MonitorState> monitor = CurrentMonitor();
    if (!monitor) return;
    std::string sid;
    for (const Finished& done : PassUnderLock(*monitor, sid)) {
        ReportDownloadDone(done.uuid);
        const std::string notice = PullUrl("downloaded", {{"sid", sid}, {"uuid", done.uuid}});
        if (!notice.empty()) HttpGetExpectCode200(notice);
    }
}

namespace {
std::atomic<TorrentHooks*> replacement{nullptr};
}  // namespace

TorrentHooks& GetTorrentHooks() {
    static ServiceHooks real;
    TorrentHooks* hooks = replacement.load();
    return hooks != nullptr ? *hooks : real;
}

void SetTorrentHooks(TorrentHooks* hooks) { replacement.store(hooks); }
