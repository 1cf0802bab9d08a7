/*
 * Carries out the client's commands in the background service: games, downloads, settings,
 * messages, sign-in and version. ServiceQueueCallback copies each frame into a bounded queue, and
 * one thread, started by the first frame, takes them out in order and hands them to the handler
 * table. A slow handler therefore delays later commands, while the reader waits only once the
 * queue is full. The handlers share the session in ServiceContext and send their answers to the
 * client's queue. StopServiceCommands drops what still waits and gives the running command a
 * limited time to finish.
 */
#include "service/service_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/autostart.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "platform/image/cx_image.h"
#include "platform/os/path_component.h"
#include "platform/os/shell_open.h"
#include "service/db/user_data.h"
#include "service/im_module.h"
#include "service/portal_api.h"
#include "service/portal_login.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"
#include "service/torrent_service.h"

namespace fs = std::filesystem;

namespace {

// Atomic because the setter may run on another thread than the wait. A wait reads its poll time
// and limit once, at its start, so a change applies to the next one.
std::atomic<int> g_wait_poll_ms{100};
std::atomic<int> g_wait_limit_ms{0};  // 0: until the client has gone

bool QueryFromModule(int kind, std::vector<MessageItem>& list) {
    return ImModule::Instance().QueryMessagesOfKind(kind, list);
}
bool RemoveFromModule(int kind, const std::string& time, const std::string& title) {
    return ImModule::Instance().RemoveMessage(kind, time, title);
}
// Neither pointer is ever null: SetMessageSource puts the module's function back for a null
// argument. The handlers therefore call the loaded pointer without a check.
std::atomic<MessageQuery> g_query{&QueryFromModule};
std::atomic<MessageRemove> g_remove{&RemoveFromModule};

// Waits, polling, until the client's mutex is gone; calls `each` before every poll.
template <class Each>
void WaitForClientEnd(int poll_ms, Each each) {
    // The limit is tested only between sleeps, so a wait may overrun it by up to one poll. With a
    // limit of 250 and a poll of 100, `each` runs at about 0, 100 and 200 ms, and the wait gives
    // up at about 300. The steady clock keeps changes of the system time out of this.
    const int limit = g_wait_limit_ms.load();
    const auto start = std::chrono::steady_clock::now();
    while (IsClientRunning()) {
        if (limit > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limit))
            return;
        each();
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

void SendNeedLogin() {
    SendCommand(CodeShutdown, kWordNeedLogin, sizeof(kWordNeedLogin), kBrowserQueueName);
}

// Sends nothing when the load fails or the list is empty, so the client cannot count on an answer.
void SendGameList() {
    std::vector<GameRecord> records;
    uint32_t count = 0;
    if (LoadGames(ServiceContext::Instance().user_name(), records, count) != kDbOk || count == 0)
        return;
    SendGameRecordList(CodeGameList, records.data(), count);
}

void SendDownloadList() {
    std::vector<GameRecord> records;
    uint32_t count = 0;
    if (LoadDownloads(ServiceContext::Instance().user_name(), records, count) != kDbOk ||
        count == 0)
        return;
    SendGameRecordList(CodeDownloadList, records.data(), count);
}

// The whole field is zeroed first, so no old bytes travel with the record, and the N - 1 bound
// keeps the last byte NUL whatever max says. With N = 100 and max = 99, a text of 150 bytes keeps
// its first 99.
template <std::size_t N>
void CopyCut(char (&field)[N], const std::string& text, std::size_t max) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min({text.size(), max, N - 1}));
}

}  // namespace

// Adding, pausing, resuming, deleting and asking for status must all take the key from here, since
// it depends on both the address and the current session id.
std::string DownloadKey(const GameRecord& record) {
    return TorrentKey(RecordText(record.http_url), ServiceContext::Instance().sid());
}

// Strictly less, so that the key and its NUL fit into the record's field.
bool IsGameKey(const std::string& key) {
    return key.size() < sizeof(GameRecord{}.gd_uuid) && os::IsPlainPathComponent(key);
}

bool IsAcceptableDownload(const GameRecord& record) {
    return os::IsPlainPathComponent(RecordText(record.gd_uuid)) &&
           os::IsWebUrl(RecordText(record.http_url));
}

// Returns the folder that may be deleted for this key, or an empty string when any check fails;
// callers must take empty as "delete nothing". The text of the path is checked first, then the
// disk: "/d/games/g1" passes for the key "g1" only if it is a real folder and "/d/games" is the
// chosen download folder or the file cache.
std::string DeletableDownloadFolder(const std::string& key, const std::string& stored_folder) {
    if (!os::IsPlainPathComponent(key) || stored_folder.empty()) return {};
    fs::path folder(stored_folder);
    if (!folder.is_absolute()) return {};
    folder = folder.lexically_normal();
    // A normalized "/d/games/g1/" has an empty file name; its parent path is "/d/games/g1", which
    // can be compared with the key.
    if (!folder.has_filename()) folder = folder.parent_path();
    if (folder.filename() != key) return {};
    // Only a real folder (not a link to one elsewhere) is removed.
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) return {};
    // Its parent, links and ".." resolved, must be a download folder: a row may name any
    // folder, and a folder named like the key may lie anywhere.
    const fs::path parent = fs::canonical(folder.parent_path(), ec);
    if (ec) return {};
    const std::vector<std::string> download_folders = {
        ServiceContext::Instance().settings().download_path, GetFileCacheDir()};
    for (const std::string& download_folder : download_folders) {
        if (download_folder.empty()) continue;
        // A download folder that cannot be resolved is passed over. Each successful call clears
        // ec, so one failure does not spoil the next candidate. The result is built from the
        // resolved parent, not from the stored text.
        const fs::path real = fs::canonical(download_folder, ec);
        if (!ec && real == parent) return (parent / key).string();
    }
    return {};
}

void RemoveUnstartedDownloadFolder(const GameRecord& record) {
    const std::string key = RecordText(record.gd_uuid);
    GameRecord stored{};
    // A download that exists keeps its folder; a new one that never started leaves none.
    if (!os::IsPlainPathComponent(key) ||
        LoadDownload(ServiceContext::Instance().user_name(), key, stored) == kDbOk) {
        return;
    }
    // No row was found, so the folder can only come from the record itself; it passes the same
    // checks as a stored one.
    const std::string folder = DeletableDownloadFolder(key, RecordText(record.download_path));
    // Only our own folder, and only while empty: a folder another account made where the game's
    // folder belongs is theirs to keep.
    struct stat st {};
    // rmdir refuses a folder that still holds something, which is what keeps a non-empty one. Its
    // result does not matter here.
    if (!folder.empty() && ::lstat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid())
        ::rmdir(folder.c_str());
}

int UpdateUserSettings(const SettingsRecord& record) {
    auto& context = ServiceContext::Instance();
    // Set inside the update and acted on after it, so the system's autostart entry is touched only
    // on a real change and outside the settings callback.
    bool switch_autostart = false;
    const std::string path = RecordText(record.download_path);
    context.UpdateSettings([&](ServiceSettings& settings) {
        settings.auto_login = record.auto_login;
        settings.pcconfig_upload = record.pcconfig_upload;
        if (record.auto_run != settings.auto_run) {
            settings.auto_run = record.auto_run;
            switch_autostart = true;
        }
        // An empty path means "keep the present folder", not "clear it".
        if (!path.empty() && path != settings.download_path) settings.download_path = path;
    });
    if (switch_autostart) SetAutoStart(record.auto_run >= 1);
    return SaveUserSettings(context.user_name(), context.settings());
}

int ResetSession() {
    auto& context = ServiceContext::Instance();
    {
        // The torrents go first, while the context still names their user and session. The lock
        // ends with this block: the wait below can last as long as the client runs and must not
        // hold it.
        std::lock_guard<std::mutex> guard(context.lock);
        RemoveUserTorrents();
        context.set_sid({});
        context.set_user_name({});
        context.set_ssid({});
        context.level = 0;
        context.experience = 0;
        context.next_level_experience = 0;
    }
    // Kept as designed: the reader waits until the client has gone.
    const int poll = std::max(1, std::min(1000, g_wait_poll_ms.load() * 10));
    WaitForClientEnd(poll, [] { SendNeedLogin(); });
    return 1;
}

bool SendVersionInfo(const std::string& text) {
    // The buffer is zeroed and at most 99 bytes are copied, so it always ends in a NUL, which is
    // sent too: "1.2.3" makes 6 bytes, and an empty text makes 1.
    char buffer[100] = {};
    std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), 99));
    return SendCommand(CodeVersion, buffer, static_cast<uint32_t>(std::strlen(buffer) + 1),
                       kBrowserQueueName);
}

void BuildMessageRecord(std::uint32_t id, MessageRecord& record, const MessageItem& item) {
    record.id = id;
    // The number is kept as it came, even where the type text falls back to "news", because
    // OnDeleteMessage hands it back to the message source.
    record.type_code = static_cast<uint32_t>(item.kind);
    const char* type = item.kind == 2 ? "recommend" : item.kind == 3 ? "activity" : "news";
    CopyCut(record.type, type, 99);
    CopyCut(record.From, item.From, 99);
    CopyCut(record.Time, item.Time, 99);
    CopyCut(record.Title, item.Title, 99);
    CopyCut(record.Content, item.Content, 2047);
    std::string url = item.URL;
    if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("client://", 0) != 0)
        url = "http://" + url;
    CopyCut(record.URL, url, 1023);
}

// Returns the next free id, so that calls can be chained: three items from first_id 0 get 0, 1 and
// 2, and the result is 3. The list is extended in a local variable and put back into the context
// once, at the end.
std::uint32_t AppendMessageRecord(std::uint32_t first_id, const std::vector<MessageItem>& items) {
    auto& context = ServiceContext::Instance();
    auto messages = context.messages();
    for (const auto& item : items) {
        MessageRecord record{};
        BuildMessageRecord(first_id++, record, item);
        messages.push_back(record);
    }
    context.set_messages(std::move(messages));
    return first_id;
}

void SetMessageSource(MessageQuery query, MessageRemove remove) {
    g_query = query ? query : &QueryFromModule;
    g_remove = remove ? remove : &RemoveFromModule;
}

// A poll time of zero or less restores the default of 100 ms; a limit of zero or less means
// waiting without one.
void SetClientWaitForTesting(int poll_ms, int limit_ms) {
    g_wait_poll_ms = poll_ms > 0 ? poll_ms : 100;
    g_wait_limit_ms = limit_ms;
}

namespace Service_Qel {

namespace {
using D = ServiceCommandDispatch;
constexpr Command::CommandTableRow Row(CommandId id,
                                       void (D::*handler)(const char*, uint32_t, bool*)) {
    return {id, Command::kCommandRowHandler, Command::AsCommandHandler(handler)};
}
// In the order of the service's id list.
const Command::CommandTableRow kServiceCommandTable[] = {
    Row(CmdLaunchGame, &D::OnLaunchGame),
    Row(CmdInstallGame, &D::OnInstallGame),
    Row(CmdOpenGameFolder, &D::OnOpenGameFolder),
    Row(CmdIgnored7, &D::OnIgnored),
    Row(CmdSetGameExtra, &D::OnSetGameExtra),
    Row(CmdDeviceLogin, &D::OnDeviceLogin),
    Row(CmdLogout, &D::OnLogout),
    Row(CmdOpen, &D::OnOpen),
    Row(CmdFetchAvatar, &D::OnConvertImage),
    Row(CmdShutdown, &D::OnGameExited),
    Row(CmdIgnored10, &D::OnIgnored),
    Row(CmdIgnored13, &D::OnIgnored),
    Row(CmdSetOnlineSeconds, &D::OnSetOnlineSeconds),
    Row(CmdReportStatText, &D::OnReportStatText),
    Row(CmdBrowseGameList, &D::OnListGames),
    Row(CmdBrowseDownloadList, &D::OnListDownloads),
    Row(CmdDownloadStatus, &D::OnDownloadProgress),
    Row(CmdSaveGame, &D::OnSaveGame),
    Row(CmdAddDownload, &D::OnAddDownload),
    Row(CmdPauseDownload, &D::OnPauseDownload),
    Row(CmdResumeDownload, &D::OnResumeDownload),
    Row(CmdDeleteDownload, &D::OnDeleteDownload),
    Row(CmdReportStat, &D::OnReportStat),
    Row(CmdUpdateSettings, &D::OnUpdateSettings),
    Row(CmdGetSettings, &D::OnGetSettings),
    Row(CmdStartUpgrade, &D::OnStartUpdater),
    Row(CmdCheckVersion, &D::OnCheckVersion),
    Row(CmdQuit, &D::OnQuit),
    Row(CmdForwardOptions, &D::OnGetSessionId),
    Row(CmdDeleteMessage, &D::OnDeleteMessage),
    Row(CmdGetMessages, &D::OnListMessages),
    Row(CmdShowLogin, &D::OnShowLogin),
    Row(CmdUpdateGame, &D::OnUpdateGame),
    Row(CmdGetLevel, &D::OnGetLevelInfo),
    {1, Command::kCommandRowEnd, nullptr},
};
// One row for each id plus the end row: an id added without its row stops the build. Only the
// number is checked, not the order or the pairing.
static_assert(std::size(kServiceCommandTable) == std::size(kServiceCommandIds) + 1);
}  // namespace

const Command::CommandTableRow* ServiceCommandDispatch::GetCommandTable() {
    return kServiceCommandTable;
}

// Tells the dispatcher that the command was not handled.
void ServiceCommandDispatch::OnIgnored(const char*, uint32_t, bool* handled) { *handled = false; }

void ServiceCommandDispatch::OnSetGameExtra(const char* data, uint32_t length, bool*) {
    ServiceContext::Instance().set_game_extra(PayloadText(data, length));
}

// Fetches the avatar, writes it to the logo path and turns a JPEG into a PNG in place. The old
// picture is deleted only once new data has arrived, so a failed download leaves it there. Data
// that does not load as a JPEG stays as it was received. The ready word is sent in every case, so
// the client gets its answer even when nothing changed.
void ServiceCommandDispatch::OnConvertImage(const char* data, uint32_t length, bool*) {
    const std::string address = PayloadText(data, length);
    // The avatar comes only from a web address.
    if (os::IsWebUrl(address)) {
        char* reply = nullptr;
        const uint32_t size = CurlGet(address.c_str(), &reply);
        // Frees the reply on every way out of this block, also when it is empty.
        std::unique_ptr<char, decltype(&std::free)> owned(reply, &std::free);
        if (reply && size > 0) {
            const std::string path = GetLogoPath();
            DeleteFileIfExists(path);
            if (WriteBufferToFile(path, reply, static_cast<int>(size)) > 0) {
                CxImage image;
                if (image.Load(path, kCxImageJpg)) image.Save(path, kCxImagePng);
            }
        }
    }
    SendCommand(CodeAvatarReady, kWordAvatarReady, sizeof(kWordAvatarReady), kBrowserQueueName);
}

void ServiceCommandDispatch::OnReportStat(const char* data, uint32_t length, bool*) {
    if (length <= 100) return;
    ReportGameStat(PayloadText(data + 100, length - 100));
}

void ServiceCommandDispatch::OnSetOnlineSeconds(const char* data, uint32_t length, bool*) {
    // The number lies at bytes 100 to 103, so 104 is the shortest usable payload. It is copied out
    // with memcpy because a frame's bytes need not be aligned for a uint32_t.
    if (!data || length < 104) return;
    uint32_t seconds = 0;
    std::memcpy(&seconds, data + 100, sizeof(seconds));
    ServiceContext::Instance().set_online_seconds(seconds);
}

void ServiceCommandDispatch::OnReportStatText(const char* data, uint32_t length, bool*) {
    if (length <= 104) return;
    ReportGameStatText(PayloadText(data + 104, length - 104));
}

void ServiceCommandDispatch::OnSaveGame(const char* data, uint32_t length, bool* handled) {
    GameRecord record{};
    if (!PayloadRecord(data, length, &record)) {
        *handled = false;
        return;
    }
    *handled = SaveGame(ServiceContext::Instance().user_name(), record) == kDbOk;
    // Sent whether or not the save worked, so the client goes by what is stored.
    SendGameList();
}

// Starts a download unless the list already has it. handled becomes true only when the engine took
// the torrent and the row was written; a repeated request leaves it false. Each outcome ends with
// sending the list again.
void ServiceCommandDispatch::OnAddDownload(const char* data, uint32_t length, bool* handled) {
    *handled = false;
    GameRecord record{};
    // Filled by the lookup in the condition below and used again after it: a row with is_delete
    // set fails that condition but remains here, so the new download can remove it first.
    GameRecord stored{};
    const std::string user = ServiceContext::Instance().user_name();
    if (PayloadRecord(data, length, &record) && IsAcceptableDownload(record) &&
        LoadDownload(user, RecordText(record.gd_uuid), stored) == kDbOk && stored.is_delete == 0) {
        // Already a download (a second click before the list came back): it stays one.
    } else if (IsAcceptableDownload(record)) {
        ReportDownloadStart(RecordText(record.gd_uuid));
        // The torrent engine makes the game's folder, or refuses it and tells the user why.
        if (AddTorrent(DownloadKey(record), RecordText(record.download_path)) == 1) {
            // A download deleted from the list earlier gives way to the new one.
            if (stored.is_delete != 0) DeleteDownloadRow(user, stored, true);
            *handled = AddDownloadRow(user, record) == kDbOk;
        } else {
            RemoveUnstartedDownloadFolder(record);
        }
    }
    SendDownloadList();
}

void ServiceCommandDispatch::OnDeleteDownload(const char* data, uint32_t length, bool*) {
    GameRecord record{};
    if (!PayloadRecord(data, length, &record)) return;
    // The torrent is ended before any file goes, so that the engine is not working in a folder
    // that is being deleted.
    DeleteTorrent(DownloadKey(record));
    const std::string user = ServiceContext::Instance().user_name();
    // An unfinished download, or one with purge set, loses its files as well. With is_completed =
    // 1 and purge = 0 the files stay and only the row is dealt with.
    if (record.is_completed == 0 || record.purge != 0) {
        const std::string key = RecordText(record.gd_uuid);
        std::string folder;
        // The folder comes from the stored row, not from the client's record, and must be worked
        // out before the row is deleted, since the row is its only source.
        GameRecord stored{};
        if (os::IsPlainPathComponent(key) && LoadDownload(user, key, stored) == kDbOk)
            folder = DeletableDownloadFolder(key, RecordText(stored.download_path));
        DeleteDownloadRow(user, record, true);
        if (!folder.empty()) DeleteDirectoryTree(folder, true, true);
    } else {
        DeleteDownloadRow(user, record, false);
    }
}

void ServiceCommandDispatch::OnPauseDownload(const char* data, uint32_t length, bool*) {
    GameRecord record{};
    if (!PayloadRecord(data, length, &record)) return;
    PauseTorrent(DownloadKey(record));
}

void ServiceCommandDispatch::OnResumeDownload(const char* data, uint32_t length, bool*) {
    GameRecord record{};
    if (!PayloadRecord(data, length, &record)) return;
    RestartTorrent(DownloadKey(record), RecordText(record.download_path));
}

void ServiceCommandDispatch::OnListGames(const char*, uint32_t, bool*) { SendGameList(); }

void ServiceCommandDispatch::OnListDownloads(const char*, uint32_t, bool*) { SendDownloadList(); }

void ServiceCommandDispatch::OnDownloadProgress(const char*, uint32_t, bool*) {
    std::vector<GameRecord> records;
    uint32_t count = 0;
    // Unlike SendDownloadList, this goes on with an empty list.
    if (LoadDownloads(ServiceContext::Instance().user_name(), records, count) != kDbOk) return;
    for (uint32_t i = 0; i < count && records[i].gd_uuid[0] != '\0'; ++i) {
        GameRecord& record = records[i];
        // Reading a missing name from the map gives 0, so a download the engine reports nothing
        // about shows no progress and no rate.
        std::map<std::string, std::int64_t> status;
        GetTorrentStatus(DownloadKey(record), status);
        if (record.is_completed) {
            // The size of the download itself, when the engine still holds it (the folder
            // holds the installed game as well).
            record.progress = 100;
            record.total = static_cast<uint64_t>(status["total"]);
            continue;
        }
        record.progress = static_cast<uint32_t>(status["progress"]);
        record.total = static_cast<uint64_t>(status["total"]);
        record.rate = static_cast<uint32_t>(status["rate"]);
        record.is_paused = static_cast<uint32_t>(status["is_paused"]);
        record.trouble = static_cast<uint32_t>(status["trouble"]);
    }
    SendGameRecordList(CodeDownloadProgress, records.data(), count);
}

void ServiceCommandDispatch::OnDeviceLogin(const char* data, uint32_t length, bool*) {
    LoginRecord record{};
    if (!PayloadRecord(data, length, &record)) return;
    // 1 covers both a known device and a newly registered one. Any other result ends the session,
    // and the message appears only after ResetSession has waited for the client to go.
    const int result = LoginWithDevice(record);
    if (result == 1) return;
    ResetSession();
    MessageBoxRequest box;
    box.text = result == 9 ? "获取平台信息错误或设备绑定超过限制" : "登陆平台出错，请稍后重试";
    GetServiceUi().ShowMessageBox(box);
}

void ServiceCommandDispatch::OnLogout(const char*, uint32_t, bool*) {
    auto& context = ServiceContext::Instance();
    // With need_login clear, a logout only sets it and returns; the next one ends the session and
    // clears it again. The cached credentials are deleted before the login window opens.
    if (!context.need_login) {
        context.need_login = true;
        return;
    }
    ResetSession();
    ImModule::Instance().Logout();
    context.need_login = false;
    context.logged_out = true;
    DeleteCachedCredentials();
    GetServiceUi().ShowLoginWindow({});
}

void ServiceCommandDispatch::OnShowLogin(const char*, uint32_t, bool*) {
    ServiceContext::Instance().logged_out = true;
    GetServiceUi().ShowLoginWindow({});
}

void ServiceCommandDispatch::OnOpen(const char* data, uint32_t length, bool*) {
    // The length is checked first, so the comparison stays inside the payload. This word opens the
    // store at once; every other payload first makes a running client end, then starts it again,
    // or shows the login window when there is no session.
    if (data && length >= sizeof(kWordOpen) &&
        std::memcmp(data, kWordOpen, sizeof(kWordOpen)) == 0) {
        StartClientProcess(std::string("store"));
        return;
    }
    if (IsClientRunning()) {
        // Sent once here, while ResetSession repeats it at each poll.
        SendNeedLogin();
        // Kept as designed: the reader waits until the client has gone.
        WaitForClientEnd(g_wait_poll_ms.load(), [] {});
    }
    if (ServiceContext::Instance().sid().empty()) {
        GetServiceUi().ShowLoginWindow({});
    } else {
        StartClientProcess(std::nullopt);
    }
}

void ServiceCommandDispatch::OnUpdateSettings(const char* data, uint32_t length, bool*) {
    SettingsRecord record{};
    if (!PayloadRecord(data, length, &record)) return;
    UpdateUserSettings(record);
}

void ServiceCommandDispatch::OnGetSettings(const char*, uint32_t, bool*) {
    const ServiceSettings settings = ServiceContext::Instance().settings();
    SettingsRecord record{};
    record.auto_run = settings.auto_run;
    record.auto_login = settings.auto_login;
    CopyCut(record.download_path, settings.download_path, 259);
    record.pcconfig_upload = settings.pcconfig_upload;
    SendCommand(CodeSettings, &record, sizeof(record), kBrowserQueueName);
}

void ServiceCommandDispatch::OnStartUpdater(const char*, uint32_t, bool*) {
    StartUpdaterProcess();
    GetServiceUi().CloseLoginFrame();
}

void ServiceCommandDispatch::OnCheckVersion(const char*, uint32_t, bool*) {
    std::string text;
    // A failed check still sends a version frame, with an empty text, so the client is not left
    // waiting.
    if (!CheckStoreVersion(StoreVersionUrl(), text)) text.clear();
    SendVersionInfo(text);
}

void ServiceCommandDispatch::OnQuit(const char*, uint32_t, bool*) {
    GetServiceUi().CloseLoginFrame();
}

// Does nothing and leaves handled as it is, unlike OnIgnored.
void ServiceCommandDispatch::OnGetSessionId(const char*, uint32_t, bool*) {}

void ServiceCommandDispatch::OnDeleteMessage(const char* data, uint32_t length, bool*) {
    if (!data || length < sizeof(uint32_t)) return;
    uint32_t id = 0;
    std::memcpy(&id, data, sizeof(id));
    // The ids are those given out by the last OnListMessages, while the source knows a message by
    // kind, time and title. The context's list is not shortened, so the other ids stay valid until
    // the next listing.
    for (const auto& record : ServiceContext::Instance().messages()) {
        if (record.id != id) continue;
        g_remove.load()(static_cast<int>(record.type_code), RecordText(record.Time),
                        RecordText(record.Title));
        return;
    }
}

void ServiceCommandDispatch::OnListMessages(const char*, uint32_t, bool*) {
    // Cleared first because AppendMessageRecord adds to what is there, while the ids start again
    // at 0. Two news items and one recommendation get 0, 1 and 2; a kind whose query fails leaves
    // no gap.
    ServiceContext::Instance().set_messages({});
    uint32_t next = 0;
    for (int kind : {kMessageNews, kMessageRecommend, 3}) {
        std::vector<MessageItem> items;
        if (g_query.load()(kind, items)) next = AppendMessageRecord(next, items);
    }
    const auto messages = ServiceContext::Instance().messages();
    SendMessageRecordList(CodeMessageList, messages.data(), static_cast<uint32_t>(messages.size()));
}

void ServiceCommandDispatch::OnUpdateGame(const char* data, uint32_t length, bool*) {
    GameRecord record{};
    // Needs a game id and, unlike OnSaveGame, sends no list back.
    if (!PayloadRecord(data, length, &record) || record.gd_uuid[0] == '\0') return;
    SaveGame(ServiceContext::Instance().user_name(), record);
}

void ServiceCommandDispatch::OnGetLevelInfo(const char*, uint32_t, bool*) {
    auto& context = ServiceContext::Instance();
    // ResetSession sets the level to 0, so after a logout the request stays unanswered until a
    // level is known again.
    if (context.level < 1) return;
    LevelRecord record{};
    record.level = context.level;
    record.experience = context.experience;
    record.next_level_experience = context.next_level_experience;
    SendCommand(CodeLevel, &record, sizeof(record), kBrowserQueueName);
}

}  // namespace Service_Qel

void DispatchServiceFrame(const char* frame, uint32_t size) {
    // Built on the first frame and kept for all later ones.
    static Service_Qel::ServiceCommandDispatch dispatch;
    dispatch.DispatchCommandFrame(frame, size);
}

namespace {

// What may wait for the command thread before the reader waits in turn: far more than
// the client sends while one portal request is slow.
constexpr std::size_t kMaxWaitingFrames = 8192;
// 67,108,864 bytes. Frames averaging more than 8192 bytes reach this limit first, smaller ones the
// limit on their number.
constexpr std::size_t kMaxWaitingBytes = 64u << 20;

// The queue between the reader and one command thread. The mutex guards all fields, and bytes is
// always the sum of the sizes of the waiting frames, so both must change together.
struct CommandLane {
    std::mutex mutex;
    std::condition_variable wake;  // a frame, the stop, or the thread's end
    std::condition_variable room;  // room for the reader
    std::deque<std::string> frames;
    std::size_t bytes = 0;
    bool stop = false;
    bool ended = false;
};

// Names the current lane and its thread. Its mutex guards only that choice and is released before
// a lane's own mutex is taken, so a reader waiting for room does not block StopServiceCommands.
struct LaneSlot {
    std::mutex mutex;
    std::shared_ptr<CommandLane> lane;
    std::thread thread;
};

// Lives until exit: a thread left busy at shut-down still holds its lane.
LaneSlot& Lane() {
    static LaneSlot* slot = new LaneSlot;
    return *slot;
}

// The reference is to the copy std::thread made of the shared pointer, so the lane lives as long
// as this thread does, even after it has been detached.
void RunLane(const std::shared_ptr<CommandLane>& lane) {
    std::unique_lock<std::mutex> held(lane->mutex);
    for (;;) {
        lane->wake.wait(held, [&] { return lane->stop || !lane->frames.empty(); });
        // A stop goes before waiting frames: they are dropped, not worked off.
        if (lane->stop) break;
        std::string frame = std::move(lane->frames.front());
        lane->frames.pop_front();
        lane->bytes -= frame.size();
        lane->room.notify_all();
        // Released while the command runs, so the reader can queue more during a slow request. The
        // frame has been moved out and belongs to this loop.
        held.unlock();
        DispatchServiceFrame(frame.data(), static_cast<uint32_t>(frame.size()));
        held.lock();
    }
    lane->ended = true;
    lane->wake.notify_all();
    lane->room.notify_all();
}

}  // namespace

void ServiceQueueCallback(const char* frame, uint32_t size) {
    if (frame == nullptr || size == 0) return;
    std::shared_ptr<CommandLane> lane;
    {
        LaneSlot& slot = Lane();
        std::lock_guard<std::mutex> guard(slot.mutex);
        // The first frame starts the thread. StopServiceCommands empties the slot, so a frame that
        // arrives after it starts a new lane.
        if (!slot.lane) {
            slot.lane = std::make_shared<CommandLane>();
            slot.thread = std::thread(RunLane, slot.lane);
        }
        lane = slot.lane;
    }
    std::unique_lock<std::mutex> held(lane->mutex);
    lane->room.wait(held, [&] {
        // An empty queue takes a frame of any size; otherwise one larger than the byte limit would
        // wait for ever.
        return lane->stop || lane->frames.empty() ||
               (lane->frames.size() < kMaxWaitingFrames && lane->bytes + size <= kMaxWaitingBytes);
    });
    // A reader that was waiting for room when the stop came drops its frame.
    if (lane->stop) return;
    lane->frames.emplace_back(frame, size);
    lane->bytes += size;
    // Both the command thread and StopServiceCommands wait on this condition, so waking just one
    // could wake the wrong one.
    lane->wake.notify_all();
}

bool StopServiceCommands(std::chrono::milliseconds limit) {
    std::shared_ptr<CommandLane> lane;
    std::thread thread;
    {
        LaneSlot& slot = Lane();
        std::lock_guard<std::mutex> guard(slot.mutex);
        // Moved out under the lock, so a second call finds no lane and returns true at once.
        lane = std::move(slot.lane);
        thread = std::move(slot.thread);
    }
    if (!lane) return true;
    bool ended = false;
    {
        std::unique_lock<std::mutex> held(lane->mutex);
        lane->stop = true;
        lane->frames.clear();
        lane->bytes = 0;
        // Wakes an idle command thread and any reader waiting for room. A command already running
        // is not interrupted; the wait below gives it until the limit.
        lane->wake.notify_all();
        lane->room.notify_all();
        ended = lane->wake.wait_for(held, limit, [&] { return lane->ended; });
    }
    if (ended) {
        // The thread has left its loop by now, so the join is short. Otherwise it must be
        // detached, because destroying a joinable std::thread ends the program.
        thread.join();
    } else {
        thread.detach();
    }
    return ended;
}
