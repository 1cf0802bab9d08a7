// The service's login window: the sign-in form, the owner of the tray icon and of its menu
// commands, and the keeper of the open or closed state of the registration and agreement
// windows. Its destruction ends the service's message loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/command_processor.h"
#include "platform/duilib/duilib.h"

class CRegisterWindowWnd;
class CEULAWnd;
template <class Owner>
class UserLoginCommand;

// Window words the service's top-level windows are made with.
inline constexpr DWORD kServiceWindowStyle = 0x96C80000;  // popup, visible, caption, sysmenu
inline constexpr DWORD kServiceWindowExStyle = 0x300;     // window edge | client edge
inline constexpr UINT kServiceWindowIcon = 105;
inline constexpr char kServiceWindowTitle[] = "Brightvale";

class CFrameWindowWnd : public DuiLib::CWindowWnd,
                        public DuiLib::INotifyUI,
                        public DuiLib::IMessageFilterUI {
public:
    CFrameWindowWnd();
    ~CFrameWindowWnd() override;

    LPCTSTR GetWindowClassName() const override { return "UILoginFrame"; }
    UINT GetClassStyle() const override { return 8; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;

    LRESULT OnCreate();
    void InitWindow();
    LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled);
    // The tray menu's commands; handled only for the five ids of the menu.
    LRESULT OnTrayCommand(UINT id, bool& bHandled);

    // Who asked for a sign-in: the person (a click, Enter), the service at start (cached
    // credentials with automatic login), or the retry of one that failed for a passing reason.
    // Only the person's own sign-in may bring the window forward.
    enum class LoginTry { kPerson, kAtStart, kRetry };
    // Posts a login command for this window to the service's processor. A retry keeps the
    // form's message while it runs.
    void QueueLogin(LoginTry kind = LoginTry::kPerson);
    // Shows the window (unless the registration or agreement window is open). A window that
    // was hidden puts the caret in 账号 when it is empty, else in 密码. A reason, when given,
    // shows in the form (also when the window was already shown). Without `activate` the
    // window shows where it is without being raised or taking the keyboard from another one.
    void ShowLogin(const std::string& reason = {}, bool activate = true);
    void HideLogin();
    // A sign-in failed for a reason that may pass (no answer, a server's error): while the
    // window shows, the sign-in is tried again after the retry interval, unless the person
    // edits the form meanwhile.
    void RetryLoginLater();
    // Empties the form, checks "savepwd" and forgets the cached credentials.
    void ClearSavedCredentials();

    // Registration, activation and agreement windows; the show operations are modal and
    // return when the window has closed.
    void ShowRegisterWindow();
    void ShowActivationWindow(const std::string& session_id);
    void ShowEULA();
    void CloseEULA();
    void CloseRegisterWindow();
    // A registration or agreement window's last message: the reference to it is dropped.
    void WindowGone(const DuiLib::CWindowWnd* window);

    // Read without the lock by other threads (the tray's page commands).
    bool register_open() const { return register_open_.load(); }
    bool eula_open() const { return eula_open_.load(); }
    bool login_shown() const { return login_shown_.load(); }
    // The open registration window, for tests and the page commands; null when none.
    CRegisterWindowWnd* register_window() const;
    CEULAWnd* eula_window() const;

    DuiLib::CPaintManagerUI& paintManager() { return m_PaintManager; }

    // Controls by name (null when the layout lacks one).
    DuiLib::CControlUI* closebtn = nullptr;
    DuiLib::CControlUI* loginbtn = nullptr;
    DuiLib::CControlUI* registerbtn = nullptr;
    DuiLib::CControlUI* findbtn = nullptr;
    DuiLib::CLabelUI* alertlbl = nullptr;
    DuiLib::CLabelUI* alertlbl1 = nullptr;
    DuiLib::COptionUI* savepwd = nullptr;
    DuiLib::CEditUI* nameedit = nullptr;
    DuiLib::CEditUI* pwdedit = nullptr;

private:
    LRESULT OnNcHitTest(LPARAM lParam);
    void OnSize();
    // On the GUI thread: the caret into the form's first empty field.
    void FocusForm();
    // The retry's timer fired: signs in again when it still applies.
    void RetryLogin();

    DuiLib::CPaintManagerUI m_PaintManager;
    CRegisterWindowWnd* register_window_ = nullptr;
    CEULAWnd* eula_window_ = nullptr;
    // Written under window_lock; atomics so that readers outside the lock see whole values.
    std::atomic<bool> register_open_{false};
    std::atomic<bool> eula_open_{false};
    std::atomic<bool> login_shown_{false};
    // Cached credentials with automatic login: CreateLoginWindow signs in.
    bool sign_in_at_once_ = false;
    // The person's edits of the form so far: a sign-in that fails after the person started
    // to type is not tried again.
    std::atomic<unsigned> form_edits_{0};
    mutable UICriticalSection window_lock;
    friend CFrameWindowWnd* CreateLoginWindow();
    friend class UserLoginCommand<CFrameWindowWnd>;
};

// The sign-in, on the command processor.
template <class Owner>
class UserLoginCommand : public Dispatcher::Command {
public:
    explicit UserLoginCommand(std::shared_ptr<Owner> owner,
                              typename Owner::LoginTry kind = Owner::LoginTry::kPerson)
        : owner_(std::move(owner)), kind_(kind) {}
    bool Execute() override;

private:
    std::shared_ptr<Owner> owner_;
    typename Owner::LoginTry kind_;
};

// A tray menu's page, on the command processor: opens the client on the page unless the
// registration or agreement window is open.
template <class Owner>
class SystrayMenuCommand : public Dispatcher::Command {
public:
    SystrayMenuCommand(std::shared_ptr<Owner> owner, std::string page)
        : owner_(std::move(owner)), page_(std::move(page)) {}
    bool Execute() override;

private:
    std::shared_ptr<Owner> owner_;
    std::string page_;
};

template <>
bool UserLoginCommand<CFrameWindowWnd>::Execute();
template <>
bool SystrayMenuCommand<CFrameWindowWnd>::Execute();

// Makes the process's login window: hidden, centred, with the window icon. It logs in at
// once when cached credentials and automatic login apply. Null when it could not be made.
// Call on the GUI thread.
CFrameWindowWnd* CreateLoginWindow();
// The process's login window (kept alive while a command still uses it); null when none.
std::shared_ptr<CFrameWindowWnd> LoginWindow();
// Shut-down: destroys the login window if it still lives and drops the process's hold on
// it. Call on the GUI thread once the message loop has ended.
void ReleaseLoginWindow();

// How long a sign-in that failed for a passing reason waits before it tries again.
inline constexpr std::chrono::milliseconds kLoginRetryInterval = std::chrono::seconds(30);
// Another interval (tests); kLoginRetryInterval puts the default back.
void SetLoginRetryIntervalForTesting(std::chrono::milliseconds interval);

// The login window's free functions; each does nothing without a login window (the
// messaging logout of CloseAllWindows runs all the same). ShowLoginWindow empties the form
// first when asked. A reason is the service's own: the session was lost. It shows in the
// form, the window comes up without taking the focus, and a reason that may pass (no answer,
// a server's error) signs in again after the retry interval, as after a failed sign-in.
void ShowLoginWindow(bool clear, const std::string& reason = {});
void BackToLogin();
void CloseAllWindows();
void CloseLoginFrame();
void ShowEULAWindow();

// A name that starts with an ASCII letter and holds only ASCII letters, digits and "_".
bool IsValidAccountName(const std::string& text);
// The passport server's password-recovery page in the desktop's browser.
void OpenFindPasswordPage();
