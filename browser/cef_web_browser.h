// The browser host over the engine. Each program has one process-wide
// instance (GetWebBrowser); the client keeps a second one for its downloader.
//
// Any thread may call it; Create and Close must not overlap another call on
// the same object. Creation is asynchronous: until the engine reports the
// browser, the operations that need it do nothing.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "browser/client_handler.h"
#include "browser/web_browser.h"
#include "platform/cef/cef_cookie.h"

namespace BrowserClient {

class CEFWebBrowser : public WebBrowser {
public:
    CEFWebBrowser() = default;
    ~CEFWebBrowser();
    CEFWebBrowser(const CEFWebBrowser&) = delete;
    CEFWebBrowser& operator=(const CEFWebBrowser&) = delete;

    void CreateDefault(HWND parent, const BrowserRect& rect, const char* url) override;
    // Takes in the browser made by CreateAhead when the address, the callbacks and the cookie
    // folder are the same (and the browser is not off-screen); otherwise closes it.
    void Create(HWND parent, const BrowserRect& rect, BrowserEventCallback onLoadStart,
                BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus, const char* url,
                bool offscreen) override;
    // On the GUI thread, before the parent window exists: makes the browser at once, hidden,
    // with the page at url loading, so that the page loads while the parent is built; the
    // Create that follows gives it the parent. False off the GUI thread or when the engine is
    // not started.
    bool CreateAhead(const BrowserRect& rect, BrowserEventCallback onLoadStart,
                     BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus,
                     const char* url);
    // The cookie folder is set first, so that the first page already uses it.
    void CreateWithCookieFolder(HWND parent, const BrowserRect& rect,
                                BrowserEventCallback onLoadStart, BrowserEventCallback onLoadEnd,
                                BrowserEventCallback onSetFocus, const char* url,
                                const char* cookie_folder) override;
    void RegisterCookieCallback(const char* name, CookieCallback callback) override;
    // Stops the page and waits for its load to end, three seconds at the most
    // (not on the thread that reports the end). A browser still on its way
    // is closed when it arrives.
    void Close() override;
    // Keeps the browser's margins to the parent's left and top, and follows
    // the parent's right and bottom edges.
    void Resize(HWND parent) override;
    void LoadURL(const char* url) override;
    // True while there is no browser.
    bool CanGoBack() override;
    bool CanGoForward() override;
    void GoBack() override;
    void GoForward() override;
    void Reload(bool use_cache) override;
    // Each registered cookie callback is called once, in name order, when the
    // visit is over (at once when the engine gives no cookie store).
    void VisitCookies() override;
    std::string GetURL() override;
    // True from the start of a page load until its end.
    bool IsLoading();
    void ExecuteJavaScript(const char* code) override;
    // The page is scaled by 1.2 to the power of the level.
    void SetZoomLevel(double level) override;
    void SetFocus(bool enable) override;
    // This browser's cookies live in the folder of that name below the browser
    // cache folder (any name maps to a folder of its own), from its next page
    // on: the page shown stays. Other browsers keep their store; cookie visits
    // and deletions of this object go to its store.
    void SetCookieFolder(const char* name) override;
    // Opens the cookie store that this browser's next page will use, that of the named cookie
    // folder (as SetCookieFolder) or, without a name, the store in force, ahead of the page:
    // the engine starts with the first store it opens.
    void OpenStore(const char* cookie_folder);
    // Deletes every cookie that a request to the URL would send.
    void DeleteCookies(const char* url) override;
    // Deletes the cookies of the name, of every site, from this object's store.
    void DeleteCookiesNamed(const char* name);

    CefRefPtr<ClientHandler> GetHandler() const;
    bool IsCreated() const { return created_; }
    BrowserRect GetBrowserRect() const { return browser_rect_; }

private:
    CefRefPtr<CefBrowser> Browser() const;
    CefRefPtr<CefCookieManager> CookieManager() const;
    CefRefPtr<ClientHandler> MakeHandler(const char* url, BrowserEventCallback onLoadStart,
                                         BrowserEventCallback onLoadEnd,
                                         BrowserEventCallback onSetFocus);
    bool TakeAhead(HWND parent, const BrowserRect& rect, BrowserEventCallback onLoadStart,
                   BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus, const char* url,
                   bool offscreen);

    mutable std::mutex handler_mutex_;  // guards the two references only
    CefRefPtr<ClientHandler> handler_;
    CefRefPtr<CefCookieManager> cookie_manager_;  // none: the global store
    BrowserRect browser_rect_;
    BrowserRect parent_rect_;
    mutable std::mutex cookie_mutex_;
    std::map<std::string, CookieCallback> cookie_callbacks_;
    bool created_ = false;
    std::string cookie_folder_;  // the folder of the last SetCookieFolder
    // The browser CreateAhead made, until a Create takes it in or a Close closes it.
    CefRefPtr<CefBrowser> ahead_;
    std::string ahead_url_;
    std::string ahead_cookie_folder_;
};

}  // namespace BrowserClient

// Collects the cookies of one visit; when released, calls each registered
// callback in name order with the value seen for its name, or null.
class ClientCookieVisitor : public CefCookieVisitor {
public:
    explicit ClientCookieVisitor(std::map<std::string, CookieCallback> callbacks)
        : callbacks_(std::move(callbacks)) {}
    ~ClientCookieVisitor() override;

    // A later cookie of a name (another domain or path) replaces an earlier one.
    bool Visit(const CefCookie& cookie, int count, int total, bool& delete_cookie) override;

private:
    std::mutex mutex_;
    std::map<std::string, std::string> cookies_;
    const std::map<std::string, CookieCallback> callbacks_;
    IMPLEMENT_REFCOUNTING(ClientCookieVisitor);
};

// Whether two URLs name the same page once both are in the engine's normal
// form (case of scheme and host, default port, empty path, escapes).
bool SameURL(const std::string& a, const std::string& b);

// The process-wide browser host, made on first use.
BrowserClient::CEFWebBrowser* GetWebBrowser();
