// The one type through which the programs drive an embedded browser: made as a
// child window of one of their windows, navigated, run JavaScript in, kept at
// its parent's size, and asked for the engine's cookies.
#pragma once

#include <string>

#include "browser/client_handler.h"
#include "platform/os/win_types.h"

// Called once per cookie visit for each registered name: the cookie's value
// as UTF-8 or null when there is none, then 1, 1 and a flag holding false.
typedef void (*CookieCallback)(const char* value, int count, int total, bool* delete_cookie);

namespace BrowserClient {

// Left, top, right, bottom in the parent's client coordinates. Made from any
// rectangle with those four members, such as the window framework's RECT.
struct BrowserRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    BrowserRect() = default;
    BrowserRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
    template <class Rect>
    BrowserRect(const Rect& rect)  // NOLINT: the framework's rectangles convert as they are
        : left(static_cast<int>(rect.left)),
          top(static_cast<int>(rect.top)),
          right(static_cast<int>(rect.right)),
          bottom(static_cast<int>(rect.bottom)) {}
};

// Texts are UTF-8; a null text counts as empty.
class WebBrowser {
public:
    virtual void CreateDefault(HWND parent, const BrowserRect& rect, const char* url) = 0;
    virtual void Create(HWND parent, const BrowserRect& rect, BrowserEventCallback onLoadStart,
                        BrowserEventCallback onLoadEnd, BrowserEventCallback onSetFocus,
                        const char* url, bool offscreen) = 0;
    virtual void CreateWithCookieFolder(HWND parent, const BrowserRect& rect,
                                        BrowserEventCallback onLoadStart,
                                        BrowserEventCallback onLoadEnd,
                                        BrowserEventCallback onSetFocus, const char* url,
                                        const char* cookie_folder) = 0;
    virtual void RegisterCookieCallback(const char* name, CookieCallback callback) = 0;
    virtual void Close() = 0;
    virtual void Resize(HWND parent) = 0;
    virtual void LoadURL(const char* url) = 0;
    virtual bool CanGoBack() = 0;
    virtual bool CanGoForward() = 0;
    virtual void GoBack() = 0;
    virtual void GoForward() = 0;
    virtual void Reload(bool use_cache) = 0;
    virtual void VisitCookies() = 0;
    virtual std::string GetURL() = 0;
    // The code runs in the page unchanged: outside text goes in as a string
    // literal (JsStringLiteral), never as code.
    virtual void ExecuteJavaScript(const char* code) = 0;
    virtual void SetZoomLevel(double level) = 0;
    virtual void SetFocus(bool enable) = 0;
    virtual void SetCookieFolder(const char* name) = 0;
    virtual void DeleteCookies(const char* url) = 0;

protected:
    ~WebBrowser() = default;
};

}  // namespace BrowserClient
