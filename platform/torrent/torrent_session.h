// The torrent engine of the service: one session over libtorrent-rasterbar that starts,
// pauses, removes and reports downloads named by text keys.
//
// A key is the address of the download's .torrent metadata (http or https) with whatever
// the caller appends to it (a session id): different keys may name the same torrent, and
// the engine maps them by info-hash. Adding a key whose torrent is already in the session
// resumes it. Fast-resume data lives in the metadata folder, one file per info-hash, so a
// torrent taken out of the session and added again later does not hash its files again.
//
// Every member may be called from any thread. Once the session is closed (or could not be
// made) every call answers false or zeros. The callbacks run on the thread whose call
// (update, del) found the alert, never while the session's own lock is held, so they may
// call back into the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace libtorrent {
struct settings_pack;
}

namespace wintorrent {

// What the event callback reports; the text is the key of the torrent concerned.
enum eTorrentEvent : int {
    TORRENT_EVENT_ADDED = 1,     // a new download entered the session
    TORRENT_EVENT_RESUMED = 2,   // add of a download already in the session
    TORRENT_EVENT_PAUSED = 3,    //
    TORRENT_EVENT_FINISHED = 4,  // every wanted byte is there (once per download in the session)
    TORRENT_EVENT_REMOVED = 5,   // taken out of the session
};

// Values of TorrentStatus::state.
enum eTorrentState : int32_t {
    TORRENT_STATE_UNKNOWN = 0,
    TORRENT_STATE_CHECKING = 1,  // checking files or resume data
    TORRENT_STATE_DOWNLOADING_METADATA = 2,
    TORRENT_STATE_DOWNLOADING = 3,
    TORRENT_STATE_FINISHED = 4,  // finished or seeding
};

struct TorrentStatus {
    int32_t state;          // eTorrentState
    bool paused;            //
    float progress;         // 0 to 1
    int64_t downloaded;     // bytes of the download that are there
    int32_t download_rate;  // payload bytes/s
    int64_t total;          // bytes of the download
};
static_assert(sizeof(TorrentStatus) == 40);
static_assert(offsetof(TorrentStatus, state) == 0);
static_assert(offsetof(TorrentStatus, paused) == 4);
static_assert(offsetof(TorrentStatus, progress) == 8);
static_assert(offsetof(TorrentStatus, downloaded) == 16);
static_assert(offsetof(TorrentStatus, download_rate) == 24);
static_assert(offsetof(TorrentStatus, total) == 32);

// What keeps a download from going on, beside pausing (TorrentSession::trouble).
enum eTorrentTrouble : int32_t {
    TORRENT_TROUBLE_NONE = 0,
    TORRENT_TROUBLE_WAITING_FOR_SERVER = 1,  // a web seed failed; it is tried again by itself
    TORRENT_TROUBLE_SERVER_SILENT = 2,       // no progress for the stall limit: told, still tried
    TORRENT_TROUBLE_DISK_FULL = 3,           // the disk of the save folder is full: stopped, told
    TORRENT_TROUBLE_WRITE_FAILED = 4,        // the files cannot be written otherwise: stopped, told
};

// How long a running download may go without progress before the user is told, once, that its
// server does not answer; the download goes on trying by itself (the -w argument changes it).
inline constexpr int kStallLimitSeconds = 5 * 60;

using TorrentErrorCallback = std::function<void(int code, const std::string& text)>;
using TorrentEventCallback = std::function<void(eTorrentEvent event, const std::string& text)>;

// The setting that names the listen address ("address:port"); without it the session
// listens on every interface at the port given to the constructor.
inline constexpr char kTorrentListenSetting[] = "torrent_listen";

// Longest wait for the engine to hand over fast-resume data (del, close).
inline constexpr int kResumeDataWaitMs = 5000;
// Seconds the engine waits for trackers to acknowledge the stop at shut-down.
inline constexpr int kStopTrackerTimeoutSeconds = 1;
// Largest .torrent accepted from a metadata address.
inline constexpr std::size_t kMaxMetadataBytes = 10 * 1024 * 1024;
// Receive buffer asked for the session's sockets, above all the one UDP socket that carries
// every uTP connection (the system caps it at net.core.rmem_max).
inline constexpr int kSocketReceiveBufferBytes = 2 * 1024 * 1024;

class TorrentSession {
public:
    // args: "-s" <save folder> (used when add names none), "-m" <metadata folder> (holds
    // the fast-resume data; created when missing), "-H" (allow web seeds), "-X" (no DHT,
    // local peer discovery, UPnP or NAT-PMP), "-w" <seconds> (the stall limit). Unknown words
    // are ignored. When the session
    // cannot be made (no or unusable metadata folder, the engine refuses) is_open() is false.
    // The process's umask gets group and other write added, as what the engine writes takes
    // its modes from it.
    TorrentSession(const std::vector<std::string>& args, TorrentErrorCallback on_error,
                   TorrentEventCallback on_event, int port);
    ~TorrentSession();  // close()

    TorrentSession(const TorrentSession&) = delete;
    TorrentSession& operator=(const TorrentSession&) = delete;

    bool is_open() const;

    // Engine alerts written to stderr as they are found.
    void set_print_debug(bool on);

    // Handles what the engine reported since the last call: fast-resume data is stored,
    // errors and events go to the callbacks.
    void update();

    // notify runs on an engine thread whenever the engine's reports go from none waiting to
    // some (after update() took them all, the next report calls it again). It must only
    // signal a thread that then calls update(), never call into the session itself.
    void set_alert_notify(std::function<void()> notify);

    // Whether a download is under way: checking its files, fetching metadata or downloading,
    // and neither paused nor stopped by an error. Between downloads nothing changes without
    // a report from the engine.
    bool busy() const;

    // Starts the download named by key into save_path (the -s folder when empty), or
    // resumes it when its torrent is in the session. The metadata is fetched from the key,
    // which must be an http or https address. False when the key is refused, the metadata
    // cannot be fetched or read, or the engine refuses the torrent; why goes to the error
    // callback, or only to the log without tell_failure (a download nobody waits for).
    bool add(const std::string& key, const std::string& save_path, bool tell_failure = true);

    // Takes the download out of the session. forget_resume drops its fast-resume data;
    // without it the data is stored first, so adding it again later starts where it
    // stopped. The downloaded files are never deleted (delete_files is accepted for the
    // callers' sake only: removing a game's folder is the caller's own step).
    bool del(const std::string& key, bool forget_resume, bool delete_files);

    bool pause(const std::string& key);

    // What keeps the download from going on (TORRENT_TROUBLE_NONE for a key the session does
    // not know). A failed web seed (an error, bad bytes, or a connection that ended without
    // bringing data) is added again after a growing pause; a download that runs for the stall
    // limit without progress is told once through the error callback and goes on trying. A full
    // disk or files that cannot be written are told once too, naming the folder; adding the key
    // again (a resume) tries again.
    int32_t trouble(const std::string& key);

    // Fills status (zeros first). False, with status all zeros, for a key the session
    // does not know.
    bool get_status(const std::string& key, TorrentStatus& status);

    // Stores the fast-resume data of changed downloads (bounded wait), then shuts the
    // engine down. Calls that arrive meanwhile or later answer false or zeros.
    void close();

    // The port the session listens on (0 when closed).
    int listen_port() const;
    // The settings the session runs with. False when closed.
    bool get_settings(libtorrent::settings_pack& out) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace wintorrent
