// The handler of one browser: keeps the browser the engine made, tells the
// owner window when a page starts and ends loading and when the browser takes
// the focus, shows the program's own error pages, and suppresses the context
// menu, dragging images out of the page and dropping links or files into it.
//
// The engine calls every operation on its UI thread (the drag, menu and popup
// questions on a thread of their own); the owner's callbacks therefore run
// there and must not wait for another thread of the program (the browser's
// Close may be waiting for the load to end).
#pragma once

#include <atomic>
#include <string>

#include "platform/cef/cef_client.h"

// A notification without arguments or result.
typedef void (*BrowserEventCallback)();

class ClientHandler : public CefClient,
                      public CefLifeSpanHandler,
                      public CefLoadHandler,
                      public CefRequestHandler,
                      public CefDisplayHandler,
                      public CefFocusHandler,
                      public CefPrintHandler,
                      public CefDragHandler,
                      public CefMenuHandler,
                      public CefGeolocationHandler {
public:
    explicit ClientHandler(const char* start_url);
    ~ClientHandler() override;

    // Set by the owner before the browser is requested.
    BrowserEventCallback onLoadEnd = nullptr;
    BrowserEventCallback onLoadStart = nullptr;
    BrowserEventCallback onSetFocus = nullptr;

    // The main browser, or none before it arrives and after it closed.
    CefRefPtr<CefBrowser> GetBrowser();
    std::string GetStartURL() const { return start_url_; }
    // From a load start to the next load end.
    bool IsLoading() const { return loading_.load(); }
    // The main browser's window; kept after it closed.
    CefWindowHandle GetBrowserWindow() const { return browser_window_.load(); }
    // The owner let go of this handler's browser: closed now when it is
    // there, or as soon as the engine reports it.
    void CloseBrowserWhenCreated();
    // The cookie store of this handler's pages; none: the global one.
    void SetCookieManager(CefRefPtr<CefCookieManager> manager);

    // CefClient
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefFocusHandler> GetFocusHandler() override { return this; }
    CefRefPtr<CefPrintHandler> GetPrintHandler() override { return this; }
    CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<CefMenuHandler> GetMenuHandler() override { return this; }
    CefRefPtr<CefGeolocationHandler> GetGeolocationHandler() override { return this; }

    // CefLifeSpanHandler
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    // CefLoadHandler
    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                   int http_status_code) override;
    bool OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int error_code,
                     const CefString& failed_url, CefString& error_text) override;

    // CefRequestHandler
    CefRefPtr<CefCookieManager> GetCookieManager(CefRefPtr<CefBrowser> browser,
                                                 const CefString& main_url) override;
    // A page of the installation loads into a frame only for a page of the installation, under
    // a top-level page of its own: inside another page it would act for that page.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request,
                        bool main_frame) override;

    // CefFocusHandler
    bool OnSetFocus(CefRefPtr<CefBrowser> browser, cef_focus_source_t source) override;

    // CefPrintHandler
    bool GetPrintHeaderFooter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              const CefString& url, const CefString& title, int current_page,
                              int max_pages, HeaderFooter& texts) override;

    // CefDragHandler
    bool OnDragStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                     cef_drag_operations_mask_t mask) override;
    bool OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                     cef_drag_operations_mask_t mask) override;

    // CefMenuHandler
    bool OnBeforeMenu(CefRefPtr<CefBrowser> browser, const CefMenuInfo& menu_info) override;

    // CefGeolocationHandler
    void OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                        const CefString& requesting_url, int request_id,
                                        CefRefPtr<CefGeolocationCallback> callback) override;

private:
    static bool ReportsLoads(const CefRefPtr<CefBrowser>& browser,
                             const CefRefPtr<CefFrame>& frame);

    std::atomic<bool> loading_{false};
    CefRefPtr<CefBrowser> main_browser_;          // under lock_
    bool close_when_created_ = false;             // under lock_
    CefRefPtr<CefCookieManager> cookie_manager_;  // under lock_
    std::atomic<CefWindowHandle> browser_window_{nullptr};
    const std::string start_url_;
    CefCriticalSection lock_;
    IMPLEMENT_REFCOUNTING(ClientHandler);
};

// The page shown for a failed load: the expired-form page for error -400,
// otherwise the load-failed page naming the URL (HTML-escaped) and the code.
std::string LoadErrorPage(int error_code, const std::string& failed_url);
// Text with &, <, >, " and ' written as character references.
std::string HtmlEscape(const std::string& text);
