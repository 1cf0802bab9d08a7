/*
 * Runs one embedded browser through CEF: creates it, fits it into a parent window, navigates it,
 * reads its cookies and closes it. MakeHandler publishes a ClientHandler before the engine is
 * asked for a browser, and later page operations reach the browser through that handler, so they
 * have nothing to act on until one arrives. CreateAhead may come first with a hidden browser,
 * which the next Create adopts through TakeAhead or closes and replaces. handler_mutex_ covers the
 * handler and the cookie store, cookie_mutex_ the registered callbacks; both are released before
 * the engine is called.
 */
#include "browser/cef_web_browser.h"

#include <chrono>
#include <thread>
#include <utility>

#include "browser/client_app.h"
#include "platform/cef/cef_app.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_url.h"

namespace BrowserClient {

namespace {

// How long Close waits for a stopped page to report the end of its load.
constexpr auto kCloseWaitBound = std::chrono::seconds(3);
// At 10 ms a step, the three-second bound allows about 300 looks at the load state.
constexpr auto kCloseWaitStep = std::chrono::milliseconds(10);
constexpr std::uint32_t kBrowserWindowStyle = 0x56010000;  // child, visible, clipping, tab stop

// Lets callers pass null for text: a null would be undefined behaviour in the std::string built
// from it or compared with it.
const char* Text(const char* text) { return text ? text : ""; }

// Turns edges into position and size: left 10, top 20, right 110, bottom 70 becomes x 10, y 20,
// width 100, height 50.
CefRect ToCefRect(const BrowserRect& rect) {
    return CefRect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

// A browser window at rect in the parent; without a parent it waits hidden for one.
CefWindowInfo ChildWindow(HWND parent, const BrowserRect& rect) {
    CefWindowInfo window_info;
    window_info.SetAsChild(parent, ToCefRect(rect));
    // Set after SetAsChild, so that this style stands whatever that call wrote there.
    window_info.style = kBrowserWindowStyle;
    return window_info;
}

}  // namespace

// Close must come first, since it finds the browser through handler_. The two locks are taken one
// after the other, never nested.
CEFWebBrowser::~CEFWebBrowser() {
    Close();
    {
        std::lock_guard lock(cookie_mutex_);
        cookie_callbacks_.clear();
    }
    std::lock_guard lock(handler_mutex_);
    handler_ = nullptr;
}

// Returns a counted reference, so the handler stays alive for the caller even if handler_ is
// replaced once the lock is gone.
CefRefPtr<ClientHandler> CEFWebBrowser::GetHandler() const {
    std::lock_guard lock(handler_mutex_);
    return handler_;
}

// Null in two cases: there is no handler, or the handler has not been given its browser yet.
// Callers hold the returned reference for the length of their call.
CefRefPtr<CefBrowser> CEFWebBrowser::Browser() const {
    CefRefPtr<ClientHandler> handler = GetHandler();
    return handler ? handler->GetBrowser() : nullptr;
}

void CEFWebBrowser::CreateDefault(HWND parent, const BrowserRect& rect, const char* url) {
    Create(parent, rect, nullptr, nullptr, nullptr, url, false);
}

// Makes the handler and publishes it in handler_, replacing the one before. Both creation paths
// come through here, so a new browser starts with the callbacks and the cookie store in force.
CefRefPtr<ClientHandler> CEFWebBrowser::MakeHandler(const char* url,
                                                    BrowserEventCallback onLoadStart,
                                                    BrowserEventCallback onLoadEnd,
                                                    BrowserEventCallback onSetFocus) {
    CefRefPtr<ClientHandler> handler(new ClientHandler(Text(url)));
    // Before the engine hears of the handler, so no event comes before them.
    handler->onLoadStart = onLoadStart;
    handler->onLoadEnd = onLoadEnd;
    handler->onSetFocus = onSetFocus;
    CefRefPtr<CefCookieManager> own_store;
    {
        std::lock_guard lock(handler_mutex_);
        handler_ = handler;
        // Null when no cookie folder was set; the handler then gets no store of its own.
        own_store = cookie_manager_;
    }
    handler->SetCookieManager(own_store);
    return handler;
}

bool CEFWebBrowser::CreateAhead(const BrowserRect& rect, BrowserEventCallback onLoadStart,
                                BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus,
                                const char* url) {
    // Closes the earlier browser while handler_ still names it; MakeHandler below would put the
    // new handler in its place.
    if (created_) Close();
    browser_rect_ = rect;
    CefRefPtr<ClientHandler> handler = MakeHandler(url, onLoadStart, onLoadEnd, onSetFocus);
    const CefWindowInfo window_info = ChildWindow(nullptr, rect);
    CefBrowserSettings settings;
    FillBrowserSettings(settings);
    // The synchronous call hands back the browser itself, so a failure is known here and TakeAhead
    // later has a window to move.
    CefRefPtr<CefBrowser> browser =
        CefBrowser::CreateBrowserSync(window_info, handler.get(), handler->GetStartURL(), settings);
    if (!browser) {
        // Without a browser the new handler is of no use; created_ is still false here, so the
        // object is back to having nothing open.
        std::lock_guard lock(handler_mutex_);
        handler_ = nullptr;
        return false;
    }
    ahead_ = browser;
    // The address and folder are kept as they were at creation, for TakeAhead to compare with
    // those in force when Create comes.
    ahead_url_ = Text(url);
    ahead_cookie_folder_ = cookie_folder_;
    created_ = true;
    return true;
}

// Tries to give the waiting browser its parent. On false, created_ is still true from CreateAhead,
// so Create closes that browser and makes another.
bool CEFWebBrowser::TakeAhead(HWND parent, const BrowserRect& rect,
                              BrowserEventCallback onLoadStart, BrowserEventCallback onLoadEnd,
                              BrowserEventCallback onSetFocus, const char* url, bool offscreen) {
    // Emptied whatever the outcome, so one prepared browser is offered to one Create only. If
    // SetCookieFolder chose another folder in between, the folders differ and the browser is
    // refused, as its page began with the old store.
    const CefRefPtr<CefBrowser> ahead = std::exchange(ahead_, nullptr);
    if (!ahead || offscreen || ahead_url_ != Text(url) || ahead_cookie_folder_ != cookie_folder_) {
        return false;
    }
    const CefRefPtr<ClientHandler> handler = GetHandler();
    // The page may already be reporting to the callbacks given to CreateAhead, so a Create with
    // different ones cannot adopt it.
    if (!handler || handler->onLoadStart != onLoadStart || handler->onLoadEnd != onLoadEnd ||
        handler->onSetFocus != onSetFocus) {
        return false;
    }
    CefRect client;
    // The steps that can fail come before the rectangles are stored, so a refusal leaves both as
    // they were.
    if (!CefGetWindowClientRect(parent, &client)) return false;
    if (!CefSetBrowserParent(ahead->GetWindowHandle(), parent, ToCefRect(rect))) return false;
    parent_rect_ = BrowserRect(0, 0, client.width, client.height);
    browser_rect_ = rect;
    return true;
}

void CEFWebBrowser::Create(HWND parent, const BrowserRect& rect, BrowserEventCallback onLoadStart,
                           BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus,
                           const char* url, bool offscreen) {
    // Must precede the Close below, which would end the very browser that is to be taken in.
    if (TakeAhead(parent, rect, onLoadStart, onLoadEnd, onSetFocus, url, offscreen)) return;
    if (created_) Close();

    CefRect client;
    if (CefGetWindowClientRect(parent, &client)) {
        parent_rect_ = BrowserRect(0, 0, client.width, client.height);
    }
    browser_rect_ = rect;

    CefRefPtr<ClientHandler> handler = MakeHandler(url, onLoadStart, onLoadEnd, onSetFocus);
    CefWindowInfo window_info = ChildWindow(parent, rect);
    if (offscreen) {
        // Replaces the child-window setup made just above; the rest of the path is the same for
        // both kinds.
        window_info.SetAsOffScreen(parent);
        window_info.SetTransparentPainting(true);
    }
    CefBrowserSettings settings;
    FillBrowserSettings(settings);
    CefBrowser::CreateBrowser(window_info, handler.get(), handler->GetStartURL(), settings);
    // Means that a browser was asked for, not that it exists. Close relies on this to tell a
    // browser still on its way from none at all.
    created_ = true;
}

void CEFWebBrowser::CreateWithCookieFolder(HWND parent, const BrowserRect& rect,
                                           BrowserEventCallback onLoadStart,
                                           BrowserEventCallback onLoadEnd,
                                           BrowserEventCallback onSetFocus, const char* url,
                                           const char* cookie_folder) {
    // Has to come before Create: TakeAhead compares cookie_folder_, and MakeHandler hands
    // cookie_manager_ to the new handler.
    SetCookieFolder(cookie_folder);
    Create(parent, rect, onLoadStart, onLoadEnd, onSetFocus, url, false);
}

// A null callback is ignored, and a second registration under a name replaces the first. A visit
// already begun keeps the set it started with.
void CEFWebBrowser::RegisterCookieCallback(const char* name, CookieCallback callback) {
    if (!callback) return;
    std::lock_guard lock(cookie_mutex_);
    cookie_callbacks_[Text(name)] = callback;
}

// Safe to repeat: with no browser and created_ false it does nothing. handler_ is kept, so
// GetHandler still answers afterwards.
void CEFWebBrowser::Close() {
    ahead_ = nullptr;
    CefRefPtr<ClientHandler> handler = GetHandler();
    CefRefPtr<CefBrowser> browser = handler ? handler->GetBrowser() : nullptr;
    if (browser) {
        browser->StopLoad();
        // A stopped page reports the end of its load shortly; one that never
        // does must not hold the caller for ever. On the thread that reports
        // it the end cannot come while we wait.
        const auto deadline = std::chrono::steady_clock::now() + kCloseWaitBound;
        // Ends at the first of three: this is the UI thread, the load has ended, or the deadline
        // has passed. The steady clock keeps the bound true when the system time is changed.
        while (!CefCurrentlyOn(TID_UI) && handler->IsLoading() &&
               std::chrono::steady_clock::now() < deadline) {
            CefDoMessageLoopWork();
            std::this_thread::sleep_for(kCloseWaitStep);
        }
        browser->ParentWindowWillClose();
        browser->CloseBrowser();
    } else if (handler && created_) {
        // A browser still on its way is closed when it arrives.
        handler->CloseBrowserWhenCreated();
    }
    created_ = false;
}

// Moves the right and bottom edges by the parent's change in size. With a parent going from
// 800x600 to 1000x700, a browser at 0, 50, 800, 600 becomes 0, 50, 1000, 700. An early return
// changes neither rectangle, so the next call makes up the whole difference.
void CEFWebBrowser::Resize(HWND parent) {
    CefRefPtr<ClientHandler> handler = GetHandler();
    if (!handler || !handler->GetBrowserWindow()) return;
    CefRect client;
    if (!CefGetWindowClientRect(parent, &client)) return;
    const int old_width = parent_rect_.right - parent_rect_.left;
    const int old_height = parent_rect_.bottom - parent_rect_.top;
    browser_rect_.right += client.width - old_width;
    browser_rect_.bottom += client.height - old_height;
    // Must be stored together with the new browser_rect_, or the next call would add the same
    // difference again.
    parent_rect_ = BrowserRect(0, 0, client.width, client.height);
    CefMoveBrowserWindow(handler->GetBrowserWindow(), ToCefRect(browser_rect_));
}

void CEFWebBrowser::LoadURL(const char* url) {
    if (CefRefPtr<CefBrowser> browser = Browser()) browser->GetMainFrame()->LoadURL(Text(url));
}

bool CEFWebBrowser::CanGoBack() {
    CefRefPtr<CefBrowser> browser = Browser();
    return browser ? browser->CanGoBack() : true;
}

bool CEFWebBrowser::CanGoForward() {
    CefRefPtr<CefBrowser> browser = Browser();
    return browser ? browser->CanGoForward() : true;
}

void CEFWebBrowser::GoBack() {
    if (CefRefPtr<CefBrowser> browser = Browser()) browser->GoBack();
}

void CEFWebBrowser::GoForward() {
    if (CefRefPtr<CefBrowser> browser = Browser()) browser->GoForward();
}

void CEFWebBrowser::Reload(bool use_cache) {
    CefRefPtr<CefBrowser> browser = Browser();
    if (!browser) return;
    if (use_cache) {
        browser->Reload();
    } else {
        browser->ReloadIgnoreCache();
    }
}

// The result can still be null when the engine gives no global store, so callers test it.
CefRefPtr<CefCookieManager> CEFWebBrowser::CookieManager() const {
    {
        std::lock_guard lock(handler_mutex_);
        if (cookie_manager_) return cookie_manager_;
    }
    return CefCookieManager::GetGlobalManager();
}

// Before the engine is started this returns without calling any callback; later, each one gets its
// answer from the visitor's destructor.
void CEFWebBrowser::VisitCookies() {
    if (!CefInitialized) return;
    std::map<std::string, CookieCallback> callbacks;
    {
        std::lock_guard lock(cookie_mutex_);
        // Copied so that the callbacks run without cookie_mutex_ held, and one of them may itself
        // register another.
        callbacks = cookie_callbacks_;
    }
    // With no store, this is the last reference, and the callbacks run with null as the function
    // returns.
    CefRefPtr<ClientCookieVisitor> visitor(new ClientCookieVisitor(std::move(callbacks)));
    if (CefRefPtr<CefCookieManager> manager = CookieManager()) {
        manager->VisitAllCookies(visitor.get());
    }
}

std::string CEFWebBrowser::GetURL() {
    if (!CefInitialized) return {};
    CefRefPtr<CefBrowser> browser = Browser();
    return browser ? browser->GetMainFrame()->GetURL().ToString() : std::string();
}

bool CEFWebBrowser::IsLoading() {
    if (!CefInitialized) return false;
    CefRefPtr<CefBrowser> browser = Browser();
    return browser && browser->IsLoading();
}

void CEFWebBrowser::ExecuteJavaScript(const char* code) {
    if (!CefInitialized) return;
    CefRefPtr<CefBrowser> browser = Browser();
    if (!browser) return;
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    frame->ExecuteJavaScript(Text(code), frame->GetURL(), 0);
}

void CEFWebBrowser::SetZoomLevel(double level) {
    if (!CefInitialized) return;
    if (CefRefPtr<CefBrowser> browser = Browser()) browser->SetZoomLevel(level);
}

void CEFWebBrowser::SetFocus(bool enable) {
    if (!CefInitialized) return;
    if (CefRefPtr<CefBrowser> browser = Browser()) browser->SetFocus(enable);
}

// A name that yields no folder changes nothing. Otherwise the store is kept for handlers yet to be
// made and also passed to the present one.
void CEFWebBrowser::SetCookieFolder(const char* name) {
    const std::string folder = BrowserCacheSubDir(Text(name));
    if (folder.empty()) return;
    cookie_folder_ = folder;
    CefRefPtr<CefCookieManager> manager = CefCookieManager::CreateManager(folder);
    if (!manager) return;
    CefRefPtr<ClientHandler> handler;
    {
        std::lock_guard lock(handler_mutex_);
        cookie_manager_ = manager;
        // Taken under the same lock as the store is set, then used after it, so the handler is not
        // called with the mutex held.
        handler = handler_;
    }
    if (handler) handler->SetCookieManager(manager);
}

void CEFWebBrowser::OpenStore(const char* cookie_folder) {
    if (!CefInitialized) return;
    if (cookie_folder != nullptr && *cookie_folder != '\0') SetCookieFolder(cookie_folder);
    if (CefRefPtr<CefCookieManager> manager = CookieManager()) manager->Open();
}

void CEFWebBrowser::DeleteCookies(const char* url) {
    if (CefRefPtr<CefCookieManager> manager = CookieManager()) {
        // The empty cookie name sets no limit, so the URL alone selects.
        manager->DeleteCookies(Text(url), "");
    }
}

void CEFWebBrowser::DeleteCookiesNamed(const char* name) {
    if (!name || !*name) return;  // an empty name would delete every cookie
    if (CefRefPtr<CefCookieManager> manager = CookieManager()) manager->DeleteCookies("", name);
}

}  // namespace BrowserClient

// The release of the last reference serves as the end of the visit, so no Visit can be running and
// no lock is needed. With "a" and "b" registered and only b=2 seen, "a" gets null, then "b" gets
// "2". The text belongs to cookies_ and is gone after the destructor, so a callback must copy what
// it keeps.
ClientCookieVisitor::~ClientCookieVisitor() {
    for (const auto& [name, callback] : callbacks_) {
        const auto found = cookies_.find(name);
        bool delete_cookie = false;
        callback(found == cookies_.end() ? nullptr : found->second.c_str(), 1, 1, &delete_cookie);
    }
}

// Gathers cookies of unregistered names too; the destructor picks out those it needs. Returning
// true asks for the next cookie, and delete_cookie false leaves this one in the store.
bool ClientCookieVisitor::Visit(const CefCookie& cookie, int count, int total,
                                bool& delete_cookie) {
    (void)count, (void)total;
    delete_cookie = false;
    std::lock_guard lock(mutex_);
    cookies_[cookie.name.ToString()] = cookie.value.ToString();
    return true;
}

// Compares the normalised text alone; no page is loaded and no redirect followed.
bool SameURL(const std::string& a, const std::string& b) {
    return CefNormalizeURL(a).ToString() == CefNormalizeURL(b).ToString();
}

// The language makes this first use thread-safe. The object is static, so callers must not delete
// it; its destructor, and with it Close, runs at program exit.
BrowserClient::CEFWebBrowser* GetWebBrowser() {
    static BrowserClient::CEFWebBrowser browser;
    return &browser;
}
