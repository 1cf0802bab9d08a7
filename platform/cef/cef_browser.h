// Browsers and their frames. Creation is asynchronous: the browser arrives
// through the client's life-span handler (OnAfterCreated).
//
// Every operation may be called from any thread. Operations that act on the
// page are queued to the GUI thread and run there in the order they were
// asked for; a browser whose window is gone ignores them. The URL, the
// history state and the loading flag are kept up to date by the GUI thread
// and may be read from any thread.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"

class CefBrowser;
class CefClient;

class CefStringVisitor : public CefBase {
public:
    virtual void Visit(const CefString& string) = 0;
};

class CefFrame : public CefBase {
public:
    virtual void LoadURL(const CefString& url) = 0;
    // The code runs in the page's own context; script URL and start line only
    // name the code for the page's error reports.
    virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                                   int start_line) = 0;
    // The frame's URL, fully percent-encoded; empty before the first page.
    virtual CefString GetURL() = 0;
    virtual bool IsMain() = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // Hands the serialised document to the visitor on the engine's UI
    // thread; a page that is gone hands nothing.
    virtual void GetSource(CefRefPtr<CefStringVisitor> visitor) = 0;
};

class CefBrowser : public CefBase {
public:
    // Asks the engine for a new browser; false when the engine is not started.
    static bool CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                              const CefString& url, const CefBrowserSettings& settings);
    // The same at once, on the GUI thread only: the browser and its window exist, and the
    // load of its first page has begun, when it returns (null on another thread, or when the
    // engine is not started). The client still hears of it through OnAfterCreated.
    static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& window_info,
                                                   CefRefPtr<CefClient> client,
                                                   const CefString& url,
                                                   const CefBrowserSettings& settings);

    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    // The browser's own window, a child of the parent given at creation.
    virtual CefWindowHandle GetWindowHandle() = 0;
    virtual bool IsPopup() = 0;
    virtual CefRefPtr<CefClient> GetClient() = 0;
    virtual bool CanGoBack() = 0;
    virtual bool CanGoForward() = 0;
    virtual void GoBack() = 0;
    virtual void GoForward() = 0;
    virtual void Reload() = 0;
    virtual void ReloadIgnoreCache() = 0;
    virtual void StopLoad() = 0;
    virtual bool IsLoading() = 0;
    // The page is scaled by 1.2 to the power of the level (0: 100%).
    virtual void SetZoomLevel(double zoom_level) = 0;
    virtual double GetZoomLevel() = 0;
    virtual void SetFocus(bool enable) = 0;
    virtual void ParentWindowWillClose() = 0;
    // Removes the browser's window; the client hears OnBeforeClose.
    virtual void CloseBrowser() = 0;
};

// The client rectangle (origin 0, 0) of a window of the window framework or of
// a browser window. False for a null window, or when the GUI thread does not
// answer within a second.
bool CefGetWindowClientRect(CefWindowHandle window, CefRect* rect);

// Moves a live browser window within its parent; false for any other window.
bool CefMoveBrowserWindow(CefWindowHandle browser_window, const CefRect& rect);

// A child browser window made without a parent waits, hidden, for one (its page loads
// meanwhile). This gives it the parent, places it at rect in the parent's client area and
// shows it; false for a window that is not such a browser window.
bool CefSetBrowserParent(CefWindowHandle browser_window, CefWindowHandle parent,
                         const CefRect& rect);
