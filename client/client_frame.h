// The client's main window, its loading splash and log-out question, the custom controls of
// its layout, and the command objects that run on the client's processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client_state.h"
#include "client/frame_services.h"
#include "client/navigation_windows.h"
#include "core/command_processor.h"
#include "core/records.h"
#include "platform/duilib/duilib.h"

class CClientFrameWnd;

// Process-wide: the frame (null before it exists and once the client quits). Its handle and
// the processor the commands run on are in frame_services.h.
extern std::atomic<CClientFrameWnd*> MainFrame;

class CClientFrameWnd : public DuiLib::CWindowWnd,
                        public DuiLib::INotifyUI,
                        public DuiLib::IMessageFilterUI,
                        public IFrameServices {
public:
    explicit CClientFrameWnd(const std::string& commandLine, const char* environmentSession);
    ~CClientFrameWnd() override;

    LPCTSTR GetWindowClassName() const override { return "UIMainFrame"; }
    UINT GetClassStyle() const override { return 8; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    LRESULT MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) override {
        bHandled = false;
        return 0;
    }

    // Session transitions.
    void OnLogin(const std::string& sessionId, const char* userName);
    void ResetLogin();
    void Logout();
    void QuitOrFinishLogout() override;
    void ConfirmLogout();
    bool Confirm(const std::string& question) override;

    // Store browser and page operations.
    void OpenPage(const std::string& url) override;
    void PostInitChannel();
    void PostReloadUserInfo() override;
    void SetCartCount(int count) override;
    void BuildStartUrl();
    void DeleteCartCookie();
    void AdjustNickLabelWidth();

    // Windows.
    HWND GetHWND() const override { return CWindowWnd::GetHWND(); }
    void Raise() override;
    void ShowLoading();
    void CloseLoading();
    void CloseChildWindows() override;
    // Remembers a child window's handle while it is open (the sweep closes it by its handle).
    bool ClaimChild(ChildWindow which) override;
    void SetChildHandle(ChildWindow which, HWND hwnd) override;
    void ReleaseChild(ChildWindow which) override;
    bool IsChildOpen(ChildWindow which) const override;
    void CloseChild(ChildWindow which, UINT code) override;
    HWND ChildHandle(ChildWindow which) const override;
    // The PC check: opens the check for a game and waits until its result window is closed;
    // ShowExistingPCDetect brings an open result window to the front.
    void ShowPCDetect(const std::string& gameId) override;
    void ShowExistingPCDetect();

    // Fields other threads read.
    std::string sessionId() const override;
    std::string userName() const;
    std::string startChannel() const;
    std::string currentChannel() const;
    UserInfoMap userInfo() const;
    void setUserInfo(UserInfoMap map);
    bool loggedIn() const { return m_bLoggedIn.load(); }
    bool logoutPending() const { return m_bLogoutPending.load(); }
    bool closing() const override { return m_bClosing.load(); }
    void setClosing() { m_bClosing = true; }
    bool smallScreen() const { return m_bSmallScreen.load(); }
    bool firstPageLoaded() const { return m_bFirstPageLoaded.load(); }
    bool hiddenByClose() const { return m_bHiddenByClose.load(); }
    void setHiddenByClose(bool v) { m_bHiddenByClose = v; }
    int cartCount() const { return m_nCartShown.load(); }

    DuiLib::CControlUI* Control(const char* name) const override;
    void ShowControl(const char* name, bool show) override;
    void SetControlText(const char* name, const std::string& text) override;

    // The download list and the two library lists (client_frame_lists.cpp).
    void AddDownloadRecord(const GameRecord& record) override;
    std::optional<GameRecord> FindDownload(const std::string& key) const override;
    std::vector<GameRecord> Downloads() const override;
    bool MarkDownloadFinished(const std::string& url) override;
    bool MarkDownloadInstalled(const std::string& key) override;
    void RemoveDownload(const std::string& key) override;
    void UpdateDownloadCounters() override;
    void FillDownloadPage() override;
    void ShowDownloadProgress(const GameRecord& record) override;
    void SetLibraryPageReady(bool ready) override { m_bLibraryPageReady = ready; }
    bool libraryPageReady() const { return m_bLibraryPageReady.load(); }
    void AddLocalGameRecord(const GameRecord& record) override;
    void AddPortalGameRecord(const GameRecord& record) override;
    std::optional<GameRecord> FindLibraryGame(const std::string& key) const override;
    bool HasLocalGameExe(const std::string& path) const override;
    std::vector<GameRecord> LocalGames() const override;
    std::vector<GameRecord> PortalGames() const;
    bool SetLibraryGamePlayTime(const std::string& key, uint32_t time) override;
    void RunInStorePage(const std::string& code) override;
    bool RunInDownloadPage(const std::string& code) override;
    // Windows and title-bar parts the service's messages drive.
    void ShowDownloader();
    void ShowZipError(const std::string& key, bool diskFull) override;
    void ShowLevel(const LevelRecord& record) override;
    void ReloadAvatar() override;
    void AddMessages(const MessageRecord* records, int count) override;
    // Run by the library, navigation, settings and PC-check pieces of the client.
    void UpdateGameButton() override;
    void OpenChannelPage(const std::string& request) override;
    void ShowVersion(const std::string& version) override;
    void ShowCorrectGameInfo(const GameRecord& record) override;
    void RunPCDetectWindow() override;

    UICriticalSection& lock() override { return m_lock; }
    DuiLib::CPaintManagerUI& paintManager() { return m_PaintManager; }
    void TellDriverOfFrame(DuiLib::DriverMoment moment) override;

    // The first command's start fields, taken once.
    bool TakeStartPage(std::string* channel, std::string* url);
    void setCurrentChannel(const std::string& channel) override;

    // Channels, search and history.
    void OpenComingSoonPage();
    void Search();
    void GoHistory(int direction);
    void SelectStoreChannel();
    void UpdateHistoryButtons();
    void FocusMain();
    void ShowAbout();
    void ShowFeedback();
    void OfferChannelUrl(const std::string& url);
    bool TakeOfferedChannelUrl(std::string* url) override;
    void SetAfterLoadAction(void (*action)()) override;
    void RunAfterLoadAction();

private:
    friend class AddToCartCommand;
    LRESULT OnCreate();
    void OnSize();
    LRESULT OnNcHitTest(LPARAM lParam);
    LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void FindControls();

    DuiLib::CPaintManagerUI m_PaintManager;
    std::map<std::string, DuiLib::CControlUI*> m_controls;
    std::atomic<bool> m_bControlsFound{false};

    std::atomic<bool> m_bLoggedIn{false};
    std::atomic<bool> m_bLogoutPending{false};
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bSmallScreen{false};
    std::atomic<bool> m_bFirstPageLoaded{false};
    std::atomic<bool> m_bHiddenByClose{false};
    std::atomic<int> m_nCartShown{-1};

    mutable UICriticalSection m_lock;  // guards the texts, maps and child handles below
    std::string m_sessionId;
    std::string m_userName;
    std::string m_currentChannel = "store";
    std::string m_startChannel;
    std::string m_startUrl;
    UserInfoMap m_userInfo;
    std::string m_offeredChannelUrl;
    bool m_channelUrlOffered = false;
    void (*m_afterLoad)() = nullptr;
    std::vector<GameRecord> m_localGames, m_portalGames, m_downloads;
    std::atomic<bool> m_bLibraryPageReady{false};
    HWND m_children[static_cast<int>(ChildWindow::kCount)] = {};
    bool m_childOpen[static_cast<int>(ChildWindow::kCount)] = {};
};

// The splash shown until the first store page has loaded.
class CLoadingWnd : public DuiLib::WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return "UILoadingFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    virtual void OnTimer(DuiLib::TNotifyUI& msg);
    int frame() const { return m_nFrame; }

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override;

private:
    DuiLib::CControlUI* m_pMain = nullptr;
    int m_nFrame = 0;
};

// The question window while one is shown, or null (GUI thread only).
DuiLib::WindowImplBase* OpenConfirmWindow();

// The yes/no question: "okbtn" answers 1, cancel and close answer 2.
class CConfirmWnd : public DuiLib::WindowImplBase {
public:
    explicit CConfirmWnd(std::string question) : m_question(std::move(question)) {}
    LPCTSTR GetWindowClassName() const override { return "UIConfirmFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "confirm.xml"; }

private:
    std::string m_question;
};

// Custom controls of the frame's layout.
class CCategoryOptionUI : public DuiLib::COptionUI {
public:
    LPCTSTR GetClass() const override { return "CategoryOptionUI"; }
    void DoEvent(DuiLib::TEventUI& event) override;
};

class CDialogBuilderCallbackEx : public DuiLib::IDialogBuilderCallback {
public:
    DuiLib::CControlUI* CreateControl(LPCTSTR pstrClass) override;
};

// Command objects of the frame alone (those the pieces post are in frame_services.h).
class InitChannelCommand : public Dispatcher::Command {
public:
    explicit InitChannelCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override;

private:
    CClientFrameWnd* m_frame;
};

class UserInfoCommand : public Dispatcher::Command {
public:
    explicit UserInfoCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override;

private:
    CClientFrameWnd* m_frame;
};

class ReloadUserInfoCommand : public Dispatcher::Command {
public:
    explicit ReloadUserInfoCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override;

private:
    CClientFrameWnd* m_frame;
};

class AddToCartCommand : public LogonCommand {
public:
    AddToCartCommand(CClientFrameWnd* frame, int count)
        : LogonCommand(frame), m_window(frame), m_count(count) {}
    bool Execute() override;

private:
    CClientFrameWnd* m_window;
    int m_count;
};

class CreateCEFCommand : public Dispatcher::Command {
public:
    explicit CreateCEFCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override {
        m_frame->BuildStartUrl();
        return true;
    }

private:
    CClientFrameWnd* m_frame;
};

class AttendCommand : public LogonCommand {
public:
    using LogonCommand::LogonCommand;
    bool Execute() override;
};

class CloseClientCommand : public Dispatcher::Command {
public:
    explicit CloseClientCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override;

private:
    CClientFrameWnd* m_frame;
};

// Cookie callbacks of the store browser.
void OnSidCookie(const char* value, int count, int total, bool* deleteCookie);
void OnCartCookie(const char* value, int count, int total, bool* deleteCookie);

// On the GUI thread, before the frame exists: the store's first page (that of the command
// line) starts loading in a browser that waits hidden, and the frame's BuildStartUrl takes it
// in. False when it could not be started; BuildStartUrl then makes the browser itself.
bool StartStorePageAhead(const ClientCommandLine& line);

// Store browser event callbacks.
void OnStoreLoadStart();
void OnStoreLoadEnd();
void OnStoreSetFocus();
