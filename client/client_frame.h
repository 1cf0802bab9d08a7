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
#include "core/command_processor.h"
#include "core/records.h"
#include "platform/duilib/duilib.h"

class CClientFrameWnd;

// Process-wide: the frame (null before it exists and once the client quits), its handle and
// the processor the commands run on.
extern std::atomic<CClientFrameWnd*> MainFrame;
extern std::atomic<HWND> MainWindowHandle;
Dispatcher::Processor& ClientProcessor();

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

class CClientFrameWnd : public DuiLib::CWindowWnd,
                        public DuiLib::INotifyUI,
                        public DuiLib::IMessageFilterUI {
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
    void QuitOrFinishLogout();
    void ConfirmLogout();

    // Store browser and page operations.
    void OpenPage(const std::string& url);
    void PostInitChannel();
    void PostReloadUserInfo();
    void SetCartCount(int count);
    void BuildStartUrl();
    void DeleteCartCookie();
    void AdjustNickLabelWidth();

    // Windows.
    void Raise();
    void ShowLoading();
    void CloseLoading();
    void CloseChildWindows();
    // Remembers a child window's handle while it is open (the sweep closes it by its handle).
    bool ClaimChild(ChildWindow which);
    void SetChildHandle(ChildWindow which, HWND hwnd);
    void ReleaseChild(ChildWindow which);
    bool IsChildOpen(ChildWindow which) const;
    // Closes an open child by its handle with the code (a window already gone: nothing).
    void CloseChild(ChildWindow which, UINT code);
    HWND ChildHandle(ChildWindow which) const;
    // The PC check (pc_detect.cpp): opens the check for a game and waits until its result
    // window is closed; ShowExistingPCDetect brings an open result window to the front.
    void ShowPCDetect(const std::string& gameId);
    void ShowExistingPCDetect();

    // Fields other threads read.
    std::string sessionId() const;
    std::string userName() const;
    std::string startChannel() const;
    std::string currentChannel() const;
    UserInfoMap userInfo() const;
    void setUserInfo(UserInfoMap map);
    bool loggedIn() const { return m_bLoggedIn.load(); }
    bool logoutPending() const { return m_bLogoutPending.load(); }
    bool closing() const { return m_bClosing.load(); }
    void setClosing() { m_bClosing = true; }
    bool smallScreen() const { return m_bSmallScreen.load(); }
    bool firstPageLoaded() const { return m_bFirstPageLoaded.load(); }
    bool hiddenByClose() const { return m_bHiddenByClose.load(); }
    void setHiddenByClose(bool v) { m_bHiddenByClose = v; }
    int cartCount() const { return m_nCartShown.load(); }

    // A control by name, or null (a skin without it must not crash the client).
    DuiLib::CControlUI* Control(const char* name) const;
    void ShowControl(const char* name, bool show);
    void SetControlText(const char* name, const std::string& text);

    // The download list and the two library lists (download_list.cpp). Each call takes the
    // frame lock; lookups hand out copies. Keys compare on their first 99 characters.
    void AddDownloadRecord(const GameRecord& record);
    std::optional<GameRecord> FindDownload(const std::string& key) const;
    std::vector<GameRecord> Downloads() const;
    bool MarkDownloadFinished(const std::string& url);
    bool MarkDownloadInstalled(const std::string& key);
    void RemoveDownload(const std::string& key, bool erase);
    void UpdateDownloadCounters();
    void FillDownloadPage();
    void ShowDownloadProgress(const GameRecord& record);
    void SetLibraryPageReady(bool ready) { m_bLibraryPageReady = ready; }
    bool libraryPageReady() const { return m_bLibraryPageReady.load(); }
    void AddLocalGameRecord(const GameRecord& record);
    void AddPortalGameRecord(const GameRecord& record);
    std::optional<GameRecord> FindLibraryGame(const std::string& key) const;
    bool HasLocalGameExe(const std::string& path) const;
    std::vector<GameRecord> LocalGames() const;
    std::vector<GameRecord> PortalGames() const;
    bool SetLibraryGamePlayTime(const std::string& key, uint32_t time);
    // JavaScript for the store page and, only while the downloader window is open, for the
    // download page (download_window.cpp).
    void RunInStorePage(const std::string& code);
    bool RunInDownloadPage(const std::string& code);
    // Windows and title-bar parts the service's messages drive (download_window.cpp,
    // service_messages.cpp).
    void ShowDownloader();
    void CloseDownloader();
    void ShowZipError(const std::string& key);
    void ShowLevel(const LevelRecord& record);
    void ReloadAvatar();
    void AddMessages(const MessageRecord* records, int count);
    // Built by the library, navigation, settings and PC-check pieces of the client
    // (library.cpp, navigation_frame.cpp, settings_dialogs.cpp, pc_detect.cpp).
    void UpdateGameButton();
    void OpenChannelPage(const std::string& request);
    void ShowVersion(const std::string& version);
    void ShowCorrectGameInfo(const GameRecord& record);
    void RunPCDetectWindow();

    UICriticalSection& lock() { return m_lock; }
    DuiLib::CPaintManagerUI& paintManager() { return m_PaintManager; }

    // The first command's start fields, taken once.
    bool TakeStartPage(std::string* channel, std::string* url);
    void setCurrentChannel(const std::string& channel);

    // Channels, search and history (navigation_frame.cpp).
    void OpenComingSoonPage();
    void Search();
    void GoHistory(int direction);
    void SelectStoreChannel();
    void UpdateHistoryButtons();
    void FocusMain();
    void ShowAbout();
    void ShowFeedback();
    // The frame's control notifications that move between pages; true when handled.
    bool NavigationNotify(DuiLib::TNotifyUI& msg);
    // While a channel option is activated for a start page, the page its click opens.
    void OfferChannelUrl(const std::string& url);
    bool TakeOfferedChannelUrl(std::string* url);
    // Run once by the next completed page load (the coupon page's activation click).
    void SetAfterLoadAction(void (*action)());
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

// Command objects. Those that need a session send "need-login" to the service without one.
class LogonCommand : public Dispatcher::Command {
public:
    explicit LogonCommand(CClientFrameWnd* frame) : m_frame(frame) {}
    bool Execute() override {
        CheckLogon();
        return true;
    }
    bool CheckLogon();

protected:
    CClientFrameWnd* m_frame;
};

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
    AddToCartCommand(CClientFrameWnd* frame, int count) : LogonCommand(frame), m_count(count) {}
    bool Execute() override;

private:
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

class ShowLogonUrlCommand : public LogonCommand {
public:
    ShowLogonUrlCommand(CClientFrameWnd* frame, std::string url)
        : LogonCommand(frame), m_url(std::move(url)) {}
    bool Execute() override;

private:
    std::string m_url;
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

class LibraryCommand : public LogonCommand {
public:
    LibraryCommand(CClientFrameWnd* frame, std::string url)
        : LogonCommand(frame), m_url(std::move(url)) {}
    bool Execute() override;

private:
    std::string m_url;
};

// Cookie callbacks of the store browser.
void OnSidCookie(const char* value, int count, int total, bool* deleteCookie);
void OnCartCookie(const char* value, int count, int total, bool* deleteCookie);

// Store browser event callbacks.
void OnStoreLoadStart();
void OnStoreLoadEnd();
void OnStoreSetFocus();

// Clicks the store page's activation button.
void ClickActivateButton();

// Whether a URL is one of the store's game pages (store /game/show/id/...).
bool IsStoreGamePage(const std::string& url);

// Addresses of the user web host and the store host.
std::string UserWebUrl(const char* path);
std::string StoreWebUrl(const char* path);
