// The client object of a browser and the handler interfaces through which the
// engine reports a browser's events. Events come in order on the engine's UI
// thread (TID_UI); questions the GUI waits on (drag, menu, popup) on a thread
// of their own; never on the GUI thread. Every operation has the engine's default behaviour unless
// the program overrides it; handler getters that answer none keep the
// defaults for that whole group.
#pragma once

#include <string>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_request.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"

class CefLifeSpanHandler;
class CefLoadHandler;
class CefRequestHandler;
class CefDisplayHandler;
class CefFocusHandler;
class CefPrintHandler;
class CefDragHandler;
class CefMenuHandler;
class CefGeolocationHandler;

class CefClient : public CefBase {
public:
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
    virtual CefRefPtr<CefPrintHandler> GetPrintHandler() { return nullptr; }
    virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
    virtual CefRefPtr<CefMenuHandler> GetMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefGeolocationHandler> GetGeolocationHandler() { return nullptr; }
};

struct CefPopupFeatures {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool xSet = false;
    bool ySet = false;
    bool widthSet = false;
    bool heightSet = false;
};

class CefLifeSpanHandler : public CefBase {
public:
    // True cancels the popup. By default it opens in a window of its own with
    // the opener's client.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser> parent_browser,
                               const CefPopupFeatures& popup_features, CefWindowInfo& window_info,
                               const CefString& url, CefRefPtr<CefClient>& client,
                               CefBrowserSettings& settings) {
        (void)parent_browser, (void)popup_features, (void)window_info, (void)url, (void)client,
            (void)settings;
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
    // Asked when the page asks to close its window: true keeps the window
    // (its owner closes it), false lets the engine close it.
    virtual bool DoClose(CefRefPtr<CefBrowser> browser) {
        (void)browser;
        return false;
    }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) { (void)browser; }
};

class CefLoadHandler : public CefBase {
public:
    // Loads of the main frame; the frame's URL is the URL being loaded.
    virtual void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
        (void)browser, (void)frame;
    }
    // The HTTP status of the page, or 0 when the load was stopped or failed.
    virtual void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           int http_status_code) {
        (void)browser, (void)frame, (void)http_status_code;
    }
    // A load that failed before the page arrived (the error code is the
    // network error, negative). True with error_text set shows that text as
    // the page; false shows an empty page. A cancelled load is no error.
    virtual bool OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             int error_code, const CefString& failed_url, CefString& error_text) {
        (void)browser, (void)frame, (void)error_code, (void)failed_url, (void)error_text;
        return false;
    }
};

class CefRequestHandler : public CefBase {
public:
    // The cookie store for the browser's pages, asked on the thread that
    // creates the browser or loads a URL into it; none: the global store. A
    // page keeps the store it was made in; a change shows from the next load
    // the program asks for.
    virtual CefRefPtr<CefCookieManager> GetCookieManager(CefRefPtr<CefBrowser> browser,
                                                         const CefString& main_url) {
        (void)browser, (void)main_url;
        return nullptr;
    }
    // A navigation of the page (main_frame) or of one of its frames to a web or file address,
    // before its request goes out, and again for each hop of a server's redirect; the request
    // holds the address, the initiator (the origin of the document that navigates) and, as
    // the first party, the top-level page. True cancels it. Asked on the engine's GUI thread:
    // the answer comes at once and waits on nothing.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request,
                                bool main_frame) {
        (void)browser, (void)request, (void)main_frame;
        return false;
    }
};

class CefDisplayHandler : public CefBase {
public:
    virtual void OnNavStateChange(CefRefPtr<CefBrowser> browser, bool can_go_back,
                                  bool can_go_forward) {
        (void)browser, (void)can_go_back, (void)can_go_forward;
    }
    virtual void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 const CefString& url) {
        (void)browser, (void)frame, (void)url;
    }
    virtual void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
        (void)browser, (void)title;
    }
};

class CefFocusHandler : public CefBase {
public:
    // The browser window is taking the keyboard focus.
    virtual bool OnSetFocus(CefRefPtr<CefBrowser> browser, cef_focus_source_t source) {
        (void)browser, (void)source;
        return false;
    }
};

// This engine does not print through a handler of the program; the print
// handler is the program's description of its page header and footer.
class CefPrintHandler : public CefBase {
public:
    struct HeaderFooter {
        CefString top_left, top_center, top_right;
        CefString bottom_left, bottom_center, bottom_right;
    };
    virtual bool GetPrintHeaderFooter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      const CefString& url, const CefString& title,
                                      int current_page, int max_pages, HeaderFooter& texts) {
        (void)browser, (void)frame, (void)url, (void)title, (void)current_page, (void)max_pages,
            (void)texts;
        return false;
    }
};

// What a drag carries.
class CefDragData : public CefBase {
public:
    static CefRefPtr<CefDragData> Create(bool is_link, bool is_fragment, bool is_file,
                                         const CefString& link_url, const CefString& file_name,
                                         const CefString& fragment_text);

    virtual bool IsLink() = 0;
    virtual bool IsFragment() = 0;
    virtual bool IsFile() = 0;
    virtual CefString GetLinkURL() = 0;
    virtual CefString GetFragmentText() = 0;
    virtual CefString GetFileName() = 0;
    // The file name's extension with its dot (".png"), empty without one.
    virtual CefString GetFileExtension() = 0;
};

// Engine questions that must be answered before the GUI goes on (drag, menu,
// popup) are asked on a thread of their own that runs no other program code.
// A handler that does not answer within two seconds counts as refusing.
class CefDragHandler : public CefBase {
public:
    // True cancels a drag out of the page. This engine asks once per page,
    // for image files of the common extensions (drag_data names "image.png"
    // and so on), and cancels the drags of those images in the page itself.
    virtual bool OnDragStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                             cef_drag_operations_mask_t mask) {
        (void)browser, (void)drag_data, (void)mask;
        return false;
    }
    // True refuses a drag entering the browser window.
    virtual bool OnDragEnter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                             cef_drag_operations_mask_t mask) {
        (void)browser, (void)drag_data, (void)mask;
        return false;
    }
};

struct CefMenuInfo {
    int x = 0;
    int y = 0;
    CefString link_url;
    CefString image_url;
    CefString page_url;
    CefString selection_text;
    bool editable = false;
};

class CefMenuHandler : public CefBase {
public:
    // True: no context menu opens.
    virtual bool OnBeforeMenu(CefRefPtr<CefBrowser> browser, const CefMenuInfo& menu_info) {
        (void)browser, (void)menu_info;
        return false;
    }
};

class CefGeolocationCallback : public CefBase {
public:
    virtual void Continue(bool allow) = 0;
};

class CefGeolocationHandler : public CefBase {
public:
    // Answered through the callback, at once or later. Left unanswered, the
    // page gets no position.
    virtual void OnRequestGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                                const CefString& requesting_url, int request_id,
                                                CefRefPtr<CefGeolocationCallback> callback) {
        (void)browser, (void)requesting_url, (void)request_id, (void)callback;
    }
    virtual void OnCancelGeolocationPermission(CefRefPtr<CefBrowser> browser,
                                               const CefString& requesting_url, int request_id) {
        (void)browser, (void)requesting_url, (void)request_id;
    }
};
