// The service's torrent downloads: one process-wide session, the monitor thread that pumps
// it and announces finished downloads, and the operations the command handlers call. A
// download is named in the session by its key: its http_url, "&sid=" and the session id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/torrent/torrent_session.h"

inline constexpr int kTorrentOk = 1;
inline constexpr int kTorrentSessionFailed = 11;
inline constexpr int kTorrentAddFailed = 12;
// The monitor's period while a download is under way, and the listen port the session is
// made with. Between downloads the monitor sleeps until the engine reports something (a
// download added, resumed, finished or failing).
inline constexpr int kTorrentMonitorPeriodMs = 100;
inline constexpr int kTorrentListenPort = 6881;

// The key of a download for the session id: the address with "&sid=" and the id when it
// goes to one of the installation's servers, else the address alone.
std::string TorrentKey(const std::string& http_url, const std::string& sid);

// Makes the session and starts the monitor thread: 1, or 11 when the session cannot be made
// (also when it already runs).
// stall_limit: how long a running download may go without progress before the user is told that
// its server does not answer (it goes on trying).
int StartTorrentService(
    std::chrono::seconds stall_limit = std::chrono::seconds(wintorrent::kStallLimitSeconds));
// Ends the monitor thread and closes the session; the monitor's pass in progress ends first.
void StopTorrentService();
// 1 when the session took the download, else 12 (also without a session). Why it failed
// goes to an error box, or only to the log without tell_failure.
int AddTorrent(const std::string& key, const std::string& folder, bool tell_failure = true);
// Takes the download out (keeping its fast-resume data) and adds it again.
int RestartTorrent(const std::string& key, const std::string& folder);
void PauseTorrent(const std::string& key);
// The user's delete: the fast-resume data goes, the files stay (the caller removes folders).
void DeleteTorrent(const std::string& key);
// "total", "progress" (percent), "rate", "downloaded", "is_completed", "is_paused", "trouble"
// (wintorrent::eTorrentTrouble); all zeros
// for a key the session does not know or without a session.
void GetTorrentStatus(const std::string& key, std::map<std::string, std::int64_t>& status);
// Adds the signed-in user's downloads that are not deleted, finished ones included.
void ResumeUserTorrents();
// Takes the signed-in user's downloads out of the session, keeping their fast-resume data.
// The caller holds the context's lock (the session reset).
void RemoveUserTorrents();
// The engine's error report: the text is queued and shown by its own thread, so the engine's
// thread (inside a monitor pass that holds the context's lock) never waits for a box.
void TorrentErrorCallback(int code, const std::string& text);
// The monitor thread's body: a pass every period until the service stops.
void TorrentMonitorThread();
// One monitor pass (the thread's step; tests call it to see one pass on its own).
void TorrentMonitorPass();

// The torrent session as the rest of the service calls it (start-up, shut-down, re-adding after
// a login). Tests put a recording one in its place.
class TorrentHooks {
public:
    virtual ~TorrentHooks() = default;
    // 1 when the session runs.
    virtual int StartTorrentService() = 0;
    virtual void StopTorrentService() = 0;
    // Adds the user's unfinished, not deleted downloads to the session again.
    virtual void ReAddUserDownloads(const std::string& user_name) = 0;
};

// The session set in place of the real one, else the real one.
TorrentHooks& GetTorrentHooks();
// nullptr puts the real session back. The object must outlive its use.
void SetTorrentHooks(TorrentHooks* hooks);
