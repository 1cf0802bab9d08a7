/*
 * Turns command frames that arrive as raw bytes into calls on the client's main frame.
 * ClientQueueCallback passes a frame to one dispatcher, whose table maps the command id to a
 * handler; the handler decodes the payload and then acts on the frame, on the shared ClientContext
 * or on ClientSettings. Handlers that need the frame look it up through CurrentFrame and do
 * nothing when there is none. Settings are the exception: they are stored without a frame, under
 * ClientSettingsMutex.
 */
#include "client/service_messages.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "browser/cef_web_browser.h"
#include "client/client_state.h"
#include "client/download_text.h"
#include "client/frame_services.h"
#include "client/page_commands.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "platform/duilib/driver_hook.h"

using namespace DuiLib;

namespace {

// Copies the records before the list's end record; never reads past the payload.
std::vector<GameRecord> GameRecordList(const char* data, uint32_t length, bool emptyUuidEnds) {
    // GameRecordsBefore fixes the count first, so the copy loop needs no bounds check of its own.
    // With emptyUuidEnds a record without a uuid also ends the list; the library list passes
    // false, the two download lists true.
    std::vector<GameRecord> records(GameRecordsBefore(data, length, emptyUuidEnds));
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Copied bytewise because the payload is a plain char buffer with no promise of
        // GameRecord's alignment; record i starts at i * sizeof(GameRecord).
        std::memcpy(&records[i], data + i * sizeof(GameRecord), sizeof(GameRecord));
    }
    return records;
}

bool ShowsGamePage() {
    const std::string gamePage = UserWebUrl("/user/game/active.do");
    // The empty check matters: find("") returns 0, so without it a missing address would match
    // whatever page is open.
    return !gamePage.empty() && GetWebBrowser()->GetURL().find(gamePage) != std::string::npos;
}

}  // namespace

const Command::CommandTableRow* ClientCommandDispatch::GetCommandTable() {
    using D = ClientCommandDispatch;
    // Static, because the caller gets a bare pointer that must outlive this call. No row count
    // goes with it, so the closing kCommandRowEnd row has to stay last; a new command goes above
    // it.
    static const Command::CommandTableRow table[] = {
        {CmdShutdown, Command::kCommandRowHandler, Command::AsCommandHandler(&D::OnQuitMessage)},
        {CmdLaunchGame, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnRunningGameMessage3)},
        {CmdGameInstalled, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnGameInstalledMessage)},
        {CmdGameRunning, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnRunningGameMessage34)},
        {CmdGameList, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnLibraryListMessage)},
        {CmdDownloadList, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnDownloadListMessage)},
        {CmdDownloadProgress, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnDownloadProgressMessage)},
        {CmdDownloadFinished, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnDownloadFinishedMessage)},
        {CmdAvatarReady, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnAvatarReadyMessage)},
        {CmdGameShutdown, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnRunningGameEndedMessage)},
        {CmdOpenPage, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnOpenPageMessage)},
        {CmdSettings, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnSettingsMessage)},
        {CmdMessageList, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnMessagesMessage)},
        {CmdShowPCDetect, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnShowPCDetectMessage)},
        {CmdVersion, Command::kCommandRowHandler, Command::AsCommandHandler(&D::OnVersionMessage)},
        {CmdSession, Command::kCommandRowHandler, Command::AsCommandHandler(&D::OnSessionMessage)},
        {CmdInstallFailed, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnZipErrorMessage)},
        {CmdLocateGame, Command::kCommandRowHandler,
         Command::AsCommandHandler(&D::OnCorrectGameInfoMessage)},
        {CmdLevel, Command::kCommandRowHandler, Command::AsCommandHandler(&D::OnLevelMessage)},
        {1, Command::kCommandRowEnd, nullptr},
    };
    return table;
}

void ClientQueueCallback(const char* frame, uint32_t size) {
    // Built at the first frame and reused for later ones. The handlers below keep nothing in it
    // between calls.
    static ClientCommandDispatch dispatch;
    dispatch.DispatchCommandFrame(frame, size);
}

// Stores the id before telling the frame, so a button update that reads it finds the new value. An
// empty key means that no game is running.
void SetRunningGame(const std::string& key) {
    ClientContext::Instance().setRunningGameId(key);
    if (IFrameServices* frame = CurrentFrame()) frame->UpdateGameButton();
}

void ClientCommandDispatch::OnQuitMessage(const char*, uint32_t, bool*) {
    if (IFrameServices* frame = CurrentFrame()) {
        // Child windows are closed before the frame starts to quit or completes a logout.
        frame->CloseChildWindows();
        frame->QuitOrFinishLogout();
    }
}

void ClientCommandDispatch::OnRunningGameMessage3(const char* data, uint32_t length, bool*) {
    if (CurrentFrame() != nullptr) SetRunningGame(PayloadText(data, length));
}

void ClientCommandDispatch::OnGameInstalledMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    // The download is marked first, so the button update that follows can already see it as
    // installed.
    frame->MarkDownloadInstalled(PayloadText(data, length));
    frame->UpdateGameButton();
}

void ClientCommandDispatch::OnRunningGameMessage34(const char* data, uint32_t length, bool*) {
    if (CurrentFrame() != nullptr) SetRunningGame(PayloadText(data, length));
}

void ClientCommandDispatch::OnLibraryListMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    for (const GameRecord& record : GameRecordList(data, length, /*emptyUuidEnds=*/false)) {
        // One list carries both kinds of game; a nonzero is_local sends the record to the local
        // list, zero to the portal list.
        if (record.is_local != 0) {
            frame->AddLocalGameRecord(record);
        } else {
            frame->AddPortalGameRecord(record);
        }
    }
}

void ClientCommandDispatch::OnDownloadListMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    for (const GameRecord& record : GameRecordList(data, length, /*emptyUuidEnds=*/true)) {
        frame->AddDownloadRecord(record);
    }
    // The button is touched only while the browser shows the game page, but the counters are
    // refreshed in either case, once after the whole list.
    if (ShowsGamePage()) frame->UpdateGameButton();
    frame->UpdateDownloadCounters();
}

void ClientCommandDispatch::OnDownloadProgressMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    for (const GameRecord& record : GameRecordList(data, length, /*emptyUuidEnds=*/true)) {
        frame->ShowDownloadProgress(record);
    }
    frame->UpdateDownloadCounters();
}

void ClientCommandDispatch::OnDownloadFinishedMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    frame->MarkDownloadFinished(PayloadText(data, length));
    frame->UpdateDownloadCounters();
}

void ClientCommandDispatch::OnAvatarReadyMessage(const char*, uint32_t, bool*) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReloadAvatar();
}

void ClientCommandDispatch::OnRunningGameEndedMessage(const char*, uint32_t, bool*) {
    if (CurrentFrame() != nullptr) SetRunningGame("");
}

// Blocks its thread while the splash is open, looking again every 100 ms. The payload is read only
// after that wait, so the buffer must stay valid until the handler returns.
void ClientCommandDispatch::OnOpenPageMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    // The page opens once the splash is gone; the wait ends when the client quits.
    while (frame->IsChildOpen(ChildWindow::kLoading) && !frame->closing() &&
           !ClientContext::Instance().quitting.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The wait also ends when the frame starts closing; no page is opened then.
    if (frame->closing()) return;
    frame->Raise();
    DuiLib::PostMessage(frame->GetHWND(), WM_SYSCOMMAND, SC_RESTORE, 0);
    frame->OpenChannelPage(PayloadText(data, length));
}

void ClientCommandDispatch::OnSettingsMessage(const char* data, uint32_t length, bool*) {
    SettingsRecord record;
    if (!PayloadRecord(data, length, &record)) return;
    {
        // The lock covers just the copy and is released before PageCommandsSettingsReady runs. The
        // mutex is not recursive, so calling out while holding it would deadlock if the callee
        // locked it too.
        std::lock_guard lock(ClientSettingsMutex());
        ClientSettings.auto_run = record.auto_run;
        ClientSettings.auto_login = record.auto_login;
        SetRecordText(ClientSettings.download_path, RecordText(record.download_path));
        ClientSettings.pcconfig_upload = record.pcconfig_upload;
    }
    // Downloads a page asked for before the settings came run now.
    PageCommandsSettingsReady();
}

void ClientCommandDispatch::OnMessagesMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr || data == nullptr) return;
    // The closing all-zero record is not shown.
    const int count = static_cast<int>(length / sizeof(MessageRecord)) - 1;
    // A payload of five records gives 4 to show. One record gives 0, and less than one gives -1,
    // as the subtraction is done on a signed int; both stop here, before the count is used as a
    // size.
    if (count < 1) return;
    std::vector<MessageRecord> records(static_cast<std::size_t>(count));
    std::memcpy(records.data(), data, records.size() * sizeof(MessageRecord));
    // The frame gets a pointer into a local vector, valid only until this handler returns.
    frame->AddMessages(records.data(), count);
}

void ClientCommandDispatch::OnShowPCDetectMessage(const char*, uint32_t, bool*) {
    if (IFrameServices* frame = CurrentFrame()) frame->RunPCDetectWindow();
}

void ClientCommandDispatch::OnVersionMessage(const char* data, uint32_t length, bool*) {
    if (IFrameServices* frame = CurrentFrame()) frame->ShowVersion(PayloadText(data, length));
}

void ClientCommandDispatch::OnSessionMessage(const char* data, uint32_t length, bool*) {
    LoginRecord record;
    if (!PayloadRecord(data, length, &record)) return;
    const std::string url =
        UserWebUrl("/user/login.do") + "?ssid=" + PercentEncode(RecordText(record.sid));
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr || frame->closing()) return;
    // The cookie folder is chosen by user name before the login page is opened, so the order of
    // these calls matters. The session id was percent-encoded above to keep characters such as "&"
    // from splitting the query.
    GetWebBrowser()->SetCookieFolder(RecordText(record.user_name).c_str());
    frame->OpenPage(url);
    frame->Raise();
}

void ClientCommandDispatch::OnZipErrorMessage(const char* data, uint32_t length, bool*) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr || data == nullptr) return;
    // "<key>" for a damaged archive, "<key>\0disk-full" when the disk was full.
    const std::string key = PayloadText(data, length);
    // Skips the key and its zero byte. For "abc\0disk-full" the key has 3 bytes and the reason
    // starts at 4. For "abc" alone, with or without its zero byte, 4 is not below the length, so
    // nothing past the payload is read and the archive counts as damaged.
    const std::size_t rest = key.size() + 1;
    const bool diskFull =
        rest < length &&
        PayloadText(data + rest, length - static_cast<uint32_t>(rest)) == kInstallFailedDiskFull;
    frame->ShowZipError(key, diskFull);
}

void ClientCommandDispatch::OnCorrectGameInfoMessage(const char* data, uint32_t length, bool*) {
    GameRecord record;
    // A payload that PayloadRecord rejects is dropped before the frame is looked up, so the frame
    // never sees a half-filled record.
    if (!PayloadRecord(data, length, &record)) return;
    if (IFrameServices* frame = CurrentFrame()) frame->ShowCorrectGameInfo(record);
}

void ClientCommandDispatch::OnLevelMessage(const char* data, uint32_t length, bool*) {
    LevelRecord record;
    if (!PayloadRecord(data, length, &record)) return;
    if (IFrameServices* frame = CurrentFrame()) frame->ShowLevel(record);
}

// Guards ClientSettings; code that reads or writes it from another thread must hold this lock. As
// a function-local static the mutex is built on first use, and that is thread-safe, so it is ready
// however early the first caller comes.
std::mutex& ClientSettingsMutex() {
    static std::mutex mutex;
    return mutex;
}
