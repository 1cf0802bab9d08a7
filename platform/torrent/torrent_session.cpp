#include "platform/torrent/torrent_session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/http.h"
#include "core/settings_key.h"
#include "platform/os/atomic_file.h"
#include "platform/os/game_folder.h"
#include "platform/torrent/source_watch.h"

namespace lt = libtorrent;

namespace wintorrent {
namespace {

using Clock = std::chrono::steady_clock;

// Downloads in progress store their fast-resume data this often, so a crash loses
// little; the other saves happen at finish, pause, removal and close.
constexpr auto kPeriodicSave = std::chrono::seconds(60);
constexpr std::size_t kMaxResumeBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxKeyLength = 4096;
constexpr int kMinReconnectSeconds = 2;
// The engine's housekeeping period: its own while downloads are in the session, long while
// none is (an idle program should not wake even once a second: each wake-up of the engine's
// thread costs more than the service's whole idle second otherwise). The engine takes a new
// period only after the tick already scheduled, so a download added to an empty session may
// go up to this long before its first rates and request sizing.
constexpr int kBusyTickMs = 500;
constexpr int kEmptyTickMs = 5000;

// What update() looks at; debug printing adds what explains a stalled download. Connections
// that end and the blocks that arrive tell whether a web seed's connection brought data.
constexpr lt::alert_category_t kAlerts = lt::alert_category::error | lt::alert_category::status |
                                         lt::alert_category::storage | lt::alert_category::connect |
                                         lt::alert_category::block_progress;
constexpr lt::alert_category_t kDebugAlerts = kAlerts | lt::alert_category::tracker |
                                              lt::alert_category::peer |
                                              lt::alert_category::torrent_log;
// Reports the engine keeps between two passes: one per block of a fast download, and none
// may be dropped (a lost block would make its web seed's connection look empty).
constexpr int kAlertQueueSize = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The metadata address comes from a web page: only http and https, no blanks or
// control bytes that could change what the request means.
bool IsMetadataAddress(const std::string& key) {
    if (key.size() > kMaxKeyLength) return false;
    for (unsigned char c : key) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    if (StartsWithNoCase(key, "http://")) return key.size() > 7;
    if (StartsWithNoCase(key, "https://")) return key.size() > 8;
    return false;
}

// Why a download could not start, in the words the user reads in the error box.
std::string CannotStart(const std::string& why) { return "游戏下载无法开始：" + why; }

// Whether the engine, writing the torrent's files below folder, stays inside it: no part of
// a file's path that exists already is a link whose target lies outside the folder. (A
// link planted there, by an archive unpacked into the folder for example, would have the
// engine write the download over a file elsewhere.)
// Where a link leads, followed to its end (also a link to a file that does not exist yet,
// which the engine would create); nullopt for a loop or a link that cannot be read.
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path at) {
    namespace fs = std::filesystem;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path target = fs::read_symlink(at, ec);
        if (ec) return std::nullopt;
        if (target.is_relative()) target = at.parent_path() / target;
        const fs::path name = target.filename();
        at = name.empty() || name == "." || name == ".."
                 ? fs::weakly_canonical(target, ec)
                 : fs::weakly_canonical(target.parent_path(), ec) / name;
        if (ec) return std::nullopt;
    }
    return std::nullopt;
}

bool FilesStayInside(const std::string& folder, const lt::file_storage& files) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto inside = [&root](const fs::path& path) {
        const fs::path rel = path.lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    };
    for (const lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        fs::path at = root;
        for (const fs::path& part : fs::path(files.file_path(i))) {
            at /= part;
            struct stat st {};
            if (::lstat(at.c_str(), &st) != 0) break;  // nothing below a missing part
            if (!S_ISLNK(st.st_mode)) continue;
            const std::optional<fs::path> end = FollowLinks(at);
            if (!end || !inside(*end)) return false;
            at = *end;
        }
    }
    return true;
}

std::string LinkLeavesFolder() { return CannotStart("下载文件夹中有指向文件夹外的链接。"); }

// The metadata of a key; an empty text when there is none, with the reason in *error.
bool FetchMetadata(const std::string& key, std::string& out, std::string* error) {
    char* reply = nullptr;
    long status = 0;
    const uint32_t size = CurlGetWithStatus(key.c_str(), &reply, &status);
    const bool ok = status == 200 && size > 0 && size <= kMaxMetadataBytes && reply;
    if (ok) out.assign(reply, size);
    std::free(reply);
    if (status == 0) {
        *error = CannotStart("无法连接下载服务器。");
    } else if (status != 200) {
        *error = CannotStart("下载服务器上没有这个游戏的种子文件（HTTP " + std::to_string(status) +
                             "）。");
    } else if (!ok) {
        *error = CannotStart("游戏的种子文件已损坏。");
    }
    return ok;
}

std::string Hex(const lt::info_hash_t& hash) {
    static const char digits[] = "0123456789abcdef";
    const lt::sha1_hash best = hash.get_best();
    std::string out;
    for (const char c : best) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

int32_t MapState(lt::torrent_status::state_t state) {
    switch (state) {
        case lt::torrent_status::checking_files:
        case lt::torrent_status::checking_resume_data:
            return TORRENT_STATE_CHECKING;
        case lt::torrent_status::downloading_metadata:
            return TORRENT_STATE_DOWNLOADING_METADATA;
        case lt::torrent_status::downloading:
            return TORRENT_STATE_DOWNLOADING;
        case lt::torrent_status::finished:
        case lt::torrent_status::seeding:
            return TORRENT_STATE_FINISHED;
        default:
            return TORRENT_STATE_UNKNOWN;
    }
}

// Callback work found under the lock and delivered after it is released.
struct Pending {
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::pair<eTorrentEvent, std::string>> events;
};

// Where the web seeds of a torrent are reached: the address of each, by its URL. A connection
// of a web seed is known in the engine's reports only by the address it went to.
using SeedAddresses = std::map<lt::tcp::endpoint, std::string>;

struct Entry {
    lt::torrent_handle handle;
    std::string key;  // the latest key that named it, for event texts
    bool finished_reported = false;
    SourceWatch sources;
    SeedAddresses seeds;
    // Web seed addresses whose connection brought a block since it last ended.
    std::set<lt::tcp::endpoint> seeds_brought;
    // Why the engine stopped the download (a full disk, files that cannot be written), told
    // once until the download is started again.
    int32_t write_trouble = TORRENT_TROUBLE_NONE;
};

// Whether the disk that holds folder has less room than still_needed bytes.
bool DiskFull(const std::string& folder, std::int64_t still_needed) {
    struct statvfs fs {};
    if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return false;
    const auto free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return free_bytes < static_cast<unsigned long long>(std::max<std::int64_t>(still_needed, 1));
}

// The engine's file error in the user's words, naming the folder; sets *trouble.
std::string WriteErrorText(const lt::error_code& error, const std::string& folder,
                           std::int64_t still_needed, int32_t* trouble) {
    const int code =
        error.category() == lt::system_category() || error.category() == lt::generic_category()
            ? error.value()
            : 0;
    // A full disk shows as "no space", or, for files the engine maps, as a bad address.
    if (code == ENOSPC || code == EDQUOT || DiskFull(folder, still_needed)) {
        *trouble = TORRENT_TROUBLE_DISK_FULL;
        return "磁盘空间不足：保存游戏的文件夹“" + folder +
               "”所在的磁盘已满，下载已暂停。请清理磁盘空间后，在下载管理中点击“继续”。";
    }
    *trouble = TORRENT_TROUBLE_WRITE_FAILED;
    std::string why;
    switch (code) {
        case EACCES:
        case EPERM:
            why = "没有写入权限";
            break;
        case EROFS:
            why = "磁盘是只读的";
            break;
        case ENOTDIR:
        case ENOENT:
            why = "文件夹不存在或不是文件夹";
            break;
        default:
            why = "错误代码 " + std::to_string(error.value());
            break;
    }
    return "游戏文件无法写入文件夹“" + folder + "”（" + why +
           "），下载已暂停。请检查该文件夹后，在下载管理中点击“继续”。";
}

std::string SilentText() {
    return "下载服务器长时间没有响应。游戏下载没有暂停，服务器恢复后会自动继续。";
}

// The host and port of an http or https address ("" when it has none).
std::pair<std::string, std::string> HostAndPort(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const bool https = StartsWithNoCase(url, "https://");
    std::string authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    std::string host = authority;
    std::string port = https ? "443" : "80";
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return {};
        host = authority.substr(1, close - 1);
        if (authority.size() > close + 2 && authority[close + 1] == ':') {
            port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        if (colon + 1 < authority.size()) port = authority.substr(colon + 1);
    }
    return {host, port};
}

// The addresses the torrent's web seeds are reached at (the name looked up as the engine does).
SeedAddresses ResolveSeeds(const lt::torrent_info& info) {
    SeedAddresses out;
    for (const lt::web_seed_entry& seed : info.web_seeds()) {
        if (seed.type != lt::web_seed_entry::url_seed) continue;
        const auto [host, port] = HostAndPort(seed.url);
        if (host.empty()) continue;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) continue;
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            lt::tcp::endpoint endpoint;
            if (a->ai_addrlen > endpoint.capacity()) continue;
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            out.emplace(endpoint, seed.url);
        }
        ::freeaddrinfo(found);
    }
    return out;
}

// Whether a connection ended by the server's doing (closed, refused, reset, silent), not the
// engine's own (a pause, a removal, a finished download).
bool EndedByServer(const lt::peer_disconnected_alert& end) {
    if (end.error == boost::asio::error::operation_aborted) return false;
    if (end.op == lt::operation_t::sock_read || end.op == lt::operation_t::connect) return true;
    return end.error == lt::errors::timed_out || end.error == lt::errors::timed_out_inactivity ||
           end.error == lt::errors::timed_out_no_handshake;
}

}  // namespace

struct TorrentSession::Impl {
    TorrentErrorCallback on_error;
    TorrentEventCallback on_event;
    std::string save_dir;
    std::string meta_dir;
    bool web_seeds = false;
    bool local_only = false;
    std::chrono::seconds stall_limit{kStallLimitSeconds};
    std::atomic<bool> closing{false};
    std::atomic<bool> print_debug{false};

    mutable std::mutex mutex;
    std::unique_ptr<lt::session> session;         // null once closed
    std::map<std::string, lt::info_hash_t> keys;  // every key seen -> its torrent
    std::map<lt::info_hash_t, Entry> torrents;
    std::set<lt::info_hash_t> saving;  // fast-resume data asked for, not yet handed over
    Clock::time_point next_save = Clock::now() + kPeriodicSave;
    int tick_ms = kEmptyTickMs;

    std::string ResumePath(const lt::info_hash_t& hash) const {
        return meta_dir + "/" + Hex(hash) + ".fastresume";
    }

    // The entry a key names, when its torrent is still in the session.
    Entry* Find(const std::string& key) {
        auto k = keys.find(key);
        if (k == keys.end()) return nullptr;
        auto t = torrents.find(k->second);
        if (t == torrents.end() || !t->second.handle.is_valid()) return nullptr;
        return &t->second;
    }

    void Forget(const lt::info_hash_t& hash) {
        torrents.erase(hash);
        saving.erase(hash);
        std::erase_if(keys, [&](const auto& k) { return k.second == hash; });
    }

    // Called under the lock whenever torrents come or go.
    void UpdateTick() { SetTick(torrents.empty() ? kEmptyTickMs : kBusyTickMs); }
    void SetTick(int tick) {
        if (tick == tick_ms) return;
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::tick_interval, tick);
        session->apply_settings(std::move(pack));
        tick_ms = tick;
    }

    void RequestSave(Entry& entry) {
        entry.handle.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                      lt::torrent_handle::save_info_dict);
        saving.insert(entry.handle.info_hashes());
    }

    void HandleAlerts(Pending& pending) {
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (print_debug) std::fprintf(stderr, "torrent: %s\n", a->message().c_str());
            if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
                const lt::info_hash_t hash = saved->handle.info_hashes();
                // Data of a download that was removed meanwhile stays unwritten.
                if (saving.erase(hash) && torrents.count(hash)) {
                    const std::vector<char> data = lt::write_resume_data_buf(saved->params);
                    os::WriteFileAtomically(ResumePath(hash),
                                            std::string_view(data.data(), data.size()), 0600);
                }
            } else if (auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
                saving.erase(failed->handle.info_hashes());
            } else if (auto* done = lt::alert_cast<lt::torrent_finished_alert>(a)) {
                auto t = torrents.find(done->handle.info_hashes());
                if (t != torrents.end() && !t->second.finished_reported) {
                    t->second.finished_reported = true;
                    pending.events.emplace_back(TORRENT_EVENT_FINISHED, t->second.key);
                    RequestSave(t->second);
                }
            } else if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
                WriteFailed(e->handle, e->error, e->message(), pending);
            } else if (auto* f = lt::alert_cast<lt::file_error_alert>(a)) {
                WriteFailed(f->handle, f->error, f->message(), pending);
            } else if (auto* b = lt::alert_cast<lt::block_finished_alert>(a)) {
                auto t = torrents.find(b->handle.info_hashes());
                if (t != torrents.end() && t->second.seeds.count(b->endpoint)) {
                    t->second.seeds_brought.insert(b->endpoint);
                }
            } else if (auto* end = lt::alert_cast<lt::peer_disconnected_alert>(a)) {
                SeedConnectionEnded(*end);
            } else if (auto* u = lt::alert_cast<lt::url_seed_alert>(a)) {
                // The engine drops a web seed that failed; it comes back after its pause.
                auto t = torrents.find(u->handle.info_hashes());
                if (t != torrents.end())
                    t->second.sources.SeedFailed(u->server_url(), Clock::now());
            } else if (auto* l = lt::alert_cast<lt::listen_failed_alert>(a)) {
                pending.errors.emplace_back(l->error.value(), l->message());
            }
        }
    }

    // A web seed's connection that ended without bringing a block is a failed try: the engine
    // would connect again at once (a server that answers with headers and then closes, or
    // accepts and closes, is asked a hundred times a second), so the seed is taken out and comes
    // back after its pause.
    void SeedConnectionEnded(const lt::peer_disconnected_alert& end) {
        auto t = torrents.find(end.handle.info_hashes());
        if (t == torrents.end() || !t->second.handle.is_valid()) return;
        Entry& entry = t->second;
        const auto seed = entry.seeds.find(end.endpoint);
        if (seed == entry.seeds.end()) return;
        const bool brought = entry.seeds_brought.erase(end.endpoint) > 0;
        if (brought || !EndedByServer(end) || entry.sources.SeedWaiting(seed->second)) return;
        entry.sources.SeedFailed(seed->second, Clock::now());
        entry.handle.remove_url_seed(seed->second);
    }

    // An engine error of a download's files: told once, in the user's words, until the
    // download is started again. Errors of no download in the session keep the engine's text.
    void WriteFailed(const lt::torrent_handle& handle, const lt::error_code& error,
                     const std::string& engine_text, Pending& pending) {
        auto t = torrents.find(handle.info_hashes());
        if (t == torrents.end()) {
            pending.errors.emplace_back(error.value(), engine_text);
            return;
        }
        Entry& entry = t->second;
        if (entry.write_trouble != TORRENT_TROUBLE_NONE) return;
        const lt::torrent_status s = handle.status(lt::torrent_handle::query_save_path);
        if (print_debug) std::fprintf(stderr, "torrent: %s\n", engine_text.c_str());
        pending.errors.emplace_back(
            error.value(), WriteErrorText(error, s.save_path, s.total_wanted - s.total_wanted_done,
                                          &entry.write_trouble));
    }

    // Web seeds whose pause is over come back; a download running without progress for the
    // stall limit is told once and goes on trying (its seeds keep coming back by themselves).
    void WatchSources(Pending& pending) {
        const auto now = Clock::now();
        for (auto& [hash, entry] : torrents) {
            if (!entry.handle.is_valid()) continue;
            const lt::torrent_status s = entry.handle.status({});
            // A download the engine stopped writing (upload mode after a failed write) is not
            // waiting for a server.
            const bool running = !(s.flags & lt::torrent_flags::paused) && !s.errc &&
                                 !(s.flags & lt::torrent_flags::upload_mode) &&
                                 entry.write_trouble == TORRENT_TROUBLE_NONE &&
                                 MapState(s.state) == TORRENT_STATE_DOWNLOADING;
            entry.sources.Progress(s.total_wanted_done, running, now);
            for (const std::string& url : entry.sources.SeedsDue(now)) {
                // Taken out first: a seed the engine still holds (waiting for its own retry, or
                // banned for bad data) comes back as new.
                entry.handle.remove_url_seed(url);
                entry.handle.add_url_seed(url);
            }
            if (entry.sources.StalledNow(now, stall_limit)) {
                pending.errors.emplace_back(0, SilentText());
            }
        }
    }

    // A download the user starts again (a resume) tries its sources and its files afresh: a
    // failed write left the engine only uploading it (for minutes), and it writes again now.
    static void StartAgain(Entry& entry) {
        if (entry.handle.is_valid()) entry.handle.unset_flags(lt::torrent_flags::upload_mode);
        entry.sources.Restart(Clock::now());
        entry.seeds_brought.clear();
        entry.write_trouble = TORRENT_TROUBLE_NONE;
    }

    // Pumps alerts until the fast-resume data asked for has arrived or the wait is over.
    void WaitForSaves(Pending& pending, const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kResumeDataWaitMs);
        HandleAlerts(pending);
        while (!done()) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            session->wait_for_alert(
                std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
            HandleAlerts(pending);
        }
    }

    void Deliver(Pending& pending) {
        if (closing) return;
        if (on_error) {
            for (auto& [code, text] : pending.errors) on_error(code, text);
        }
        if (on_event) {
            for (auto& [event, text] : pending.events) on_event(event, text);
        }
    }
};

TorrentSession::TorrentSession(const std::vector<std::string>& args, TorrentErrorCallback on_error,
                               TorrentEventCallback on_event, int port)
    : impl_(std::make_shared<Impl>()) {
    // The engine makes files 0666 and folders 0777 less the umask: whatever the user's umask,
    // nothing it writes may be open to the group's or others' writes. Narrowed for a moment
    // (never widened) so a file another thread makes meanwhile is not opened up.
    const mode_t mask = ::umask(S_IRWXG | S_IRWXO);
    ::umask(mask | S_IWGRP | S_IWOTH);
    Impl& d = *impl_;
    d.on_error = std::move(on_error);
    d.on_event = std::move(on_event);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-s" && i + 1 < args.size()) {
            d.save_dir = args[++i];
        } else if (args[i] == "-m" && i + 1 < args.size()) {
            d.meta_dir = args[++i];
        } else if (args[i] == "-H") {
            d.web_seeds = true;
        } else if (args[i] == "-X") {
            d.local_only = true;
        } else if (args[i] == "-w" && i + 1 < args.size()) {
            d.stall_limit = std::chrono::seconds(std::max(1, std::atoi(args[++i].c_str())));
        }
    }
    while (d.meta_dir.size() > 1 && d.meta_dir.back() == '/') d.meta_dir.pop_back();
    if (d.meta_dir.empty() || !os::MakeDirectories(d.meta_dir, 0700)) return;

    std::string listen = GetSettingValue(kTorrentListenSetting);
    if (listen.empty()) listen = "0.0.0.0:" + std::to_string(port);

    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, listen);
    pack.set_int(lt::settings_pack::alert_mask, kAlerts);
    pack.set_int(lt::settings_pack::alert_queue_size, kAlertQueueSize);
    // Shut-down must not wait long for trackers that do not answer.
    pack.set_int(lt::settings_pack::stop_tracker_timeout, kStopTrackerTimeoutSeconds);
    // A paused download that is resumed gets its peers back at once, not after the
    // default minute; the portal's seeder is often its only peer.
    pack.set_int(lt::settings_pack::min_reconnect_time, kMinReconnectSeconds);
    pack.set_int(lt::settings_pack::tick_interval, kEmptyTickMs);
    // Every uTP peer arrives through one UDP socket, and the system's default buffer (about
    // 200 KB) holds only milliseconds of a fast download: whenever the engine's network thread
    // waits for a CPU (a game or a build running beside it), packets are dropped, and uTP
    // answers each loss by shrinking its window and, after a time-out, by stopping for half a
    // second or more. Downloads from a fast seeder then crawl along in bursts.
    pack.set_int(lt::settings_pack::recv_socket_buffer_size, kSocketReceiveBufferBytes);
    if (d.local_only) {
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    }
    try {
        d.session = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
    } catch (const std::exception&) {
        d.session.reset();
    }
}

TorrentSession::~TorrentSession() { close(); }

bool TorrentSession::is_open() const {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.session != nullptr;
}

void TorrentSession::set_print_debug(bool on) {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    d.print_debug = on;
    if (d.closing) return;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return;
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_mask, on ? kDebugAlerts : kAlerts);
    try {
        d.session->apply_settings(std::move(pack));
    } catch (const std::exception&) {
    }
}

void TorrentSession::update() {
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return;
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.session) return;
        try {
            d.HandleAlerts(pending);
            d.WatchSources(pending);
            if (Clock::now() >= d.next_save) {
                d.next_save = Clock::now() + kPeriodicSave;
                for (auto& [hash, entry] : d.torrents) {
                    if (entry.handle.need_save_resume_data()) d.RequestSave(entry);
                }
            }
        } catch (const std::exception&) {
        }
    }
    d.Deliver(pending);
}

void TorrentSession::set_alert_notify(std::function<void()> notify) {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return;
    try {
        d.session->set_alert_notify(std::move(notify));
    } catch (const std::exception&) {
    }
}

bool TorrentSession::busy() const {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return false;
    try {
        for (const auto& [hash, entry] : d.torrents) {
            if (!entry.handle.is_valid()) continue;
            const lt::torrent_status s = entry.handle.status({});
            const int32_t state = MapState(s.state);
            if (!(s.flags & lt::torrent_flags::paused) && !s.errc &&
                !(s.flags & lt::torrent_flags::upload_mode) &&
                (state == TORRENT_STATE_CHECKING || state == TORRENT_STATE_DOWNLOADING ||
                 state == TORRENT_STATE_DOWNLOADING_METADATA)) {
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

bool TorrentSession::add(const std::string& key, const std::string& save_path, bool tell_failure) {
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing || !IsMetadataAddress(key)) return false;
    const std::string folder = save_path.empty() ? d.save_dir : save_path;
    if (folder.empty()) return false;
    Pending pending;
    bool ok = false;
    bool refused = false;
    const auto fail = [&](const std::string& why) {
        if (tell_failure) {
            pending.errors.emplace_back(0, why);
            d.Deliver(pending);
        } else {
            std::fprintf(stderr, "torrent: %s: %s\n", key.c_str(), why.c_str());
        }
        return false;
    };
    // A download's own folder is made here (when missing) and written only while another
    // account can neither have planted it (nor a link in its place) nor reach into it.
    if (!save_path.empty()) {
        os::GameFolder game;
        const os::FolderCheck check = game.Open(save_path, true);
        if (!check.ok()) return fail(CannotStart(os::FolderCheckText(check)));
    }

    // A key already known resumes without asking the portal again.
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.session) return false;
        if (Entry* entry = d.Find(key)) {
            try {
                // What came below the folder since the torrent was added is looked at again
                // before the engine writes on.
                const auto known = entry->handle.torrent_file();
                const std::string saved =
                    entry->handle.status(lt::torrent_handle::query_save_path).save_path;
                if (known && !FilesStayInside(saved, known->files())) {
                    entry->handle.pause();
                    refused = true;
                } else {
                    // A download stopped by an error (a full disk) tries again.
                    entry->handle.clear_error();
                    entry->handle.resume();
                    Impl::StartAgain(*entry);
                    pending.events.emplace_back(TORRENT_EVENT_RESUMED, key);
                    ok = true;
                }
            } catch (const std::exception&) {
            }
        }
    }
    if (refused) return fail(LinkLeavesFolder());
    if (ok) {
        d.Deliver(pending);
        return true;
    }

    // The portal may be slow: the metadata is fetched without holding the lock.
    std::string metadata;
    std::string error;
    std::shared_ptr<lt::torrent_info> info;
    if (FetchMetadata(key, metadata, &error)) {
        try {
            lt::load_torrent_limits limits;
            limits.max_buffer_size = static_cast<int>(kMaxMetadataBytes);
            info = std::make_shared<lt::torrent_info>(
                lt::span<char const>(metadata.data(), static_cast<std::ptrdiff_t>(metadata.size())),
                limits, lt::from_span);
        } catch (const std::exception&) {
            error = CannotStart("游戏的种子文件已损坏。");
        }
    }
    if (info && !FilesStayInside(folder, info->files())) {
        info.reset();
        error = LinkLeavesFolder();
    }
    // The user asked for this download and waits for it: say why nothing comes.
    if (!info) return fail(error);
    const lt::info_hash_t hash = info->info_hashes();
    // Looked up without the lock, like the metadata.
    SeedAddresses seeds = d.web_seeds ? ResolveSeeds(*info) : SeedAddresses{};

    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.closing || !d.session) return false;
        try {
            auto existing = d.torrents.find(hash);
            if (existing != d.torrents.end() && existing->second.handle.is_valid()) {
                // Another key (an earlier login) named the same torrent: a resume.
                existing->second.handle.clear_error();
                existing->second.handle.resume();
                Impl::StartAgain(existing->second);
                existing->second.key = key;
                d.keys[key] = hash;
                pending.events.emplace_back(TORRENT_EVENT_RESUMED, key);
                ok = true;
            } else {
                lt::add_torrent_params params;
                std::string resume;
                if (os::ReadWholeFile(d.ResumePath(hash), kMaxResumeBytes, &resume) ==
                    os::ReadFileResult::kOk) {
                    lt::error_code ec;
                    lt::add_torrent_params stored = lt::read_resume_data(
                        lt::span<char const>(resume.data(),
                                             static_cast<std::ptrdiff_t>(resume.size())),
                        ec);
                    if (!ec && stored.info_hashes == hash) params = std::move(stored);
                }
                if (!d.web_seeds) {
                    info->clear_web_seeds();
                    params.url_seeds.clear();
                    params.http_seeds.clear();
                }
                params.ti = info;
                params.save_path = folder;
                // Every download runs at once and only the caller pauses it.
                params.flags &=
                    ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                      lt::torrent_flags::stop_when_ready | lt::torrent_flags::upload_mode);
                // The download's first moments already run at the busy period.
                d.SetTick(kBusyTickMs);
                lt::error_code ec;
                lt::torrent_handle handle = d.session->add_torrent(std::move(params), ec);
                if (!ec && handle.is_valid()) {
                    Entry& entry = d.torrents[hash];
                    entry.handle = handle;
                    entry.key = key;
                    entry.finished_reported = false;
                    entry.seeds = std::move(seeds);
                    Impl::StartAgain(entry);
                    d.keys[key] = hash;
                    pending.events.emplace_back(TORRENT_EVENT_ADDED, key);
                    ok = true;
                }
                d.UpdateTick();
            }
        } catch (const std::exception&) {
            ok = false;
        }
    }
    d.Deliver(pending);
    return ok;
}

bool TorrentSession::del(const std::string& key, bool forget_resume, bool /*delete_files*/) {
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    Pending pending;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.session) return false;
        Entry* entry = d.Find(key);
        if (!entry) return false;
        try {
            const lt::info_hash_t hash = entry->handle.info_hashes();
            const lt::torrent_handle handle = entry->handle;
            if (forget_resume) {
                d.saving.erase(hash);
            } else {
                d.RequestSave(*entry);
                d.WaitForSaves(pending, [&] { return !d.saving.count(hash); });
            }
            pending.events.emplace_back(TORRENT_EVENT_REMOVED, key);
            d.Forget(hash);
            // Payload files stay whatever the caller asked.
            d.session->remove_torrent(handle);
            d.UpdateTick();
            if (forget_resume) ::unlink(d.ResumePath(hash).c_str());
            ok = true;
        } catch (const std::exception&) {
        }
    }
    d.Deliver(pending);
    return ok;
}

bool TorrentSession::pause(const std::string& key) {
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    Pending pending;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.session) return false;
        Entry* entry = d.Find(key);
        if (!entry) return false;
        try {
            entry->handle.unset_flags(lt::torrent_flags::auto_managed);
            entry->handle.pause();
            d.RequestSave(*entry);
            pending.events.emplace_back(TORRENT_EVENT_PAUSED, key);
            ok = true;
        } catch (const std::exception&) {
        }
    }
    d.Deliver(pending);
    return ok;
}

bool TorrentSession::get_status(const std::string& key, TorrentStatus& status) {
    status = TorrentStatus{};
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return false;
    Entry* entry = d.Find(key);
    if (!entry) return false;
    try {
        const lt::torrent_status s = entry->handle.status({});
        status.state = MapState(s.state);
        // A download the engine stopped for an error, or stopped writing after a failed write,
        // waits for the user like a paused one.
        status.paused = static_cast<bool>(s.flags & lt::torrent_flags::paused) || s.errc ||
                        (s.flags & lt::torrent_flags::upload_mode);
        status.progress = s.progress;
        status.downloaded = s.total_wanted_done;
        status.download_rate = s.download_payload_rate;
        status.total = s.total_wanted;
        return true;
    } catch (const std::exception&) {
        status = TorrentStatus{};
        return false;
    }
}

int32_t TorrentSession::trouble(const std::string& key) {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return TORRENT_TROUBLE_NONE;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return TORRENT_TROUBLE_NONE;
    Entry* entry = d.Find(key);
    if (!entry) return TORRENT_TROUBLE_NONE;
    if (entry->write_trouble != TORRENT_TROUBLE_NONE) return entry->write_trouble;
    if (entry->sources.stalled()) return TORRENT_TROUBLE_SERVER_SILENT;
    if (entry->sources.waiting()) return TORRENT_TROUBLE_WAITING_FOR_SERVER;
    return TORRENT_TROUBLE_NONE;
}

void TorrentSession::close() {
    // A call still running when the session object goes away keeps what it uses.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing.exchange(true)) return;
    std::unique_ptr<lt::session> session;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.session) return;
        Pending ignored;
        try {
            for (auto& [hash, entry] : d.torrents) {
                if (entry.handle.is_valid() && entry.handle.need_save_resume_data()) {
                    d.RequestSave(entry);
                }
            }
            d.WaitForSaves(ignored, [&] { return d.saving.empty(); });
        } catch (const std::exception&) {
        }
        // The notify's owner may be gone once the session is closed.
        try {
            d.session->set_alert_notify({});
        } catch (const std::exception&) {
        }
        session = std::move(d.session);
        d.torrents.clear();
        d.keys.clear();
        d.saving.clear();
    }
    // The engine's own shut-down (tracker stops, bounded by the time-out above) runs
    // without the lock, so calls arriving meanwhile fail at once.
    try {
        session.reset();
    } catch (const std::exception&) {
    }
}

int TorrentSession::listen_port() const {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return 0;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return 0;
    try {
        return d.session->listen_port();
    } catch (const std::exception&) {
        return 0;
    }
}

bool TorrentSession::get_settings(lt::settings_pack& out) const {
    const std::shared_ptr<Impl> keep = impl_;
    Impl& d = *keep;
    if (d.closing) return false;
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.session) return false;
    try {
        out = d.session->get_settings();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace wintorrent
