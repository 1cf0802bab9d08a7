/*
 * Runs the login window from creation to destruction and turns what happens in it into work for a
 * background command processor. Window messages enter through HandleMessage, control events
 * through Notify and the Enter key through MessageHandler; a sign-in becomes a queued
 * UserLoginCommand, which reads the form, asks the portal and then hides the window, shows the
 * reason or opens the activation window. One shared pointer behind a mutex holds the window, and
 * queued commands hold copies of it. The open flags and child window pointers change under
 * window_lock, which is released before a modal loop starts, because closing a child from inside
 * that loop or from another thread needs the same lock.
 */
#include "service/ui/frame_window_wnd.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "browser/cef_web_browser.h"
#include "core/server_address.h"
#include "platform/os/shell_open.h"
#include "service/db/user_data.h"
#include "service/im_module.h"
#include "service/portal_api.h"
#include "service/portal_login.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"
#include "service/ui/register_window_wnd.h"
#include "service/ui/service_processor.h"
#include "service/ui/service_tray.h"

using namespace DuiLib;

namespace {

// Guards the pointer alone, not the window. Callers take a copy through LoginWindow and work on it
// unlocked; OnFinalMessage locks this mutex too, so holding it while destroying the window would
// deadlock.
std::mutex login_window_mutex;
std::shared_ptr<CFrameWindowWnd> login_window;

// The timer of the sign-in's retry, on the login button.
constexpr UINT kRetryLoginTimer = 1;
// Atomic because the processor's thread and the window's thread may both read it when they arm the
// retry timer.
std::atomic<std::int64_t> retry_interval_ms{kLoginRetryInterval.count()};

void SetLabel(CLabelUI* label, const char* text, bool show) {
    if (label == nullptr) return;
    label->SetText(text);
    label->SetVisible(show);
}

// A missing control reads as empty text, so the sign-in treats it like a field left blank.
std::string ControlText(CControlUI* control) {
    return control != nullptr ? control->GetText().Str() : std::string();
}

// The portal hears the version held before the user's settings are read, as at every read
// of them; on the processor, so the window's thread does not wait for the portal, and
// ahead of an automatic login posted after it.
class ReportStoredVersionCommand : public Dispatcher::Command {
public:
    explicit ReportStoredVersionCommand(std::string version) : version_(std::move(version)) {}
    bool Execute() override {
        ReportStoredVersion(version_);
        return true;
    }

private:
    std::string version_;
};

}  // namespace

// Built on first use, and shared by everything posted here, so commands from different callers go
// through one queue.
Dispatcher::Processor& ServiceProcessor() {
    static Dispatcher::Processor processor;
    return processor;
}

// --- the process's login window ---

std::shared_ptr<CFrameWindowWnd> LoginWindow() {
    // The caller gets its own share of the window, so the object outlives a reset of the global
    // pointer for as long as the copy exists.
    std::lock_guard<std::mutex> guard(login_window_mutex);
    return login_window;
}

// Create delivers WM_CREATE before it returns, so OnCreate and InitWindow have already filled the
// form and decided sign_in_at_once_ by the time the icon is set. The automatic login is queued
// last, after HideLogin.
CFrameWindowWnd* CreateLoginWindow() {
    auto window = std::make_shared<CFrameWindowWnd>();
    {
        // Kept before creation: the window's own start may queue the automatic login.
        std::lock_guard<std::mutex> guard(login_window_mutex);
        login_window = window;
    }
    if (window->Create(nullptr, kServiceWindowTitle, kServiceWindowStyle, kServiceWindowExStyle, 0,
                       0, 0, 0) == nullptr) {
        // The local pointer still owns the window here, so clearing the global one under the lock
        // does not run the destructor inside it.
        std::lock_guard<std::mutex> guard(login_window_mutex);
        login_window.reset();
        return nullptr;
    }
    window->SetIcon(kServiceWindowIcon);
    window->CenterWindow();
    // This takes effect because InitWindow set login_shown_ to true; with the flag false HideLogin
    // would return at once and the window, whose style makes it visible, would stay on screen.
    window->HideLogin();
    if (window->sign_in_at_once_) window->QueueLogin(CFrameWindowWnd::LoginTry::kAtStart);
    return window.get();
}

void ReleaseLoginWindow() {
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    // DestroyWindow leads to OnFinalMessage, which locks login_window_mutex, so the lock is taken
    // only afterwards. The local copy keeps the object alive throughout.
    if (window && IsWindow(window->GetHWND())) DestroyWindow(window->GetHWND());
    std::lock_guard<std::mutex> guard(login_window_mutex);
    login_window.reset();
}

// Takes effect the next time RetryLoginLater arms the timer; one already running keeps its old
// interval.
void SetLoginRetryIntervalForTesting(std::chrono::milliseconds interval) {
    retry_interval_ms = interval.count();
}

void ShowLoginWindow(bool clear, const std::string& reason) {
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    if (!window) return;
    // Emptied first, so that the caret goes to the field the person must fill in.
    if (clear) window->ClearSavedCredentials();
    const bool lost = !reason.empty();
    window->ShowLogin(reason, !lost);
    // Arming does not depend on whether ShowLogin really showed the window: RetryLogin checks
    // login_shown_ when the timer fires and gives up if it is hidden.
    if (lost && LoginFailureMayPass(reason)) window->RetryLoginLater();
}

void BackToLogin() {
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    if (!window) return;
    // Both closes must come first. ShowLogin returns without doing anything while either open flag
    // is set, and these calls clear the flags themselves rather than waiting for the modal loops
    // to end.
    window->CloseEULA();
    window->CloseRegisterWindow();
    window->ShowLogin();
}

void CloseAllWindows() {
    ImModule::Instance().Logout();
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    if (!window) return;
    window->CloseEULA();
    window->CloseRegisterWindow();
    window->HideLogin();
}

void CloseLoginFrame() {
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    if (window) window->Close(1);
}

void ShowEULAWindow() {
    std::shared_ptr<CFrameWindowWnd> window = LoginWindow();
    if (window) window->ShowEULA();
}

// Compares byte ranges by hand, so the result does not depend on the locale and bytes above 0x7F
// are refused. "a_1" passes; "1a", "_a" and the empty string do not. Length is not judged here:
// the sign-in applies its own limit of 3 to 20.
bool IsValidAccountName(const std::string& text) {
    auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.empty() || !letter(static_cast<unsigned char>(text[0]))) return false;
    for (unsigned char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

void OpenFindPasswordPage() {
    const std::string url = ServerUrl("passport_server", ServerScheme::kHttps, "/find");
    if (!url.empty()) os::ShellOpen(url, os::kOpenWebUrl);
}

// --- the window ---

CFrameWindowWnd::CFrameWindowWnd() = default;
CFrameWindowWnd::~CFrameWindowWnd() = default;

// The lock covers the read only. The window deletes itself after its last message, so the returned
// pointer does not keep it alive.
CRegisterWindowWnd* CFrameWindowWnd::register_window() const {
    std::lock_guard<UICriticalSection> guard(window_lock);
    return register_window_;
}

CEULAWnd* CFrameWindowWnd::eula_window() const {
    std::lock_guard<UICriticalSection> guard(window_lock);
    return eula_window_;
}

LRESULT CFrameWindowWnd::OnCreate() {
    // Drops the system caption; the skin supplies the title area instead, and OnNcHitTest makes it
    // draggable.
    SetWindowLong(m_hWnd, GWL_STYLE, (GetWindowLong(m_hWnd, GWL_STYLE) & ~WS_CAPTION) | 0x06000000);
    m_PaintManager.Init(m_hWnd);
    // This registration is what brings key presses to MessageHandler before the focused control
    // sees them.
    m_PaintManager.AddPreMessageFilter(this);
    CDialogBuilder builder;
    CControlUI* root = builder.Create("service.xml", nullptr, nullptr, &m_PaintManager, nullptr);
    // Answering WM_CREATE with -1 makes the system abandon the window, so Create yields null and
    // CreateLoginWindow reports the failure.
    if (root == nullptr) return -1;
    m_PaintManager.AttachDialog(root);
    m_PaintManager.AddNotifier(this);
    const SIZE init = m_PaintManager.GetInitSize();
    if (init.cx > 0 && init.cy > 0) ResizeClient(init.cx, init.cy);
    InitWindow();
    return 0;
}

// Looks the controls up once and keeps the pointers; a layout may lack any of them, which is why
// later uses test for null. Then it fills the form from the cached credentials, if there are some,
// and loads that user's settings.
void CFrameWindowWnd::InitWindow() {
    login_shown_ = true;
    closebtn = m_PaintManager.FindControl("closebtn");
    loginbtn = m_PaintManager.FindControl("loginbtn");
    nameedit = static_cast<CEditUI*>(m_PaintManager.FindControl("nameedit"));
    pwdedit = static_cast<CEditUI*>(m_PaintManager.FindControl("pwdedit"));
    findbtn = m_PaintManager.FindControl("findbtn");
    registerbtn = m_PaintManager.FindControl("registerbtn");
    alertlbl = static_cast<CLabelUI*>(m_PaintManager.FindControl("alertlbl"));
    alertlbl1 = static_cast<CLabelUI*>(m_PaintManager.FindControl("alertlbl1"));
    savepwd = static_cast<COptionUI*>(m_PaintManager.FindControl("savepwd"));
    if (nameedit != nullptr) nameedit->SetFocus();

    std::string name, password;
    // Without cached credentials the form stays empty, no settings are loaded and no automatic
    // login follows.
    if (LoadCachedCredentials(name, password) != kDbOk) return;
    if (nameedit != nullptr) nameedit->SetText(name.c_str());
    if (pwdedit != nullptr) pwdedit->SetText(password.c_str());
    if (savepwd != nullptr) savepwd->Selected(true);
    ServiceSettings settings;
    // The command copies the version string now, before set_settings below replaces the settings
    // it comes from.
    ServiceProcessor().Post(
        new ReportStoredVersionCommand(ServiceContext::Instance().settings().version_info));
    if (LoadUserSettings(name, settings) == kDbOk) {
        ServiceContext::Instance().set_settings(settings);
        // Queued once the window is hidden (CreateLoginWindow): a failure that came back
        // before would show the window and then see it hidden.
        sign_in_at_once_ = settings.auto_login != 0;
    }
}

void CFrameWindowWnd::QueueLogin(LoginTry kind) {
    std::shared_ptr<CFrameWindowWnd> self = LoginWindow();
    // Only the process's login window signs in; it stays alive while the command runs.
    if (self.get() != this) return;
    // The command receives the shared pointer itself, so the window object cannot be freed between
    // posting and the end of Execute.
    ServiceProcessor().Post(new UserLoginCommand<CFrameWindowWnd>(std::move(self), kind));
}

void CFrameWindowWnd::ShowLogin(const std::string& reason, bool activate) {
    bool appears = false;
    {
        std::lock_guard<UICriticalSection> guard(window_lock);
        // A registration or agreement window takes precedence: the login window neither appears
        // nor comes forward, and this call puts no reason into the form.
        if (register_open_ || eula_open_) return;
        if (!login_shown_) {
            // The window and its flag change under one lock, so a HideLogin from another thread
            // cannot slip between them and leave the flag disagreeing with the screen.
            ShowWindow(true, activate);
            login_shown_ = true;
            appears = true;
        }
        // Asked again while shown (the frame's 登录 with the window behind the frame): it comes
        // forward, its fields as the person left them.
        if (activate) SetForegroundWindow(m_hWnd);
    }
    if (!appears && reason.empty()) return;
    // After the show, in order on the GUI thread: the caret first, whose move empties the
    // form's messages, then the reason.
    std::shared_ptr<CFrameWindowWnd> self = LoginWindow();
    if (self.get() != this) return;
    // The task may run later than this call, so it owns a share of the object and checks that the
    // native window still exists before touching controls.
    RunOnGuiOrPost([self = std::move(self), appears, reason] {
        if (!IsWindow(self->GetHWND())) return;
        if (appears) self->FocusForm();
        if (!reason.empty()) SetLabel(self->alertlbl, reason.c_str(), true);
    });
}

void CFrameWindowWnd::FocusForm() {
    CEditUI* field = nameedit;
    // With an empty name the caret goes to the name field; with "bob" filled in it goes to the
    // password. A layout without a password field keeps the caret in the name field, and one
    // without a name field uses the password.
    if (field == nullptr || (!field->GetText().IsEmpty() && pwdedit != nullptr)) field = pwdedit;
    if (field == nullptr) return;
    // The field may still hold the form's focus from before the window was hidden: its view
    // takes the keyboard back all the same.
    field->SetFocus();
}

void CFrameWindowWnd::HideLogin() {
    std::lock_guard<UICriticalSection> guard(window_lock);
    // The flag makes a second hide harmless, so the sign-in, the close button and CloseAllWindows
    // can each call this without checking first.
    if (!login_shown_) return;
    ShowWindow(false, false);
    login_shown_ = false;
}

void CFrameWindowWnd::RetryLoginLater() {
    if (loginbtn == nullptr) return;
    // The timer belongs to the login button, so its firing arrives in Notify as a "timer" event
    // with that button as sender. An interval of zero or less is raised to 1 ms.
    m_PaintManager.SetTimer(loginbtn, kRetryLoginTimer,
                            static_cast<UINT>(std::max<std::int64_t>(1, retry_interval_ms.load())));
}

void CFrameWindowWnd::RetryLogin() {
    // The timer would go on firing, so it is killed first: one arming gives one try. If that try
    // fails for a passing reason, the login command arms it again.
    m_PaintManager.KillTimer(loginbtn, kRetryLoginTimer);
    const ServiceContext& context = ServiceContext::Instance();
    // Hidden by the person, signed in meanwhile, or the form emptied: nothing to try.
    if (!login_shown_ || !context.sid().empty() || !context.ssid().empty()) return;
    if (ControlText(nameedit).empty() || ControlText(pwdedit).empty()) return;
    QueueLogin(LoginTry::kRetry);
}

void CFrameWindowWnd::ClearSavedCredentials() {
    if (nameedit != nullptr) nameedit->SetText("");
    if (pwdedit != nullptr) pwdedit->SetText("");
    // The box is left ticked for the next sign-in, even when the call came from a sign-in made
    // with it unticked.
    if (savepwd != nullptr) savepwd->Selected(true);
    DeleteCachedCredentials();
}

LRESULT CFrameWindowWnd::OnNcHitTest(LPARAM lParam) {
    // Each half is read as a signed 16-bit number, because a monitor left of or above the primary
    // one has negative coordinates: 0xFF9C is -100, not 65436.
    POINT pt{static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF)};
    ScreenToClient(m_hWnd, &pt);
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const RECT caption = m_PaintManager.GetCaptionRect();
    // The caption rectangle's left and right are margins from the client edges, while top and
    // bottom are plain coordinates. With a client width of 300, left 0 and right 30, the draggable
    // strip covers x from 0 to 269.
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
        pt.y >= caption.top && pt.y < caption.bottom) {
        CControlUI* control = m_PaintManager.FindControl(pt);
        if (control != nullptr) {
            const std::string cls = control->GetClass();
            // HTCAPTION lets the system move the window by this point. Buttons, options and text
            // controls stay HTCLIENT, since otherwise they would get no clicks inside the title
            // strip.
            if (cls != "ButtonUI" && cls != "OptionUI" && cls != "TextUI") return HTCAPTION;
        }
    }
    return HTCLIENT;
}

void CFrameWindowWnd::OnSize() {
    const SIZE corner = m_PaintManager.GetRoundCorner();
    // A zero corner size means the skin asks for no rounding, so the window's shape is left alone.
    if (corner.cx == 0 && corner.cy == 0) return;
    SetWindowRoundRegion(m_hWnd, corner.cx, corner.cy);
}

LRESULT CFrameWindowWnd::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) {
    if (wParam == SC_CLOSE) {
        // Kept as designed: Alt+F4 ends the service without asking, even while a game runs.
        PostQuitMessage(0);
        bHandled = true;
        return 0;
    }
    const bool zoomed = IsZoomed(m_hWnd);
    const LRESULT result = DefWindowProc(m_hWnd, uMsg, wParam, lParam);
    // The state is compared before and after the default handling, so the buttons change only when
    // the command really maximised or restored. Going from maximised to normal, zoomed is true:
    // "maxbtn" appears and "restorebtn" disappears.
    if (zoomed != IsZoomed(m_hWnd)) {
        CControlUI* max = m_PaintManager.FindControl("maxbtn");
        CControlUI* restore = m_PaintManager.FindControl("restorebtn");
        if (max != nullptr) max->SetVisible(zoomed);
        if (restore != nullptr) restore->SetVisible(!zoomed);
    }
    bHandled = true;
    return result;
}

LRESULT CFrameWindowWnd::OnTrayCommand(UINT id, bool& bHandled) {
    const char* page = nullptr;
    switch (id) {
        case kMenuStore:
            page = "store";
            break;
        case kMenuInfo:
            page = "info";
            break;
        case kMenuCommunity:
            page = "community";
            break;
        case kMenuLibrary:
            page = "library";
            break;
        case kMenuExit:
            // Exit takes the notification route, so the confirmation and the closing order live in
            // one place, the "winexit" branch of Notify.
            m_PaintManager.SendNotify(nullptr, "winexit", 0, 0, false);
            bHandled = true;
            return 0;
        default:
            // An id that is not in the menu is reported as unhandled, so HandleMessage passes the
            // WM_COMMAND on.
            bHandled = false;
            return 0;
    }
    std::shared_ptr<CFrameWindowWnd> self = LoginWindow();
    if (self.get() == this) {
        ServiceProcessor().Post(new SystrayMenuCommand<CFrameWindowWnd>(std::move(self), page));
    }
    bHandled = true;
    return 0;
}

// Messages marked handled end here with their result. The others go first to the paint manager,
// which draws the skin and feeds the controls, and then to the base class, so a case that only
// adds a side effect must set handled to false.
LRESULT CFrameWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    bool handled = true;
    LRESULT result = 0;
    switch (uMsg) {
        case WM_CREATE:
            return OnCreate();
        case WM_DESTROY:
            // Ends the message loop of the thread that owns the window; the message still travels
            // on so that the base class can finish its own clean-up.
            PostQuitMessage(0);
            handled = false;
            break;
        case WM_CLOSE:
            handled = false;
            break;
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) OnSize();
            handled = false;
            break;
        case WM_GETMINMAXINFO: {
            RECT work{};
            // Limits a maximised window to the work area, since a window without a system caption
            // would otherwise cover the taskbar. A work area from 0,0 to 1920,1040 gives a maximum
            // size of 1920 by 1040.
            if (lParam != 0 && GetWorkArea(POINT{0, 0}, &work)) {
                auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
                info->ptMaxPosition = POINT{0, 0};
                info->ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
            }
            handled = false;
            break;
        }
        case WM_NCACTIVATE:
            if (IsIconic(m_hWnd)) {
                handled = false;
                break;
            }
            // Skips the default handling, which would paint a system title bar over the skin. The
            // 1 for a deactivation lets it go ahead; a 0 there would refuse it.
            return wParam == 0 ? 1 : 0;
        case WM_NCCALCSIZE:
        case WM_NCPAINT:
            // Zero for WM_NCCALCSIZE makes the whole window client area, and zero for WM_NCPAINT
            // leaves no system frame drawn, so the skin covers everything.
            return 0;
        case WM_NCHITTEST:
            return OnNcHitTest(lParam);
        case WM_SYSCOMMAND:
            result = OnSysCommand(uMsg, wParam, lParam, handled);
            break;
        case WM_COMMAND:
            result = OnTrayCommand(LOWORD(wParam), handled);
            break;
        case kTrayCallbackMessage:
            result = ServiceTray().OnTrayNotification(wParam, lParam);
            handled = result != 0;
            break;
        default:
            handled = false;
            break;
    }
    if (handled) return result;
    if (m_PaintManager.MessageHandler(uMsg, wParam, lParam, result)) return result;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CFrameWindowWnd::OnFinalMessage(HWND) {
    m_PaintManager.RemovePreMessageFilter(this);
    m_PaintManager.RemoveNotifier(this);
    // The process lets go of the window; a command still running keeps it until it ends.
    std::shared_ptr<CFrameWindowWnd> last;
    {
        std::lock_guard<std::mutex> guard(login_window_mutex);
        // The pointer is moved out under the lock but released when the function ends, after the
        // guard is gone. That release may destroy this very object, so nothing may use the
        // window's members after this block.
        if (login_window.get() == this) last = std::move(login_window);
    }
}

// Receives the control events and the timer. Each named event type returns after its own branch,
// so the code at the end deals with clicks alone.
void CFrameWindowWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "winexit") {
        // The child windows are closed before the login window itself, whose destruction ends the
        // message loop. A refused confirmation leaves everything as it was.
        if (ConfirmExit()) {
            CloseAllWindows();
            Close(1);
        }
        return;
    }
    if (msg.sType == "timer") {
        if (msg.pSender == loginbtn && msg.wParam == kRetryLoginTimer) RetryLogin();
        return;
    }
    if (msg.sType == "textchanged") {
        // The person edits the form: no try of ours sends what is half typed.
        if (msg.pSender == nameedit || msg.pSender == pwdedit) {
            // A login already running compares this count with the one it noted at its start:
            // noted 4 and found 5 means no retry is armed. Killing the timer covers the other
            // case, a retry that is still waiting.
            ++form_edits_;
            m_PaintManager.KillTimer(loginbtn, kRetryLoginTimer);
        }
        return;
    }
    if (msg.sType == "setfocus") {
        if (msg.pSender != nullptr && (msg.pSender == nameedit || msg.pSender == pwdedit)) {
            // Old messages vanish when the person returns to a field. ShowLogin relies on this
            // order: it moves the caret first and writes the reason second, or the reason would be
            // wiped at once.
            SetLabel(alertlbl, "", false);
            SetLabel(alertlbl1, "", false);
        }
        return;
    }
    if (msg.sType != "click" || msg.pSender == nullptr) return;
    if (msg.pSender == closebtn) {
        ServiceContext::Instance().logged_out = false;
        HideLogin();
    } else if (msg.pSender == loginbtn) {
        QueueLogin();
    } else if (msg.pSender == findbtn) {
        OpenFindPasswordPage();
    } else if (msg.pSender == registerbtn) {
        // Hidden first, because ShowRegisterWindow is modal and returns only when the registration
        // window has closed.
        HideLogin();
        ShowRegisterWindow();
    }
}

// Enter moves the caret to the first empty field and signs in once both are filled. Returning 1
// marks the key as used; other messages return 0 and go their normal way.
LRESULT CFrameWindowWnd::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool&) {
    if (uMsg != WM_KEYDOWN || wParam != VK_RETURN) return 0;
    if (nameedit != nullptr && nameedit->GetText().IsEmpty()) {
        nameedit->SetFocus();
    } else if (pwdedit != nullptr && pwdedit->GetText().IsEmpty()) {
        pwdedit->SetFocus();
    } else {
        QueueLogin();
    }
    return 1;
}

// --- commands ---

template <>
bool UserLoginCommand<CFrameWindowWnd>::Execute() {
    CFrameWindowWnd& window = *owner_;
    ServiceContext& context = ServiceContext::Instance();
    // Noted before the fields are read, so an edit made at any point during the portal's answer
    // shows up as a difference later.
    const unsigned edits = window.form_edits_;
    // A session, active or still awaiting activation, means an earlier command has already signed
    // in. A second click queued behind the first therefore ends here.
    if (!context.sid().empty() || !context.ssid().empty()) {
        window.HideLogin();
        return true;
    }
    // The reason of the last failure stays in sight while it is tried again.
    if (window.alertlbl != nullptr && kind_ != CFrameWindowWnd::LoginTry::kRetry)
        window.alertlbl->SetText("");
    const std::string name = ControlText(window.nameedit);
    if (name.empty()) {
        SetLabel(window.alertlbl, "请输入账号名称", true);
        return true;
    }
    // The checks run from form to length, and the portal is asked only when all pass. "ab" with a
    // password clears the format check but fails the length one; 20 characters are accepted and 21
    // are not.
    if (!IsValidAccountName(name)) {
        SetLabel(window.alertlbl, "账号名称格式不正确", true);
        return true;
    }
    const std::string password = ControlText(window.pwdedit);
    if (password.empty()) {
        SetLabel(window.alertlbl1, "请输入密码", true);
        return true;
    }
    if (name.size() > 20 || name.size() < 3) {
        SetLabel(window.alertlbl, "账号名称或密码不正确", true);
        return true;
    }
    std::string text;
    bool activated = true;
    // The one string serves both outcomes: a session id when the call succeeds, the reason to
    // display when it fails.
    if (!PassportLogin(name, password, text, activated)) {
        // Also a sign-in of its own (the automatic one at start, a retry) shows the window
        // with its reason, but leaves the focus where the person has it; one that may pass
        // is tried again while the window shows.
        SetLabel(window.alertlbl, text.c_str(), true);
        window.ShowLogin(text, kind_ == CFrameWindowWnd::LoginTry::kPerson);
        // A retry needs both a passing reason and an untouched form, so a half-typed name is not
        // sent on the person's behalf.
        if (LoginFailureMayPass(text) && window.form_edits_ == edits) window.RetryLoginLater();
        return true;
    }
    window.HideLogin();
    if (window.savepwd != nullptr && window.savepwd->IsSelected()) {
        SaveCredentials(name, password);
    } else {
        window.ClearSavedCredentials();
    }
    if (activated) {
        GetServiceUi().ImLogin(name, password);
        context.set_sid(text);
        // The silent flag works once: this sign-in starts no client and clears the flag, and the
        // next one starts the client as usual.
        if (!context.silent) {
            StartClientProcess(std::nullopt);
            context.logged_out = false;
        } else {
            context.silent = false;
        }
        ForwardOptionsToService();
        if (window.alertlbl != nullptr) window.alertlbl->SetVisible(false);
    } else {
        // Must be stored before the window opens: OnActivationSuccess takes the session id from
        // here when the page reports success.
        context.set_ssid(text);
        // The activation window's modal loop runs here, on the processor.
        window.ShowActivationWindow(text);
        if (window.alertlbl != nullptr) window.alertlbl->SetVisible(false);
    }
    return true;
}

template <>
bool SystrayMenuCommand<CFrameWindowWnd>::Execute() {
    // Checked when the command runs, not when the menu is clicked, so a window opened while it
    // waited in the queue counts too.
    if (owner_->register_open() || owner_->eula_open()) return true;
    StartClientProcess(page_);
    return true;
}

// --- registration, activation and agreement windows ---

void CFrameWindowWnd::WindowGone(const CWindowWnd* window) {
    // Only a matching pointer is cleared, so a late message from an old window leaves its
    // successor alone. The open flags are left to the show function, which resets them when its
    // modal loop returns.
    std::lock_guard<UICriticalSection> guard(window_lock);
    if (register_window_ == window) register_window_ = nullptr;
    if (eula_window_ == window) eula_window_ = nullptr;
}

void CFrameWindowWnd::ShowEULA() {
    CEULAWnd* window = nullptr;
    {
        std::lock_guard<UICriticalSection> guard(window_lock);
        // The flag is tested and set under one lock, so two threads asking together open one
        // window.
        if (eula_open_) return;
        eula_open_ = true;
        // The window owns itself and is deleted in its OnFinalMessage, so after ShowModal this
        // pointer is only compared, not followed.
        window = new CEULAWnd();
        eula_window_ = window;
    }
    // A window that refuses creation has deleted itself.
    if (window->Create(nullptr, kServiceWindowTitle, kServiceWindowStyle, WS_EX_DLGMODALFRAME, 0, 0,
                       0, 0) != nullptr) {
        window->SetIcon(kServiceWindowIcon);
        window->CenterWindow();
        window->ShowModal();
    }
    std::lock_guard<UICriticalSection> guard(window_lock);
    // A close operation, or a new window opened since, has taken over the state.
    if (eula_window_ == window || eula_window_ == nullptr) {
        eula_window_ = nullptr;
        eula_open_ = false;
    }
}

void CFrameWindowWnd::CloseEULA() {
    std::lock_guard<UICriticalSection> guard(window_lock);
    if (!eula_open_ || eula_window_ == nullptr) return;
    eula_window_->Close(1);
    // State is cleared here without waiting for the window to go, so the login window can be
    // shown, or a new agreement window opened, straight away.
    eula_window_ = nullptr;
    eula_open_ = false;
}

void CFrameWindowWnd::ShowRegisterWindow() {
    CRegisterWindowWnd* window = nullptr;
    {
        std::lock_guard<UICriticalSection> guard(window_lock);
        // Registration and activation share this flag and pointer, so at most one of them is
        // counted as open.
        if (register_open_) return;
        register_open_ = true;
        window = new CRegisterWindowWnd();
        register_window_ = window;
    }
    if (window->Create(nullptr, kServiceWindowTitle, 0x96CF0000, WS_EX_DLGMODALFRAME, 0, 0, 0, 0) !=
        nullptr) {
        window->SetIcon(kServiceWindowIcon);
        window->CenterWindow();
        window->ShowModal();
    }
    std::lock_guard<UICriticalSection> guard(window_lock);
    // The same test as in ShowEULA: the state is reset unless another registration or activation
    // window now owns it.
    if (register_window_ == window || register_window_ == nullptr) {
        register_window_ = nullptr;
        register_open_ = false;
    }
}

void CFrameWindowWnd::ShowActivationWindow(const std::string& session_id) {
    if (session_id.empty()) return;
    CRegisterWindowWnd* window = nullptr;
    {
        std::lock_guard<UICriticalSection> guard(window_lock);
        if (register_open_) {
            // Nothing here waits for the window thread, so the lock may stay held.
            if (register_window_ != nullptr) register_window_->LoadActivationPage(session_id);
            return;
        }
        register_open_ = true;
        window = new CRegisterWindowWnd(ActivationPageBaseUrl(), session_id);
        register_window_ = window;
    }
    if (window->Create(nullptr, "", kServiceWindowStyle, WS_EX_DLGMODALFRAME, 0, 0, 0, 0) !=
        nullptr) {
        window->SetIcon(kServiceWindowIcon);
        // Sized before centring, since centring works from the current size.
        window->ResizeClient(308, 315);
        window->CenterWindow();
        window->ShowModal();
    }
    std::lock_guard<UICriticalSection> guard(window_lock);
    if (register_window_ == window || register_window_ == nullptr) {
        register_window_ = nullptr;
        register_open_ = false;
    }
}

void CFrameWindowWnd::CloseRegisterWindow() {
    {
        std::lock_guard<UICriticalSection> guard(window_lock);
        // With no registration window open the function leaves here, so the shared browser is not
        // closed either.
        if (!register_open_ || register_window_ == nullptr) return;
        register_window_->Close(1);
        register_window_ = nullptr;
        register_open_ = false;
    }
    // The browser's close may wait a little for its page; never under the lock.
    GetWebBrowser()->Close();
}
