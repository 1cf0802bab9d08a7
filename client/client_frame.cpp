/*
 * Runs the client's main window: builds it from its skin, puts the store page in it and keeps the
 * controls in step with the session. Window messages and clicks arrive in HandleMessage and
 * Notify, and longer work goes as command objects to the shared processor, whose commands call
 * back into the frame. The end of a page load drives the session: OnStoreLoadEnd has the cookies
 * visited, and the cookie callbacks log in, log out or set the cart count. Session data and child
 * window slots are kept under m_lock, while flags such as m_bClosing are atomic.
 */
#include "client/client_frame.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "browser/cef_web_browser.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "client/computer_examine.h"
#include "client/download_text.h"
#include "client/download_window.h"
#include "client/library.h"
#include "client/menu_actions.h"
#include "client/menus.h"
#include "client/navigation_windows.h"
#include "client/page_commands.h"
#include "client/pc_detect.h"
#include "client/settings_dialogs.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/server_address.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "platform/duilib/driver_hook.h"

using namespace DuiLib;

// The browser callbacks and the dialogs' last messages load this once and test it for null, since
// they can run while there is no frame.
std::atomic<CClientFrameWnd*> MainFrame{nullptr};
std::atomic<HWND> MainWindowHandle{nullptr};

IFrameServices* CurrentFrame() { return MainFrame.load(); }

// Commands are posted here from window messages, clicks and cookie callbacks, so that fetching
// user data does not hold up the thread that asked for it.
Dispatcher::Processor& ClientProcessor() {
    static Dispatcher::Processor* processor = new Dispatcher::Processor();  // lives for the process
    return *processor;
}

namespace {

// The open flags of the dialog classes (set while a window of the class exists).
std::atomic<bool> LoadingWndOpen{false};
std::atomic<bool> ConfirmWndOpen{false};
// The question window while it is shown (GUI thread: set and cleared there).
DuiLib::WindowImplBase* openConfirm = nullptr;

// The controls the frame can reach by name. FindControls looks them up once, and Control gives
// null for a name that is not listed, so a newly used control must be added here and to the count
// below.
const char* const kControlNames[] = {"closebtn",
                                     "maxbtn",
                                     "restorebtn",
                                     "minbtn",
                                     "settingbtn",
                                     "attendbtn",
                                     "login",
                                     "register",
                                     "searchBtn",
                                     "alias",
                                     "logout",
                                     "accountinfo",
                                     "message",
                                     "cart",
                                     "carttext",
                                     "septext",
                                     "septext1",
                                     "septext2",
                                     "addgame",
                                     "avatar",
                                     "downloadstatus",
                                     "downloadinvalid",
                                     "prev",
                                     "next",
                                     "reload",
                                     "usermenu",
                                     "store",
                                     "library",
                                     "community",
                                     "info",
                                     "home",
                                     "recommend",
                                     "category",
                                     "provider",
                                     "demo",
                                     "mygame",
                                     "gamedownload",
                                     "searchEdit",
                                     "HorizontalLayoutUITitle",
                                     "HorizontalLayoutUINav",
                                     "main",
                                     "StoreLayout",
                                     "LibraryLayout",
                                     "InfoLayout",
                                     "HorizontalLayoutUIdownload",
                                     "HorizontalLayoutUINodownload",
                                     "ChannelLayout",
                                     "LevelLayout",
                                     "jdt",
                                     "explbl",
                                     "levellbl"};
static_assert(sizeof(kControlNames) / sizeof(kControlNames[0]) == 51);

// The store page's first address, and its place in the frame.
std::string StartPageUrl(const std::string& session, const std::string& user) {
    // Without a user the page is the store's front page. With one it is the login page, which gets
    // the session as a parameter when there is one, percent-encoded so that its characters cannot
    // break the query.
    if (user.empty()) return StoreWebUrl("/");
    std::string url = UserWebUrl("/user/login.do");
    if (!session.empty()) url += "?ssid=" + PercentEncode(session);
    return url;
}

BrowserClient::BrowserRect StartPageRect(bool smallScreen) {
    // Left, top, right, bottom: 850 by 329 on a small screen, 1000 by 475 otherwise. In the small
    // frame, 852 wide, this leaves one pixel at either side.
    return smallScreen ? BrowserClient::BrowserRect(1, 85, 851, 414)
                       : BrowserClient::BrowserRect(1, 85, 1001, 560);
}

// The store page may begin to load before the frame exists (StartStorePageAhead). What it
// reports before the frame takes it in (BuildStartUrl) goes unheard, except the end of its
// load, which the frame hears when it takes the page in.
std::mutex storePageMutex;
bool frameHearsStorePage = false;  // under storePageMutex
bool storeLoadEndWaits = false;    // under storePageMutex

bool FrameHearsStorePage(bool loadEnded) {
    std::lock_guard lock(storePageMutex);
    // Remembers a load end that came too early; LetFrameHearStorePage delivers it later. Load
    // starts and focus reports pass false and leave no trace.
    if (!frameHearsStorePage && loadEnded) storeLoadEndWaits = true;
    return frameHearsStorePage;
}

void LetFrameHearStorePage() {
    bool loadEnded = false;
    {
        std::lock_guard lock(storePageMutex);
        // Delivery happens once; a second call finds the flag set and does nothing.
        if (frameHearsStorePage) return;
        frameHearsStorePage = true;
        // Read and cleared under the same lock that sets frameHearsStorePage, so a load end is
        // either noted before this point or heard directly after it, and none is lost between.
        loadEnded = std::exchange(storeLoadEndWaits, false);
    }
    // Called after the lock is released, because OnStoreLoadEnd goes through FrameHearsStorePage,
    // which takes the same non-recursive mutex.
    if (loadEnded) OnStoreLoadEnd();
}

// Waits in short steps for what the GUI thread does next, two seconds at most, ending early
// when the client quits. The steps are short because that is usually a few milliseconds.
bool RetryUntil(const std::function<bool()>& done, CClientFrameWnd* frame) {
    constexpr auto kStep = std::chrono::milliseconds(5);
    // The steady clock keeps the two seconds right when the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        // Tried before the first sleep, so a condition that already holds costs no wait.
        if (done()) return true;
        if (frame->closing() || ClientContext::Instance().quitting.load()) return false;
        std::this_thread::sleep_for(kStep);
    }
    // One last try after the deadline, for a change that came during the final sleep.
    return done();
}

}  // namespace

CClientFrameWnd::CClientFrameWnd(const std::string& commandLine, const char* environmentSession) {
    const ClientCommandLine line = ParseClientCommandLine(commandLine, environmentSession);
    m_sessionId = line.sessionId;
    m_userName = line.userName;
    m_startChannel = line.startChannel;
    m_startUrl = line.startUrl;
}

CClientFrameWnd::~CClientFrameWnd() = default;

CControlUI* CClientFrameWnd::Control(const char* name) const {
    // The flag is set after the map is filled, and the map is not changed afterwards, so other
    // threads may read it without a lock. Null therefore means too early, an unlisted name, or a
    // control the skin does not have; callers must allow for it.
    if (!m_bControlsFound.load()) return nullptr;
    const auto found = m_controls.find(name);
    return found == m_controls.end() ? nullptr : found->second;
}

void CClientFrameWnd::ShowControl(const char* name, bool show) {
    if (CControlUI* control = Control(name)) control->SetVisible(show);
}

void CClientFrameWnd::SetControlText(const char* name, const std::string& text) {
    if (CControlUI* control = Control(name)) control->SetText(text.c_str());
}

// This getter and those after it return copies made under the lock, so the caller's value stays
// whole while another thread logs in or out.
std::string CClientFrameWnd::sessionId() const {
    std::lock_guard guard(m_lock);
    return m_sessionId;
}
std::string CClientFrameWnd::userName() const {
    std::lock_guard guard(m_lock);
    return m_userName;
}
std::string CClientFrameWnd::startChannel() const {
    std::lock_guard guard(m_lock);
    return m_startChannel;
}
std::string CClientFrameWnd::currentChannel() const {
    std::lock_guard guard(m_lock);
    return m_currentChannel;
}
void CClientFrameWnd::setCurrentChannel(const std::string& channel) {
    std::lock_guard guard(m_lock);
    m_currentChannel = channel;
}
UserInfoMap CClientFrameWnd::userInfo() const {
    std::lock_guard guard(m_lock);
    return m_userInfo;
}
void CClientFrameWnd::setUserInfo(UserInfoMap map) {
    std::lock_guard guard(m_lock);
    m_userInfo = std::move(map);
}
bool CClientFrameWnd::TakeStartPage(std::string* channel, std::string* url) {
    std::lock_guard guard(m_lock);
    *channel = m_startChannel;
    *url = m_startUrl;
    // The address is handed out once while the channel stays. A later InitChannelCommand, as after
    // a login, thus opens the channel again without going back to the start address.
    m_startUrl.clear();
    return !channel->empty();
}

// --- window ---

LRESULT CClientFrameWnd::OnCreate() {
    // Takes the system caption away, as the skin draws its own, and clips child windows so that
    // painting the frame does not draw over the browser.
    SetWindowLong(
        m_hWnd, GWL_STYLE,
        (GetWindowLong(m_hWnd, GWL_STYLE) & ~WS_CAPTION) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    m_PaintManager.Init(m_hWnd);
    m_PaintManager.AddMessageFilter(this);
    CDialogBuilder builder;
    CDialogBuilderCallbackEx callback;
    CControlUI* root = builder.Create("skin.xml", nullptr, &callback, &m_PaintManager);
    if (root == nullptr) {
        DebugTrace("client: the frame's layout could not be built: %s",
                   builder.GetLastErrorMessage().GetData());
        // Answering WM_CREATE with -1 makes the creation of the window fail.
        return -1;
    }
    RECT work{};
    POINT origin{0, 0};
    // 1002 is the width at which the normal store page, ending at 1001, still leaves a pixel at
    // the right. A work area 1001 wide gets the small layout, one 1002 wide the normal one. The
    // sizes must be set before GetInitSize is read below.
    if (GetWorkArea(origin, &work) && work.right - work.left < 1002) {
        m_PaintManager.SetMinInfo(852, 454);
        m_PaintManager.SetInitSize(852, 454);
        m_bSmallScreen = true;
    }
    m_PaintManager.AttachDialog(root);
    m_PaintManager.AddNotifier(this);
    const SIZE init = m_PaintManager.GetInitSize();
    if (init.cx > 0 && init.cy > 0) ResizeClient(init.cx, init.cy);
    // Comes after AttachDialog, because the paint manager finds controls by name in the attached
    // layout.
    FindControls();
    return 0;
}

void CClientFrameWnd::FindControls() {
    for (const char* name : kControlNames) m_controls[name] = m_PaintManager.FindControl(name);
    // Set last, since Control trusts the map from this moment on. ShowControl in the next line
    // would do nothing before it.
    m_bControlsFound = true;
    ShowControl("restorebtn", false);
}

void CClientFrameWnd::OnSize() {
    RECT rc{};
    if (!GetWindowRect(m_hWnd, &rc)) return;
    const StripWidths widths = StripWidthsFor(rc.right - rc.left);
    CControlUI* title = Control("HorizontalLayoutUITitle");
    CControlUI* nav = Control("HorizontalLayoutUINav");
    // Both are null when a size message comes before FindControls has run.
    if (title && nav) {
        title->SetFixedWidth(widths.title);
        nav->SetFixedWidth(widths.nav);
    }
    // Once closing has begun the browser is being shut down and must not be resized.
    if (!m_bClosing.load()) GetWebBrowser()->Resize(m_hWnd);
}

LRESULT CClientFrameWnd::OnNcHitTest(LPARAM lParam) {
    // The casts to 16 signed bits keep positions on a monitor left of or above the main one
    // negative: 0xFFF6 becomes -10, not 65526.
    POINT pt{static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF)};
    RECT window{};
    GetWindowRect(m_hWnd, &window);
    pt.x -= window.left;
    pt.y -= window.top;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const RECT caption = m_PaintManager.GetCaptionRect();
    // The caption's left and right are distances from the window's edges, while its top and bottom
    // are positions. With a caption of 10,0,20,30 in a window 1002 wide, x from 10 to 981 and y
    // from 0 to 29 count.
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
        pt.y >= caption.top && pt.y < caption.bottom) {
        CControlUI* control = m_PaintManager.FindControl(pt);
        if (control != nullptr) {
            const std::string cls = control->GetClass();
            // HTCAPTION lets the system drag the window from here. Buttons, options and texts
            // answer as client area instead, or they would get no clicks.
            if (cls != "ButtonUI" && cls != "OptionUI" && cls != "TextUI") return HTCAPTION;
        }
    }
    return HTCLIENT;
}

LRESULT CClientFrameWnd::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Ends the message loop in place of the default close, which would send WM_CLOSE to the
    // window.
    if (wParam == SC_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    // The state before the default handling; comparing it with the state afterwards shows whether
    // this command maximized or restored the window.
    const bool zoomed = IsZoomed(m_hWnd);
    const LRESULT result = DefWindowProc(m_hWnd, uMsg, wParam, lParam);
    if (zoomed != IsZoomed(m_hWnd)) {
        CControlUI* max = Control("maxbtn");
        CControlUI* restore = Control("restorebtn");
        if (max && restore) {
            // zoomed is the old state. If the window was maximized and no longer is, the maximize
            // button appears and the restore button goes.
            max->SetVisible(zoomed);
            restore->SetVisible(!zoomed);
        }
    }
    return result;
}

LRESULT CClientFrameWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // A case that returns ends the message here; one that breaks lets it go on to the paint
    // manager and then to the base class.
    switch (uMsg) {
        case WM_CREATE:
            return OnCreate();
        case WM_DESTROY:
            PostQuitMessage(0);
            break;
        case WM_SIZE:
            OnSize();
            break;
        case WM_CLOSE:
            // Ends a wait in RetryUntil early. The message itself goes on to the usual handling.
            ClientContext::Instance().quitting = 1;
            break;
        case WM_NCACTIVATE:
            // Skips the default handling, which would paint a system caption over the skin. The 1
            // on deactivation is needed, because 0 would refuse the change.
            if (!IsIconic(m_hWnd)) return wParam == 0 ? 1 : 0;
            break;
        case WM_NCCALCSIZE:
            // Leaves the whole window as client area, with no system border. OnNcHitTest relies on
            // this when it takes the window's corner as the client origin.
            return 0;
        case WM_NCHITTEST:
            return OnNcHitTest(lParam);
        case WM_SYSCOMMAND:
            return OnSysCommand(uMsg, wParam, lParam);
        case WM_MOUSEWHEEL:
            if (CControlUI* avatar = Control("avatar")) avatar->SetFocus();
            if (!m_bClosing.load()) GetWebBrowser()->SetFocus(true);
            return 0;
        case WM_SHOW_LOGON:
            ClientProcessor().Post(new LogonCommand(this));
            return 0;
        case WM_CONFIRM_LOGOUT:
            ConfirmLogout();
            return 0;
        case WM_SHOW_VERSION_CHECK:
            ShowVersionCheck(this);
            return 0;
        case WM_SHOW_ADD_LOCAL_GAME:
            ShowAddLocalGame(this);
            return 0;
        case WM_SHOW_SYS_SETTINGS:
            PostSysSettings(this);
            return 0;
        default:
            break;
    }
    LRESULT result = 0;
    // The paint manager is asked first; what it does not answer itself goes to the window's
    // default handling.
    if (m_PaintManager.MessageHandler(uMsg, wParam, lParam, result)) return result;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CClientFrameWnd::OnFinalMessage(HWND) {
    // The frame is deleted by the program's exit once nothing else can reach it any more
    // (queue reader, processor and browser threads stopped): see RunClient.
    MainWindowHandle = nullptr;
}

void CClientFrameWnd::Notify(TNotifyUI& msg) {
    // Menus and navigation see a notification before the click test, so they also get types other
    // than "click", such as "mouseenter" from CCategoryOptionUI.
    if (HandleMenuNotify(this, msg)) return;
    if (HandleNavigationNotify(*this, msg)) return;
    if (msg.sType != "click" || msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "closebtn") {
        // Closing by the button hides the window and does not end the program: see
        // CloseClientCommand and Raise.
        ClientProcessor().Post(new CloseClientCommand(this));
    } else if (name == "minbtn") {
        SendMessage(WM_SYSCOMMAND, 0xF020, 0);
    } else if (name == "maxbtn") {
        SendMessage(WM_SYSCOMMAND, 0xF030, 0);
    } else if (name == "restorebtn") {
        SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    } else if (name == "logout") {
        ConfirmLogout();
    } else if (name == "attendbtn") {
        ClientProcessor().Post(new AttendCommand(this));
    } else if (name == "gamedownload" || name == "downloadstatus" || name == "downloadinvalid") {
        ShowDownloader();
    }
}

// --- session ---

void CClientFrameWnd::OnLogin(const std::string& sessionId, const char* userName) {
    std::lock_guard guard(m_lock);
    // OnSidCookie calls this for any visit that finds a session, so a login already in force must
    // change nothing.
    if (m_bLoggedIn.load() || m_bClosing.load()) return;
    m_bLoggedIn = true;
    ClientContext::Instance().setSessionId(sessionId);
    if (!m_bClosing.load()) {
        m_sessionId = sessionId;
        // A null name, as OnSidCookie passes, keeps the name taken from the command line.
        if (userName != nullptr) m_userName = userName;
    }
    // Posted after m_sessionId is stored, because the command reads the session from the frame.
    // Its read waits for m_lock if it starts before this method ends.
    ClientProcessor().Post(new UserInfoCommand(this));
    if (!m_bClosing.load()) {
        for (const char* name : {"login", "register"}) ShowControl(name, false);
        for (const char* name : {"alias", "logout", "accountinfo", "cart", "septext", "septext2",
                                 "addgame", "HorizontalLayoutUINodownload", "usermenu"}) {
            ShowControl(name, true);
        }
        // With a session the label shows the user's nickname and is no button; ResetLogin enables
        // it again as the login prompt.
        if (CControlUI* alias = Control("alias")) alias->SetEnabled(false);
    }
    ClientProcessor().Post(new InitChannelCommand(this));
    TellDriver(DriverMoment::kClientSessionChanged, this);
}

void CClientFrameWnd::ResetLogin() {
    std::lock_guard guard(m_lock);
    // A visit without a session cookie while nobody is logged in ends here, so the service is not
    // told of a logout again and again.
    if (!m_bLoggedIn.load() || m_bClosing.load()) return;
    // With this cleared, the next Logout starts at its first step, and QuitOrFinishLogout closes
    // the client again.
    m_bLogoutPending = false;
    m_bLoggedIn = false;
    m_sessionId.clear();
    if (!m_bClosing.load()) {
        for (const char* name :
             {"alias", "logout", "accountinfo", "message", "cart", "septext", "septext1",
              "septext2", "addgame", "HorizontalLayoutUINodownload", "usermenu"}) {
            ShowControl(name, false);
        }
        if (CControlUI* alias = Control("alias")) {
            alias->SetEnabled(true);
            alias->SetText("点击登录");
        }
    }
    // The length 7 is the six letters of "logout" and the terminating zero.
    SendCommand(CodeLogout, "logout", 7, kServiceQueueName);
    TellDriver(DriverMoment::kClientSessionChanged, this);
}

void CClientFrameWnd::Logout() {
    // Logging out takes two calls. The first marks it as pending and tells the service; the
    // second, which may come through QuitOrFinishLogout, opens the logout page. The exchange makes
    // sure that one caller alone takes the first step.
    if (!m_bLogoutPending.exchange(true)) {
        SendCommand(CodeLogout, "logout", 7, kServiceQueueName);
    } else {
        OpenPage(UserWebUrl("/user/logout.do"));
    }
}

void CClientFrameWnd::QuitOrFinishLogout() {
    // While a logout is pending this is its second step, and the client stays open. Otherwise the
    // client closes.
    if (m_bLogoutPending.load()) {
        Logout();
        return;
    }
    // Set before the browser is closed, so that methods testing the flag stop using it. The page
    // commands go next, so that no page can start work during the close.
    m_bClosing = true;
    ClearClientPageCommands();
    GetWebBrowser()->Close();
    Close(1);
}

void CClientFrameWnd::ConfirmLogout() {
    if (Confirm("确定要退出当前账号吗？")) Logout();
}

bool CClientFrameWnd::Confirm(const std::string& question) {
    CConfirmWnd* confirm = nullptr;
    {
        // Held while the window is made and its handle stored, but released before the modal loop,
        // which would otherwise keep other threads waiting until the user answers. ClaimChild and
        // others lock m_lock again inside, so it must allow that on one thread.
        std::lock_guard guard(m_lock);
        if (m_bClosing.load() || !ClaimChild(ChildWindow::kConfirm)) return false;
        // Over the downloader when it is open (a question about a download comes from there).
        HWND owner =
            IsChildOpen(ChildWindow::kDownloader) ? ChildHandle(ChildWindow::kDownloader) : nullptr;
        if (owner == nullptr) owner = m_hWnd;
        confirm = new CConfirmWnd(question);
        if (!confirm->Create(owner, "", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0)) {
            // The claim has to be given back here, or no further question could be asked.
            ReleaseChild(ChildWindow::kConfirm);
            return false;  // the window deleted itself
        }
        SetChildHandle(ChildWindow::kConfirm, confirm->GetHWND());
        confirm->CenterWindow();
    }
    // The OK button closes with 1, cancel and the close button with 2. CloseChildWindows also uses
    // 2, so a question cut short counts as a no.
    return confirm->ShowModal() == 1;
}

DuiLib::WindowImplBase* OpenConfirmWindow() { return openConfirm; }

// --- browser and pages ---

void CClientFrameWnd::OpenPage(const std::string& url) {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load()) return;
    const std::string myPage = UserWebUrl("/user/my.do");
    if (!myPage.empty() && url == myPage) {
        // Without a session the user's own page would be of no use, so the login page opens. The
        // temporary string lives until LoadURL returns, which keeps its pointer valid during the
        // call.
        GetWebBrowser()->LoadURL(m_bLoggedIn.load() ? url.c_str()
                                                    : UserWebUrl("/user/login.do").c_str());
        return;
    }
    GetWebBrowser()->LoadURL(AnsiToUtf8(url.c_str()).c_str());
}

void CClientFrameWnd::PostInitChannel() {
    std::lock_guard guard(m_lock);
    ClientProcessor().Post(new InitChannelCommand(this));
}

void CClientFrameWnd::PostReloadUserInfo() {
    ClientProcessor().Post(new ReloadUserInfoCommand(this));
}

void CClientFrameWnd::SetCartCount(int count) {
    std::lock_guard guard(m_lock);
    // With no session and an empty cart there is nothing to do. A count without a session is still
    // posted, and the command then asks for a login and deletes the cart cookie.
    if (!m_sessionId.empty() || count != 0) {
        ClientProcessor().Post(new AddToCartCommand(this, count));
    }
}

void CClientFrameWnd::DeleteCartCookie() {
    // By its name, in the store browser's own cookie store (a name is no address).
    GetWebBrowser()->DeleteCookiesNamed(kCartCookie);
}

void CClientFrameWnd::BuildStartUrl() {
    m_bLoggedIn = false;
    const BrowserClient::BrowserRect rect = StartPageRect(m_bSmallScreen.load());
    // Copies are taken, so that no lock is held while the browser is made.
    const std::string user = userName();
    const std::string url = StartPageUrl(sessionId(), user);
    if (m_bClosing.load()) return;
    // Takes in the browser that StartStorePageAhead made, when there is one.
    if (!user.empty()) {
        // A known user gets a cookie folder under the user's name, so the cookies of different
        // users stay apart.
        GetWebBrowser()->CreateWithCookieFolder(m_hWnd, rect, OnStoreLoadStart, OnStoreLoadEnd,
                                                OnStoreSetFocus, url.c_str(), user.c_str());
    } else {
        GetWebBrowser()->Create(m_hWnd, rect, OnStoreLoadStart, OnStoreLoadEnd, OnStoreSetFocus,
                                url.c_str(), false);
    }
    // Comes after the browser is made, because a load end that was waiting runs OnStoreLoadEnd at
    // once, and that uses the browser.
    LetFrameHearStorePage();
}

bool StartStorePageAhead(const ClientCommandLine& line) {
    // No frame exists yet to tell a small screen, so the normal rectangle is used; BuildStartUrl
    // passes the one that fits. Both take the address from StartPageUrl, so the same session and
    // user give the same page.
    return GetWebBrowser()->CreateAhead(StartPageRect(false), OnStoreLoadStart, OnStoreLoadEnd,
                                        OnStoreSetFocus,
                                        StartPageUrl(line.sessionId, line.userName).c_str());
}

void CClientFrameWnd::AdjustNickLabelWidth() {
    CControlUI* alias = Control("alias");
    if (alias == nullptr) return;
    const RECT padding = alias->GetTextPadding();
    // The fixed width follows the text in the label's own font, with the padding at both sides
    // added; call this again whenever the text changes.
    alias->SetFixedWidth(NickLabelWidth(alias->GetText().GetData(),
                                        m_PaintManager.GetFont(alias->GetFont()),
                                        padding.left + padding.right));
}

// --- child windows ---

bool CClientFrameWnd::ClaimChild(ChildWindow which) {
    std::lock_guard guard(m_lock);
    const int i = static_cast<int>(which);
    // Test and claim happen under one lock, so of two threads asking for the same window one gets
    // it. A successful claim must end in ReleaseChild, from the window's last message or when its
    // creation fails.
    if (m_childOpen[i]) return false;
    m_childOpen[i] = true;
    // Until SetChildHandle is called the slot is open without a handle; ChildHandle then gives
    // null, and the closing methods pass it over.
    m_children[i] = nullptr;
    return true;
}

void CClientFrameWnd::SetChildHandle(ChildWindow which, HWND hwnd) {
    std::lock_guard guard(m_lock);
    m_children[static_cast<int>(which)] = hwnd;
}

void CClientFrameWnd::ReleaseChild(ChildWindow which) {
    std::lock_guard guard(m_lock);
    m_childOpen[static_cast<int>(which)] = false;
    m_children[static_cast<int>(which)] = nullptr;
}

bool CClientFrameWnd::IsChildOpen(ChildWindow which) const {
    std::lock_guard guard(m_lock);
    return m_childOpen[static_cast<int>(which)];
}

HWND CClientFrameWnd::ChildHandle(ChildWindow which) const {
    std::lock_guard guard(m_lock);
    return m_childOpen[static_cast<int>(which)] ? m_children[static_cast<int>(which)] : nullptr;
}

void CClientFrameWnd::CloseChildWindows() {
    // Handles are copied under the lock and closed after it: a window that is already gone
    // makes its close fail harmlessly.
    std::vector<std::pair<HWND, UINT>> handles;
    {
        std::lock_guard guard(m_lock);
        for (int i = 0; i < static_cast<int>(ChildWindow::kCount); ++i) {
            if (m_childOpen[i] && m_children[i] != nullptr) {
                // The question window closes with 2, its answer for no, so that shutting down does
                // not agree to anything; the others get 1.
                handles.emplace_back(m_children[i],
                                     i == static_cast<int>(ChildWindow::kConfirm) ? 2 : 1);
            }
        }
    }
    // Posted and not sent, so this thread does not wait for the windows to close.
    for (const auto& [hwnd, code] : handles) DuiLib::PostMessage(hwnd, WM_CLOSE, code, 0);
}

void CClientFrameWnd::Raise() {
    if (m_bClosing.load()) return;
    HWND hwnd = m_hWnd;
    // The exchange lets one caller alone bring the window back after the close button has hidden
    // it.
    if (m_bHiddenByClose.exchange(false)) {
        RetryUntil(
            [&] {
                if (!IsWindowVisible(hwnd)) DuiLib::ShowWindow(hwnd, SW_SHOW);
                return IsWindowVisible(hwnd);
            },
            this);
    }
    // After showing, because a hidden window cannot usefully be brought to the front.
    SetForegroundWindow(hwnd);
    // A minimized window is visible to the system, so it needs a restore of its own.
    if (IsIconic(hwnd)) DuiLib::PostMessage(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
}

void CClientFrameWnd::ShowLoading() {
    // The order matters: the slot is claimed only if the first page has not loaded, so an early
    // return leaves no claim behind.
    if (m_bFirstPageLoaded.load() || !ClaimChild(ChildWindow::kLoading)) return;
    DuiLib::ShowWindow(m_hWnd, SW_HIDE);
    auto* splash = new CLoadingWnd();
    if (!splash->Create(m_hWnd, "", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0)) {
        ReleaseChild(ChildWindow::kLoading);
        // The frame was hidden for the splash, so without one it must be shown again.
        DuiLib::ShowWindow(m_hWnd, SW_SHOW);
        return;
    }
    // Stored before the flag is tested below, while CloseLoading sets the flag before it reads the
    // handle. Whichever runs first, at least one of them sees the other's step, and the splash
    // does not stay open.
    SetChildHandle(ChildWindow::kLoading, splash->GetHWND());
    splash->CenterWindow();
    // The first page may have loaded while the splash was made: CloseLoading then found no
    // splash to close and left the frame hidden, so the frame comes back here.
    if (m_bFirstPageLoaded.load()) {
        splash->Close(1);
        DuiLib::ShowWindow(m_hWnd, SW_SHOW);
    }
    splash->ShowModal();
}

void CClientFrameWnd::CloseLoading() {
    // Set before the splash is looked for, as ShowLoading depends on this order; a later
    // ShowLoading then does nothing.
    m_bFirstPageLoaded = true;
    HWND splash = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_childOpen[static_cast<int>(ChildWindow::kLoading)]) {
            splash = m_children[static_cast<int>(ChildWindow::kLoading)];
        }
    }
    if (splash == nullptr) return;
    DuiLib::PostMessage(splash, WM_CLOSE, 1, 0);
    HWND hwnd = m_hWnd;
    // The splash was shown over a hidden frame, so the frame is shown until the system reports it
    // visible, within the limits of RetryUntil.
    RetryUntil(
        [&] {
            if (!IsWindowVisible(hwnd)) DuiLib::ShowWindow(hwnd, SW_SHOW);
            return IsWindowVisible(hwnd);
        },
        this);
}

// --- channels, search and history ---

void CClientFrameWnd::OfferChannelUrl(const std::string& url) {
    std::lock_guard guard(m_lock);
    m_offeredChannelUrl = url;
    // A flag beside the text, so that an empty address can be offered too and taken once.
    m_channelUrlOffered = true;
}

bool CClientFrameWnd::TakeOfferedChannelUrl(std::string* url) {
    std::lock_guard guard(m_lock);
    // Of the library's click and InitChannelCommand, the first to ask gets the address and the
    // other gets false, so the page is not opened twice.
    if (!m_channelUrlOffered) return false;
    *url = std::move(m_offeredChannelUrl);
    // A moved-from string may still hold anything, so it is emptied outright.
    m_offeredChannelUrl.clear();
    m_channelUrlOffered = false;
    return true;
}

void CClientFrameWnd::SetAfterLoadAction(void (*action)()) {
    std::lock_guard guard(m_lock);
    m_afterLoad = action;
}

void CClientFrameWnd::RunAfterLoadAction() {
    void (*action)() = nullptr;
    {
        std::lock_guard guard(m_lock);
        // Swapping with null takes the action out, so it runs once, after one page load.
        std::swap(action, m_afterLoad);
    }
    // Runs outside the lock, so the action may take its time and may set a new one.
    if (action != nullptr) action();
}

void CClientFrameWnd::OpenChannelPage(const std::string& request) {
    std::lock_guard guard(m_lock);
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : request + " ") {
        if (c == ' ') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (pieces.empty()) return;
    m_startChannel = pieces[0];
    // A request with a channel alone leaves the stored address as it is; pieces after the second
    // are ignored.
    if (pieces.size() > 1) m_startUrl = pieces[1];
    PostInitChannel();
}

void CClientFrameWnd::CloseChild(ChildWindow which, UINT code) {
    HWND hwnd = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_childOpen[static_cast<int>(which)]) hwnd = m_children[static_cast<int>(which)];
    }
    // Posted after the lock is released. Nothing happens when the window is not open or has no
    // handle yet.
    if (hwnd != nullptr) DuiLib::PostMessage(hwnd, WM_CLOSE, code, 0);
}

// The leading :: picks the free function of the same name; without it the lookup would stop at the
// member. The same holds for the forwarding methods that follow.
void CClientFrameWnd::OpenComingSoonPage() { ::OpenComingSoonPage(*this); }
void CClientFrameWnd::Search() { ::Search(*this); }
void CClientFrameWnd::GoHistory(int direction) { ::GoHistory(*this, direction); }
void CClientFrameWnd::SelectStoreChannel() { ::SelectStoreChannel(*this); }
void CClientFrameWnd::UpdateHistoryButtons() { ::UpdateHistoryButtons(*this); }
void CClientFrameWnd::FocusMain() { ::FocusMain(*this); }
void CClientFrameWnd::ShowAbout() { ::ShowAbout(this); }
void CClientFrameWnd::ShowFeedback() { ::ShowFeedback(this); }

// --- windows of the pieces ---

void CClientFrameWnd::UpdateGameButton() { ::UpdateGameButton(*this); }
void CClientFrameWnd::ShowCorrectGameInfo(const GameRecord& record) {
    ::ShowCorrectGameInfo(*this, record);
}
void CClientFrameWnd::ShowVersion(const std::string& version) { ::ShowVersion(version); }
void CClientFrameWnd::ShowDownloader() { ::ShowDownloader(*this); }
void CClientFrameWnd::ShowZipError(const std::string& key, bool diskFull) {
    ::ShowZipError(*this, key, diskFull);
}
bool CClientFrameWnd::RunInDownloadPage(const std::string& code) {
    return ::RunInDownloadPage(*this, code);
}
void CClientFrameWnd::ShowPCDetect(const std::string& gameId) { ::ShowPCDetect(*this, gameId); }
void CClientFrameWnd::ShowExistingPCDetect() { ::ShowExistingPCDetect(*this); }
// The service's CmdShowPCDetect: the open check window comes to the front; a modal loop of
// its own already runs for it, so none is started twice.
void CClientFrameWnd::RunPCDetectWindow() { ShowExistingPCDetect(); }

void CClientFrameWnd::TellDriverOfFrame(DriverMoment moment) { TellDriver(moment, this); }

// --- level, avatar and the message page ---

void CClientFrameWnd::ShowLevel(const LevelRecord& record) {
    if (!m_bControlsFound.load() || m_bClosing.load()) return;
    ShowControl("LevelLayout", true);
    // Level 3 with 120 of 500 points shows "Lv3" and "120/500".
    SetControlText("levellbl", "Lv" + std::to_string(record.level));
    SetControlText("explbl", std::to_string(record.experience) + "/" +
                                 std::to_string(record.next_level_experience));
    // The cast gives null when the control is missing or is no progress bar, and the bar is then
    // left out.
    if (auto* bar = dynamic_cast<CProgressUI*>(Control("jdt"))) {
        bar->SetValue(LevelBarValue(record.experience, record.next_level_experience));
    }
    TellDriver(DriverMoment::kClientDownloadsChanged, this);
}

void CClientFrameWnd::ReloadAvatar() {
    {
        std::lock_guard guard(m_lock);
        if (m_bClosing.load()) return;
        const std::string path = GetLogoPath();
        // The file keeps its name, so the cached picture must go for the new one to be read.
        m_PaintManager.RemoveImage(path.c_str());
        if (auto* avatar = dynamic_cast<CButtonUI*>(Control("avatar"))) {
            avatar->SetNormalImage(path.c_str());
        }
    }
    // Outside the lock, so other threads can reach the frame while the driver is told.
    TellDriver(DriverMoment::kClientDownloadsChanged, this);
}

void CClientFrameWnd::AddMessages(const MessageRecord* records, int count) {
    // After this check there is at least one record; each goes to the store page as a script call
    // of its own.
    if (records == nullptr || count < 1) return;
    for (int i = 0; i < count; ++i) RunInStorePage(AddMessageCall(records[i]));
}

// --- dialogs ---

CDuiString CLoadingWnd::GetSkinFile() {
    return "<Window size=\"382,193\" caption=\"0,0,0,0\" mininfo=\"382,193\">"
           "<HorizontalLayout name=\"main\" bkcolor=\"#FFFFFFFF\" "
           "bkimage=\"landing/landing001.png\" /></Window>";
}

void CLoadingWnd::InitWindow() {
    LoadingWndOpen = true;
    m_pMain = m_PaintManager.FindControl("main");
    // Timer 1 on the main control fires every 200 milliseconds and moves the animation on in
    // OnTimer.
    if (m_pMain) m_PaintManager.SetTimer(m_pMain, 1, 200);
}

void CLoadingWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "timer") {
        OnTimer(msg);
        return;
    }
    WindowImplBase::Notify(msg);
}

void CLoadingWnd::OnTimer(TNotifyUI& msg) {
    if (m_pMain == nullptr || msg.pSender != m_pMain) return;
    m_nFrame = ((m_nFrame + 1) % 8) + 1;
    char image[64];
    std::snprintf(image, sizeof(image), "landing/landing00%d.png", m_nFrame);
    m_pMain->SetBkImage(image);
}

void CLoadingWnd::OnFinalMessage(HWND hWnd) {
    // The timer belongs to a control of this window, so it is stopped before the window goes.
    if (m_pMain) m_PaintManager.KillTimer(m_pMain, 1);
    // Frees the slot so that the window can be opened again; the frame may already be gone, hence
    // the test.
    if (CClientFrameWnd* frame = MainFrame.load()) frame->ReleaseChild(ChildWindow::kLoading);
    LoadingWndOpen = false;
    WindowImplBase::OnFinalMessage(hWnd);
    // The window owns itself. No member may be touched after this line, and code that made the
    // window must not delete it.
    delete this;
}

void CConfirmWnd::InitWindow() {
    ConfirmWndOpen = true;
    // Lets OpenConfirmWindow return this question while it is shown; OnFinalMessage takes it back.
    openConfirm = this;
    if (CControlUI* text = m_PaintManager.FindControl("confirmtext")) {
        text->SetText(m_question.c_str());
    }
}

void CConfirmWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "okbtn") {
        // Confirm compares this code with 1; any other code means no.
        Close(1);
    } else if (name == "cancelbtn" || name == "closebtn") {
        Close(2);
    }
}

void CConfirmWnd::OnFinalMessage(HWND hWnd) {
    if (CClientFrameWnd* frame = MainFrame.load()) frame->ReleaseChild(ChildWindow::kConfirm);
    ConfirmWndOpen = false;
    // Cleared only if it still points here, so a newer question window keeps its entry.
    if (openConfirm == this) openConfirm = nullptr;
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CCategoryOptionUI::DoEvent(TEventUI& event) {
    // The base class handles the event first, so the option's own state is up to date when the
    // frame hears of it.
    COptionUI::DoEvent(event);
    CPaintManagerUI* manager = GetManager();
    if (manager == nullptr) return;
    if (event.Type == UIEVENT_MOUSEENTER) manager->SendNotify(this, "mouseenter");
    if (event.Type == UIEVENT_MOUSELEAVE) manager->SendNotify(this, "mouseleave");
}

CControlUI* CDialogBuilderCallbackEx::CreateControl(LPCTSTR pstrClass) {
    if (pstrClass != nullptr && std::strcmp(pstrClass, "CategoryOption") == 0) {
        return new CCategoryOptionUI();
    }
    if (pstrClass != nullptr && std::strcmp(pstrClass, "ComputerExamine") == 0) {
        return new ComputerExamineUI();
    }
    // Null tells the builder that the class is not one of the two made here.
    return nullptr;
}

// --- commands ---

bool LogonCommand::CheckLogon() {
    if (!m_frame->sessionId().empty()) return true;
    // Without a session the service is asked to show the login, and the caller gives up its own
    // work. The 11 counts the ten characters and the terminating zero.
    SendCommand(CodeShowLogin, "need-login", 11, kServiceQueueName);
    return false;
}

bool InitChannelCommand::Execute() {
    std::string channel, url;
    if (!m_frame->TakeStartPage(&channel, &url)) return true;
    // The library's click opens its page through a command of its own, which would land
    // after the start page: that click takes the start page instead.
    m_frame->OfferChannelUrl(url);
    // The channel can come from the command line, and the cast below is right only for option
    // controls. Only these four names may reach it, or the name of some other control would be
    // treated as an option.
    if (channel == "store" || channel == "library" || channel == "info" || channel == "community") {
        if (auto* option = static_cast<COptionUI*>(m_frame->Control(channel.c_str()))) {
            option->Activate();
        }
    }
    std::string unclaimed;
    // If the activated option did not take the address, it is still on offer and is opened here;
    // an empty one opens nothing.
    if (m_frame->TakeOfferedChannelUrl(&unclaimed) && !unclaimed.empty()) {
        m_frame->OpenPage(unclaimed);
    }
    m_frame->setCurrentChannel(channel);
    return true;
}

bool UserInfoCommand::Execute() {
    if (m_frame->closing()) return true;
    const std::string session = m_frame->sessionId();
    UserInfoMap info = FetchMyInfo(session);
    // Stored even when empty, so a failed fetch does not leave an earlier user's data behind.
    m_frame->setUserInfo(info);
    if (info.empty()) return true;
    auto value = [&](const char* key) {
        // find and not [], so that asking for a missing key does not add it to the map.
        const auto found = info.find(key);
        return found == info.end() ? std::string() : found->second;
    };
    if (!m_frame->closing() && info.count("user_nick")) {
        m_frame->SetControlText("alias", value("user_nick"));
        m_frame->AdjustNickLabelWidth();
        TellDriver(DriverMoment::kClientSessionChanged, m_frame);
    }
    LoginRecord record;
    // Zeroed because the whole record is sent as bytes. strncpy then fills at most one byte less
    // than each field, which leaves the terminating zero in place for long values.
    std::memset(&record, 0, sizeof(record));
    std::strncpy(record.sid, session.c_str(), sizeof(record.sid) - 1);
    std::strncpy(record.user_name, value("user_name").c_str(), sizeof(record.user_name) - 1);
    // At most 1023 bytes, so with the terminating zero the message is 1024 bytes or shorter.
    const std::string avatar = value("user_avatar_2").substr(0, 1023);
    // Tested again, because the frame may have begun to close while the data was fetched.
    if (m_frame->closing()) return true;
    SendCommand(CodeDeviceLogin, &record, sizeof(record), kServiceQueueName);
    SendCommand(CodeBrowseGameList, kWordBrowseGameList, sizeof(kWordBrowseGameList),
                kServiceQueueName);
    SendCommand(CodeBrowseDownloadList, kWordBrowseDownloadList, kBrowseDownloadListLength,
                kServiceQueueName);
    // Sent with its terminating zero; a user without an avatar gives a message of that one byte.
    SendCommand(CodeFetchAvatar, avatar.c_str(), static_cast<uint32_t>(avatar.size() + 1),
                kServiceQueueName);
    SendCommand(CodeGetSettings, "settings", 9, kServiceQueueName);
    SendCommand(CodeGetLevel, "level", 6, kServiceQueueName);
    return true;
}

bool ReloadUserInfoCommand::Execute() {
    UserInfoMap info = FetchMyInfo(m_frame->sessionId());
    m_frame->setUserInfo(info);
    if (info.empty() || m_frame->closing()) return true;
    // The [] adds an empty entry for a missing key, but to the local map alone, as the frame has
    // been given its own value already.
    const std::string avatar = info["user_avatar_2"].substr(0, 1023);
    SendCommand(CodeFetchAvatar, avatar.c_str(), static_cast<uint32_t>(avatar.size() + 1),
                kServiceQueueName);
    return true;
}

bool AddToCartCommand::Execute() {
    if (CheckLogon()) {
        if (!m_frame->closing()) {
            m_frame->SetControlText("cart", std::to_string(m_count));
            m_window->m_nCartShown = m_count;
            TellDriver(DriverMoment::kClientSessionChanged, m_window);
        }
    } else {
        // A cart without a session is dropped, so that the next cookie visit does not ask for the
        // login again.
        m_window->DeleteCartCookie();
    }
    return true;
}

bool ShowLogonUrlCommand::Execute() {
    if (CheckLogon()) m_frame->OpenPage(m_url);
    return true;
}

bool AttendCommand::Execute() {
    if (!CheckLogon() || m_frame->closing()) return true;
    // The check-in is the portal's, in its pages. The local page of the information channels
    // holds none: the store channel opens, and its home page checks in once it has loaded.
    if (IsTrustedWebOrigin(GetWebBrowser()->GetURL())) {
        AttendInPage();
        return true;
    }
    // Set before the channel is opened; the other way round the page could finish loading before
    // the action is there to run.
    m_frame->SetAfterLoadAction(AttendInPage);
    if (auto* option = static_cast<COptionUI*>(m_frame->Control("store"))) option->Activate();
    return true;
}

bool CloseClientCommand::Execute() {
    // Set before hiding, so a Raise that comes in between finds the mark and shows the window
    // again.
    m_frame->setHiddenByClose(true);
    DuiLib::ShowWindow(m_frame->GetHWND(), SW_HIDE);
    return true;
}

bool LibraryCommand::Execute() {
    if (!CheckLogon()) return true;
    // The library's page is shown in the frame's browser, so here just the strips and the
    // channel's background change before the page is opened.
    m_frame->ShowControl("StoreLayout", false);
    m_frame->ShowControl("InfoLayout", true);
    if (CControlUI* channel = m_frame->Control("ChannelLayout")) {
        channel->SetBkImage("file='channel_bg.png' dest='122,1,244,50'");
    }
    m_frame->setCurrentChannel("library");
    m_frame->OpenPage(m_url);
    return true;
}

// --- browser callbacks ---

void OnSidCookie(const char* value, int, int, bool* deleteCookie) {
    if (deleteCookie) *deleteCookie = false;
    CClientFrameWnd* frame = MainFrame.load();
    if (frame == nullptr) return;
    if (value != nullptr) {
        // Called for each visit, not just after a change; OnLogin and ResetLogin themselves ignore
        // a state that is already in force.
        frame->OnLogin(value, nullptr);
    } else {
        frame->ResetLogin();
    }
}

void OnCartCookie(const char* value, int, int, bool* deleteCookie) {
    CClientFrameWnd* frame = MainFrame.load();
    if (frame == nullptr) return;
    if (value == nullptr) {
        frame->SetCartCount(0);
        return;
    }
    const int count = CountCartItems(value);
    // Items in the cart without a session: the cookie is deleted, both through the flag for this
    // visit and by name. In the other cases the count is passed on, zero included.
    if (frame->sessionId().empty() && count >= 1) {
        if (deleteCookie) *deleteCookie = true;
        frame->DeleteCartCookie();
    } else {
        frame->SetCartCount(count);
    }
}

void OnStoreLoadStart() {}

void OnStoreLoadEnd() {
    // True notes the load end if the frame is not listening yet, so that it is made up for later.
    if (!FrameHearsStorePage(true)) return;
    CClientFrameWnd* frame = MainFrame.load();
    if (frame == nullptr || frame->closing()) return;
    frame->UpdateHistoryButtons();
    // Each finished page has the cookies looked at again, which is how a login or logout made in a
    // page reaches the frame.
    GetWebBrowser()->VisitCookies();
    if (IsStoreGamePage(GetWebBrowser()->GetURL())) frame->SelectStoreChannel();
    if (frame->smallScreen()) GetWebBrowser()->SetZoomLevel(-0.85);
    // Runs what AttendCommand left for the next loaded page, if anything.
    frame->RunAfterLoadAction();
    // CloseLoading sets the flag, so the splash is closed for the first page and later loads pass
    // this by.
    if (!frame->firstPageLoaded()) {
        frame->CloseLoading();
        TellDriver(DriverMoment::kClientSessionChanged, frame);
    }
    TellDriver(DriverMoment::kClientPageLoaded, frame);
}

void OnStoreSetFocus() {
    // False, because a focus report from before the frame listens is not worth repeating.
    if (!FrameHearsStorePage(false)) return;
    if (CClientFrameWnd* frame = MainFrame.load()) frame->FocusMain();
}
