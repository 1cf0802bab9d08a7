/*
 * Answers the engine's callbacks for one browser and passes load and focus events on to the owner
 * as plain function calls. OnAfterCreated stores the first browser and its window, DoClose and
 * OnBeforeClose recognise it by that window, and OnBeforeClose drops the reference again. The
 * browser reference, the close request and the cookie manager are guarded by lock_, while the
 * loading flag and window handle are atomics that can be read without it. CloseBrowser is called
 * only after lock_ is released, since closing can lead back into functions that take it.
 */
#include "browser/client_handler.h"

#include "browser/trusted_pages.h"

ClientHandler::ClientHandler(const char* start_url) : start_url_(start_url ? start_url : "") {}

ClientHandler::~ClientHandler() = default;

CefRefPtr<CefBrowser> ClientHandler::GetBrowser() {
    lock_.Lock();
    CefRefPtr<CefBrowser> browser = main_browser_;
    lock_.Unlock();
    return browser;
}

void ClientHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
    lock_.Lock();
    // Only the first browser is kept; popups come and go on their own.
    const bool first = !main_browser_ && browser && !browser_window_.load();
    if (first) {
        main_browser_ = browser;
        browser_window_ = browser->GetWindowHandle();
    }
    const bool orphan = first && close_when_created_;
    lock_.Unlock();
    // Nobody is left to close a browser its owner let go of before it came.
    if (orphan) browser->CloseBrowser();
}

void ClientHandler::CloseBrowserWhenCreated() {
    lock_.Lock();
    // Setting the flag and reading the browser under one lock means neither order loses the
    // request: a browser already stored is closed here, and one that comes later finds the flag in
    // OnAfterCreated.
    close_when_created_ = true;
    CefRefPtr<CefBrowser> browser = main_browser_;
    lock_.Unlock();
    if (browser) browser->CloseBrowser();
}

void ClientHandler::SetCookieManager(CefRefPtr<CefCookieManager> manager) {
    lock_.Lock();
    cookie_manager_ = manager;
    lock_.Unlock();
}

CefRefPtr<CefCookieManager> ClientHandler::GetCookieManager(CefRefPtr<CefBrowser> browser,
                                                            const CefString& main_url) {
    (void)browser, (void)main_url;
    lock_.Lock();
    CefRefPtr<CefCookieManager> manager = cookie_manager_;
    lock_.Unlock();
    return manager;
}

bool ClientHandler::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request,
                                   bool main_frame) {
    (void)browser;
    // Returning true cancels the navigation. Main-frame loads and pages outside the installation
    // go through here, so the checks below concern only installation pages in sub-frames.
    if (main_frame || !request || !IsInstallationPage(request->GetURL().ToString())) return false;
    const std::string initiator = request->GetInitiator().ToString();
    const std::string top = request->GetFirstPartyForCookies().ToString();
    // No initiator: the engine's own navigation (history), which the top-level page decides.
    if (initiator.empty()) return !IsInstallationPage(top);
    return !IsTrustedPage(initiator, top);
}

bool ClientHandler::DoClose(CefRefPtr<CefBrowser> browser) {
    // The main browser's window goes with its parent window.
    return browser && browser->GetWindowHandle() == browser_window_.load();
}

void ClientHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
    // A closing popup must not drop the main browser.
    if (!browser || browser->GetWindowHandle() != browser_window_.load()) return;
    lock_.Lock();
    main_browser_ = nullptr;
    lock_.Unlock();
}

bool ClientHandler::ReportsLoads(const CefRefPtr<CefBrowser>& browser,
                                 const CefRefPtr<CefFrame>& frame) {
    // A sub-frame's load is judged by the URL of the browser's main frame, not by its own.
    CefRefPtr<CefFrame> main = frame && frame->IsMain() ? frame : nullptr;
    if (!main && browser) main = browser->GetMainFrame();
    const std::string url = main ? main->GetURL().ToString() : std::string();
    // Searching backwards from position 0 makes this a prefix test. Without a main frame the URL
    // is empty and the load is reported.
    return url.rfind("client://", 0) != 0 && url.rfind("Client://", 0) != 0;
}

void ClientHandler::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
    // Set for client pages too; only the callback is filtered.
    loading_ = true;
    if (onLoadStart && ReportsLoads(browser, frame)) onLoadStart();
}

void ClientHandler::OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              int http_status_code) {
    (void)http_status_code;
    // The callback runs before the flag falls, so IsLoading is still true inside it, and a thread
    // waiting for the flag goes on only after the callback has returned.
    if (onLoadEnd && ReportsLoads(browser, frame)) onLoadEnd();
    loading_ = false;
}

bool ClientHandler::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                int error_code, const CefString& failed_url,
                                CefString& error_text) {
    (void)browser, (void)frame;
    error_text = LoadErrorPage(error_code, failed_url.ToString());
    // True makes the engine show error_text in place of its own error page.
    return true;
}

bool ClientHandler::OnSetFocus(CefRefPtr<CefBrowser> browser, cef_focus_source_t source) {
    (void)browser, (void)source;
    if (onSetFocus) onSetFocus();
    // False lets the browser take the focus; the callback only notifies.
    return false;
}

bool ClientHandler::GetPrintHeaderFooter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         const CefString& url, const CefString& title,
                                         int current_page, int max_pages, HeaderFooter& texts) {
    (void)browser, (void)frame;
    texts.top_left = title;
    texts.top_right = url;
    texts.bottom_center =
        "Page " + std::to_string(current_page) + " of " + std::to_string(max_pages);
    return false;
}

bool ClientHandler::OnDragStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                                cef_drag_operations_mask_t mask) {
    (void)browser, (void)mask;
    // Returning false lets the drag go on, so selected text and links can still be dragged out.
    if (!drag_data || !drag_data->IsFile()) return false;
    const std::string extension = drag_data->GetFileExtension().ToString();
    // The match is case-sensitive and includes the dot: ".png" cancels the drag, ".txt" does not.
    return extension.find(".png") != std::string::npos ||
           extension.find(".jpg") != std::string::npos ||
           extension.find(".gif") != std::string::npos;
}

bool ClientHandler::OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                                cef_drag_operations_mask_t mask) {
    (void)browser, (void)mask;
    // A dropped link or file would open as a page; a file would be a local page.
    return drag_data && (drag_data->IsLink() || drag_data->IsFile());
}

bool ClientHandler::OnBeforeMenu(CefRefPtr<CefBrowser> browser, const CefMenuInfo& menu_info) {
    (void)browser, (void)menu_info;
    // True suppresses the context menu.
    return true;
}

void ClientHandler::OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                                   const CefString& requesting_url, int request_id,
                                                   CefRefPtr<CefGeolocationCallback> callback) {
    (void)browser, (void)request_id;
    // The request is answered at once from the origin alone, without asking the user.
    if (callback) callback->Continue(IsTrustedWebOrigin(requesting_url.ToString()));
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the source means the ampersand of an added reference is not escaped again. The
    // bytes of multi-byte UTF-8 characters never equal these ASCII characters, so they pass
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string LoadErrorPage(int error_code, const std::string& failed_url) {
    if (error_code == -400) {
        return "<html><head><title>Expired Form Data</title></head><body><h1>Expired Form "
               "Data</h1><h2>Your form request has expired. Click reload to re-submit the form "
               "data.</h2></body></html>";
    }
    // Escaping keeps a URL that contains markup characters as visible text instead of part of the
    // page.
    return "<html><head><title>Load Failed</title></head><body><h1>Load Failed</h1><h2>Load page " +
           HtmlEscape(failed_url) + " failed with error code " + std::to_string(error_code) +
           ".</h2></body></html>";
}
