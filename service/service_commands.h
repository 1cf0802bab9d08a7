// The service's handlers of what arrives on "service_queue": the client's
// requests and a running game's reports. They run on the queue's reader thread,
// one frame at a time, and answer on "browser_queue".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/command_dispatch.h"
#include "core/records.h"
#include "service/message_store.h"

namespace Service_Qel {

class ServiceCommandDispatch : public Command::CommandDispatch {
public:
    const Command::CommandTableRow* GetCommandTable() override;
    void OnUnhandledCommand(const char*, uint32_t) override {}

    void OnIgnored(const char* data, uint32_t length, bool* handled);
    void OnSetGameExtra(const char* data, uint32_t length, bool* handled);
    void OnConvertImage(const char* data, uint32_t length, bool* handled);
    void OnReportStat(const char* data, uint32_t length, bool* handled);
    void OnSetOnlineSeconds(const char* data, uint32_t length, bool* handled);
    void OnReportStatText(const char* data, uint32_t length, bool* handled);
    void OnSaveGame(const char* data, uint32_t length, bool* handled);
    void OnAddDownload(const char* data, uint32_t length, bool* handled);
    void OnDeleteDownload(const char* data, uint32_t length, bool* handled);
    void OnPauseDownload(const char* data, uint32_t length, bool* handled);
    void OnResumeDownload(const char* data, uint32_t length, bool* handled);
    void OnListGames(const char* data, uint32_t length, bool* handled);
    void OnListDownloads(const char* data, uint32_t length, bool* handled);
    void OnDownloadProgress(const char* data, uint32_t length, bool* handled);
    void OnDeviceLogin(const char* data, uint32_t length, bool* handled);
    void OnLogout(const char* data, uint32_t length, bool* handled);
    void OnShowLogin(const char* data, uint32_t length, bool* handled);
    void OnOpen(const char* data, uint32_t length, bool* handled);
    void OnUpdateSettings(const char* data, uint32_t length, bool* handled);
    void OnGetSettings(const char* data, uint32_t length, bool* handled);
    void OnStartUpdater(const char* data, uint32_t length, bool* handled);
    void OnCheckVersion(const char* data, uint32_t length, bool* handled);
    void OnQuit(const char* data, uint32_t length, bool* handled);
    void OnGetSessionId(const char* data, uint32_t length, bool* handled);
    void OnDeleteMessage(const char* data, uint32_t length, bool* handled);
    void OnListMessages(const char* data, uint32_t length, bool* handled);
    void OnUpdateGame(const char* data, uint32_t length, bool* handled);
    void OnGetLevelInfo(const char* data, uint32_t length, bool* handled);
    // Installation and launch (game_install.cpp).
    void OnLaunchGame(const char* data, uint32_t length, bool* handled);
    void OnInstallGame(const char* data, uint32_t length, bool* handled);
    void OnOpenGameFolder(const char* data, uint32_t length, bool* handled);
    void OnGameExited(const char* data, uint32_t length, bool* handled);
};

}  // namespace Service_Qel

// The queue reader's callback for "service_queue": hands a copy of each frame to the
// service's command thread, which gives the frames to the service's one dispatcher one at a
// time, in the order they came. The reader only copies, so a handler that waits (for the
// portal, a box, the client's end) never keeps it from draining the queue; it waits only
// when a great many frames are already waiting to be handled.
void ServiceQueueCallback(const char* frame, uint32_t size);
// Handles one frame on the calling thread.
void DispatchServiceFrame(const char* frame, uint32_t size);
// Stops the command thread after the command in hand; frames still waiting are dropped.
// False when the command in hand is still busy after the limit (the thread is left to end
// by itself). A later frame starts a new command thread.
bool StopServiceCommands(std::chrono::milliseconds limit);

// The torrent key of a download: its address and the session id.
std::string DownloadKey(const GameRecord& record);

// A game key from the client: one plain path component that fits a record's key field
// (99 bytes), as every key this system makes does.
bool IsGameKey(const std::string& key);

// A download's key must be one plain path component and its address http(s).
bool IsAcceptableDownload(const GameRecord& record);

// The folder a delete may remove with everything below it: the stored row's
// folder, absolute, a real folder (not a link) named by the plain key, whose real
// parent is one of the download folders (the user's download folder or the file
// cache); its real path, or empty when there is none (then only the row goes).
std::string DeletableDownloadFolder(const std::string& key, const std::string& stored_folder);
// After a download could not start: its folder goes when it is empty and no download of
// that key is stored.
void RemoveUnstartedDownloadFolder(const GameRecord& record);

int UpdateUserSettings(const SettingsRecord& record);
int ResetSession();
bool SendVersionInfo(const std::string& text);
void BuildMessageRecord(std::uint32_t id, MessageRecord& record, const MessageItem& item);
std::uint32_t AppendMessageRecord(std::uint32_t first_id, const std::vector<MessageItem>& items);

// Where the message lists come from (the messaging module in the program; a
// test may give its own store).
using MessageQuery = bool (*)(int kind, std::vector<MessageItem>& list);
using MessageRemove = bool (*)(int kind, const std::string& time, const std::string& title);
void SetMessageSource(MessageQuery query, MessageRemove remove);

// Polling interval and limit of the waits for the client to close; tests shorten them.
void SetClientWaitForTesting(int poll_ms, int limit_ms);
