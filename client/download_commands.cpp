// The page commands of downloads, installation and the message page.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "browser/js_string.h"
#include "client/client_state.h"
#include "client/download_text.h"
#include "client/frame_services.h"
#include "client/page_command_handlers.h"
#include "client/service_messages.h"
#include "core/command_catalogue.h"
#include "platform/os/shell_open.h"

namespace {

// The text after "client://<name>/"; empty when the URL is no longer than that.
std::string PrefixArgument(const char* url, const char* name) {
    if (url == nullptr) return {};
    const std::size_t prefix = std::strlen("client://") + std::strlen(name) + 1;
    const std::size_t length = std::strlen(url);
    return length > prefix ? std::string(url + prefix, length - prefix) : std::string();
}

// The game key and download address of "download-game" and "re-download-game": "<key>@<url>",
// or the address alone for the game page that is shown.
struct DownloadRequest {
    std::string key;
    std::string url;
};
DownloadRequest SplitDownloadArgument(const std::string& argument) {
    DownloadRequest request{ClientContext::Instance().pageGameId(), argument};
    const std::size_t at = argument.find('@');
    if (at != std::string::npos) {
        request.key = argument.substr(0, at);
        request.url = argument.substr(at + 1);
        // With a second "@" the key's end is a guess ("g1@http://evil/x@http://store/y"):
        // no key then, and nothing is downloaded.
        if (request.url.find('@') != std::string::npos) request.key.clear();
    }
    request.key = request.key.substr(0, sizeof(GameRecord::gd_uuid) - 1);
    return request;
}

// A new download's record; false when its key or folder cannot be used. The folder becomes
// the service's to delete with the download, so it must be the download folder's own child
// and nothing else: no empty key, no path in a key, no empty download folder, no cut path.
// The service makes the folder itself (and refuses one it cannot trust).
bool BuildDownloadRecord(const DownloadRequest& request, GameRecord* record) {
    std::memset(record, 0, sizeof(*record));
    if (!IsUsableDownloadKey(request.key)) return false;
    std::string folder;
    {
        std::lock_guard lock(ClientSettingsMutex());
        folder = RecordText(ClientSettings.download_path);
    }
    if (folder.empty()) return false;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + request.key;
    if (path.size() > sizeof(record->download_path) - 1) return false;
    SetRecordText(record->gd_uuid, request.key);
    SetRecordText(record->http_url, request.url);
    SetRecordText(record->download_path, path);
    return true;
}

void SendRecord(CommandCode code, const GameRecord& record) {
    SendCommand(code, &record, sizeof(record), kServiceQueueName);
}

// A finished download's folder; nothing else is opened (a program file there would run).
void OpenDownloadFolder(const GameRecord& record) {
    os::ShellOpen(RecordText(record.download_path), os::kOpenFolder);
}

}  // namespace

void HandleDownloadGame(const char* url) {
    const std::string argument = PrefixArgument(url, "download-game");
    IFrameServices* frame = CurrentFrame();
    if (argument.empty() || frame == nullptr) return;
    const DownloadRequest request = SplitDownloadArgument(argument);
    if (!IsUsableDownloadKey(request.key)) return;
    // Only a listed download is one: a folder left without one (a crash) is no download.
    if (frame->FindDownload(request.key)) {
        frame->RunInStorePage("DownloadExist() ;");
        return;
    }
    GameRecord record;
    if (!BuildDownloadRecord(request, &record)) {
        // The page set its button to "downloading": it goes back.
        frame->UpdateGameButton();
        return;
    }
    // The list itself follows from the service's answer.
    SendRecord(CodeAddDownload, record);
}

void HandleReDownloadGame(const char* url) {
    const std::string argument = PrefixArgument(url, "re-download-game");
    IFrameServices* frame = CurrentFrame();
    if (argument.empty() || frame == nullptr) return;
    const DownloadRequest request = SplitDownloadArgument(argument);
    GameRecord record;
    if (!BuildDownloadRecord(request, &record)) return;
    if (std::optional<GameRecord> listed = frame->FindDownload(request.key)) {
        listed->purge = 1;
        SendRecord(CodeDeleteDownload, *listed);
        frame->RemoveDownload(request.key);
    } else {
        record.purge = 1;
        SendRecord(CodeDeleteDownload, record);
    }
    SendRecord(CodeAddDownload, record);
}

void HandleInstallGame(const char* url) {
    const std::string key = PrefixArgument(url, "install-game");
    if (key.empty()) return;
    char buffer[100] = {};
    std::strncpy(buffer, key.c_str(), sizeof(buffer) - 1);
    SendCommand(CodeInstallGame, buffer, static_cast<uint32_t>(std::strlen(buffer) + 1),
                kServiceQueueName);
}

void HandleOpenDownloadDir(const char* url) {
    const std::string key = PrefixArgument(url, "open-download-dir");
    IFrameServices* frame = CurrentFrame();
    if (key.empty() || frame == nullptr) return;
    if (std::optional<GameRecord> record = frame->FindDownload(key)) OpenDownloadFolder(*record);
}

void HandleDownloadReady(const char* url) {
    IFrameServices* frame = CurrentFrame();
    if (url == nullptr || frame == nullptr) return;
    frame->FillDownloadPage();
}

void HandleDownloadUpdate(const char* url) {
    if (url == nullptr) return;
    SendCommand(CodeDownloadStatus, kWordStatus, sizeof(kWordStatus), kServiceQueueName);
}

void HandleGameLibraryProcessUpdate(const char* url) {
    IFrameServices* frame = CurrentFrame();
    if (url == nullptr || frame == nullptr) return;
    frame->SetLibraryPageReady(true);
    SendCommand(CodeDownloadStatus, kWordStatus, sizeof(kWordStatus), kServiceQueueName);
}

void HandleDownloadAction(const char* url) {
    const std::string argument = PrefixArgument(url, "download-action");
    IFrameServices* frame = CurrentFrame();
    if (argument.empty() || frame == nullptr) return;
    const DownloadActionRequest request = ParseDownloadAction(argument);
    switch (request.action) {
        case DownloadAction::kStart:
            if (std::optional<GameRecord> record = frame->FindDownload(request.key)) {
                if (record->is_completed != 0) {
                    OpenDownloadFolder(*record);
                } else {
                    SendRecord(CodeResumeDownload, *record);
                }
            }
            break;
        case DownloadAction::kDelete:
            if (std::optional<GameRecord> record = frame->FindDownload(request.key)) {
                // The page asked the person before it sent the delete.
                SendRecord(CodeDeleteDownload, *record);
                frame->RunInDownloadPage("DeleteGame(" + JsStringLiteral(request.key) + ");");
                // Also a finished download that keeps its files leaves the list: the service
                // keeps its row flagged, and a new download of the game starts afresh.
                frame->RemoveDownload(request.key);
            }
            break;
        case DownloadAction::kPause:
            if (std::optional<GameRecord> record = frame->FindDownload(request.key)) {
                SendRecord(CodePauseDownload, *record);
            }
            break;
        case DownloadAction::kPauseAll:
        case DownloadAction::kStartAll: {
            const CommandCode code = request.action == DownloadAction::kPauseAll
                                         ? CodePauseDownload
                                         : CodeResumeDownload;
            std::lock_guard guard(frame->lock());
            for (const GameRecord& record : frame->Downloads()) {
                if (record.is_completed == 0) SendRecord(code, record);
            }
            break;
        }
        case DownloadAction::kNone:
            break;
    }
    frame->UpdateDownloadCounters();
}

void HandleCheckGameStatus(const char* url) {
    const std::string key = PrefixArgument(url, "check-game-status");
    IFrameServices* frame = CurrentFrame();
    if (key.empty() || frame == nullptr) return;
    const std::optional<GameRecord> record = frame->FindDownload(key);
    // A download stopped by a full disk is not under way: the page's button leaves
    // "downloading" (the downloader says why and resumes it).
    const char* state = !record || DownloadStopped(*record) ? "download"
                        : record->is_completed              ? "normal"
                                                            : "downloading";
    frame->RunInStorePage("SwitchStatus(" + JsStringLiteral(key) + ", " + JsStringLiteral(state) +
                          ");");
}

void HandleDeleteMessage(const char* url) {
    const std::string argument = PrefixArgument(url, "delete-message");
    if (argument.empty()) return;
    // atoi's value without its overflow: out-of-range numbers saturate.
    errno = 0;
    long long id = std::strtoll(argument.c_str(), nullptr, 10);
    if (id > INT32_MAX) id = INT32_MAX;
    if (id < INT32_MIN) id = INT32_MIN;
    MessageRecord record;
    std::memset(&record, 0, sizeof(record));
    record.id = static_cast<uint32_t>(static_cast<int32_t>(id));
    SendCommand(CodeDeleteMessage, &record, sizeof(record), kServiceQueueName);
}

void HandleDocumentReady(const char* url) {
    if (PrefixArgument(url, "document-ready") != "message-history") return;
    SendCommand(CodeGetMessages, kWordHistory, sizeof(kWordHistory), kServiceQueueName);
}
