// What the client's pieces (downloads, library, menus, navigation, the PC check, the settings
// dialogs and the service's messages) use of the main window. The frame implements it and
// drives the pieces; a piece reaches the frame only through this interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command_processor.h"
#include "core/records.h"
#include "platform/duilib/driver_hook.h"
#include "platform/duilib/duilib.h"

inline constexpr UINT WM_SHOW_LOGON = 0x83E3;
inline constexpr UINT WM_SHOW_VERSION_CHECK = 0x83E4;
inline constexpr UINT WM_SHOW_ADD_LOCAL_GAME = 0x83E5;
inline constexpr UINT WM_SHOW_SYS_SETTINGS = 0x83E6;
inline constexpr UINT WM_CONFIRM_LOGOUT = 0x83E7;

inline constexpr DWORD kChildWindowStyle = 0x96C80000;
inline constexpr DWORD kChildWindowExStyle = 0x81;

// The frame's child windows, in the order the sweep closes them.
enum class ChildWindow : int {
    kLoading,
    kDownloader,
    kSysSettings,
    kVersionCheck,
    kPCDetect,
    kZipError,
    kCorrectGameInfo,
    kConfirm,
    kAbout,
    kLocalGame,
    kCount
};

class IFrameServices {
public:
    // The frame's window and its lock: re-entrant, it guards the session texts, the game
    // lists and the child windows' handles.
    virtual HWND GetHWND() const = 0;
    virtual UICriticalSection& lock() = 0;
    // Set once the client quits; from then on no control of the frame is touched.
    virtual bool closing() const = 0;
    virtual std::string sessionId() const = 0;
    virtual void setCurrentChannel(const std::string& channel) = 0;

    // A control by name, or null (a skin without it must not crash the client).
    virtual DuiLib::CControlUI* Control(const char* name) const = 0;
    virtual void ShowControl(const char* name, bool show) = 0;
    virtual void SetControlText(const char* name, const std::string& text) = 0;

    // The child windows: a slot is claimed before its window is made and released by the
    // window's final message; the sweep closes the open ones by their handles.
    virtual bool ClaimChild(ChildWindow which) = 0;
    virtual void SetChildHandle(ChildWindow which, HWND hwnd) = 0;
    virtual void ReleaseChild(ChildWindow which) = 0;
    virtual bool IsChildOpen(ChildWindow which) const = 0;
    virtual HWND ChildHandle(ChildWindow which) const = 0;
    // Closes an open child by its handle with the code (a window already gone: nothing).
    virtual void CloseChild(ChildWindow which, UINT code) = 0;
    virtual void CloseChildWindows() = 0;

    // The store browser and its pages.
    virtual void OpenPage(const std::string& url) = 0;
    virtual void OpenChannelPage(const std::string& request) = 0;
    // JavaScript for the store page and, only while the downloader window is open, for the
    // download page.
    virtual void RunInStorePage(const std::string& code) = 0;
    virtual bool RunInDownloadPage(const std::string& code) = 0;
    // While a channel option is activated for a start page, the page its click opens.
    virtual bool TakeOfferedChannelUrl(std::string* url) = 0;
    // Run once by the next completed page load.
    virtual void SetAfterLoadAction(void (*action)()) = 0;
    virtual void SetLibraryPageReady(bool ready) = 0;
    virtual void PostReloadUserInfo() = 0;
    virtual void SetCartCount(int count) = 0;

    // The download list and the two library lists. Each call takes the frame lock; lookups
    // hand out copies. Keys compare on their first 99 characters.
    virtual void AddDownloadRecord(const GameRecord& record) = 0;
    virtual std::optional<GameRecord> FindDownload(const std::string& key) const = 0;
    virtual std::vector<GameRecord> Downloads() const = 0;
    virtual bool MarkDownloadFinished(const std::string& url) = 0;
    virtual bool MarkDownloadInstalled(const std::string& key) = 0;
    // Takes the download out of the list (also a finished one whose files stay).
    virtual void RemoveDownload(const std::string& key) = 0;
    virtual void UpdateDownloadCounters() = 0;
    virtual void FillDownloadPage() = 0;
    virtual void ShowDownloadProgress(const GameRecord& record) = 0;
    virtual void AddLocalGameRecord(const GameRecord& record) = 0;
    virtual void AddPortalGameRecord(const GameRecord& record) = 0;
    virtual std::optional<GameRecord> FindLibraryGame(const std::string& key) const = 0;
    virtual bool HasLocalGameExe(const std::string& path) const = 0;
    virtual std::vector<GameRecord> LocalGames() const = 0;
    virtual bool SetLibraryGamePlayTime(const std::string& key, uint32_t time) = 0;

    // What the service's messages and the page commands ask of the frame.
    virtual void Raise() = 0;
    virtual void QuitOrFinishLogout() = 0;
    virtual void UpdateGameButton() = 0;
    // The installation failed: the archive (a new download is offered) or a full disk.
    virtual void ShowZipError(const std::string& key, bool diskFull) = 0;
    // A yes/no question, modal: true for yes; false when no, or when no question can be shown.
    virtual bool Confirm(const std::string& question) = 0;
    virtual void ShowCorrectGameInfo(const GameRecord& record) = 0;
    virtual void ShowVersion(const std::string& version) = 0;
    virtual void ShowLevel(const LevelRecord& record) = 0;
    virtual void ReloadAvatar() = 0;
    virtual void AddMessages(const MessageRecord* records, int count) = 0;
    virtual void ShowPCDetect(const std::string& gameId) = 0;
    virtual void RunPCDetectWindow() = 0;

    // Tells a test build's driver of a moment whose subject is the frame.
    virtual void TellDriverOfFrame(DuiLib::DriverMoment moment) = 0;

protected:
    ~IFrameServices() = default;
};

// The frame: null before it exists and again once the client quits.
IFrameServices* CurrentFrame();
// The frame's window handle, for those that only post to it.
extern std::atomic<HWND> MainWindowHandle;
// The processor the client's commands run on.
Dispatcher::Processor& ClientProcessor();

// Command objects of the frame that the pieces post. Those that need a session send
// "need-login" to the service without one.
class LogonCommand : public Dispatcher::Command {
public:
    explicit LogonCommand(IFrameServices* frame) : m_frame(frame) {}
    bool Execute() override {
        CheckLogon();
        return true;
    }
    bool CheckLogon();

protected:
    IFrameServices* m_frame;
};

class ShowLogonUrlCommand : public LogonCommand {
public:
    ShowLogonUrlCommand(IFrameServices* frame, std::string url)
        : LogonCommand(frame), m_url(std::move(url)) {}
    bool Execute() override;

private:
    std::string m_url;
};

class LibraryCommand : public LogonCommand {
public:
    LibraryCommand(IFrameServices* frame, std::string url)
        : LogonCommand(frame), m_url(std::move(url)) {}
    bool Execute() override;

private:
    std::string m_url;
};
