// The client's handlers of the service's messages on "browser_queue", in the order of its
// command table. Each reads its payload within the payload's length; record lists are read
// up to their end record and never past the payload.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/command_dispatch.h"

class ClientCommandDispatch : public Command::CommandDispatch {
public:
    const Command::CommandTableRow* GetCommandTable() override;
    void OnUnhandledCommand(const char*, uint32_t) override {}

    void OnQuitMessage(const char* data, uint32_t length, bool* handled);
    void OnRunningGameMessage3(const char* data, uint32_t length, bool* handled);
    void OnGameInstalledMessage(const char* data, uint32_t length, bool* handled);
    void OnRunningGameMessage34(const char* data, uint32_t length, bool* handled);
    void OnLibraryListMessage(const char* data, uint32_t length, bool* handled);
    void OnDownloadListMessage(const char* data, uint32_t length, bool* handled);
    void OnDownloadProgressMessage(const char* data, uint32_t length, bool* handled);
    void OnDownloadFinishedMessage(const char* data, uint32_t length, bool* handled);
    void OnAvatarReadyMessage(const char* data, uint32_t length, bool* handled);
    void OnRunningGameEndedMessage(const char* data, uint32_t length, bool* handled);
    void OnOpenPageMessage(const char* data, uint32_t length, bool* handled);
    void OnSettingsMessage(const char* data, uint32_t length, bool* handled);
    void OnMessagesMessage(const char* data, uint32_t length, bool* handled);
    void OnShowPCDetectMessage(const char* data, uint32_t length, bool* handled);
    void OnVersionMessage(const char* data, uint32_t length, bool* handled);
    void OnSessionMessage(const char* data, uint32_t length, bool* handled);
    void OnZipErrorMessage(const char* data, uint32_t length, bool* handled);
    void OnCorrectGameInfoMessage(const char* data, uint32_t length, bool* handled);
    void OnLevelMessage(const char* data, uint32_t length, bool* handled);
};

// The queue reader's callback for "browser_queue".
void ClientQueueCallback(const char* frame, uint32_t size);

// The running game's key (empty: none), then the game page's button.
void SetRunningGame(const std::string& key);

// Guards ClientSettings between the reader thread that stores the service's settings and the
// page commands that read the download folder.
std::mutex& ClientSettingsMutex();
