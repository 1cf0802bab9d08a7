// Inside of the engine layer: one browser, its window (a QWebEngineView in the
// parent's widget) and its page. The Qt objects are made, used and deleted on
// the GUI thread only; the cached state may be read from any thread.
//
// browser_host.cpp holds the operations the program queues, browser_page.cpp
// the page and what it reports, browser_window.cpp the window, its popups and
// the engine's questions about them.
#pragma once

#include <QtCore/qnamespace.h>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_client.h"

class QMimeData;
class QPoint;
class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWidget;

namespace cef_engine {

// Which cookie store a page uses: a storage path of its own, or (none) the
// one in force for every browser without its own.
using StoreChoice = std::optional<QString>;

class BrowserHost : public CefBrowser {
public:
    BrowserHost(CefRefPtr<CefClient> client, bool is_popup);

    // CefBrowser
    CefRefPtr<CefFrame> GetMainFrame() override;
    CefWindowHandle GetWindowHandle() override { return window_.load(); }
    bool IsPopup() override { return is_popup_; }
    CefRefPtr<CefClient> GetClient() override { return client_; }
    bool CanGoBack() override;
    bool CanGoForward() override;
    void GoBack() override;
    void GoForward() override;
    void Reload() override;
    void ReloadIgnoreCache() override;
    void StopLoad() override;
    bool IsLoading() override;
    void SetZoomLevel(double zoom_level) override;
    double GetZoomLevel() override;
    void SetFocus(bool enable) override;
    void ParentWindowWillClose() override {}
    void CloseBrowser() override;

    // Any thread.
    std::string CachedUrl() const;
    void LoadUrl(const std::string& url);
    // GUI thread: the same at once.
    void LoadUrlNow(const std::string& url);
    void ExecuteJavaScript(const std::string& code);
    void GetSource(CefRefPtr<CefStringVisitor> visitor);
    // The store the client picks for a page of the URL, asked on the calling thread.
    StoreChoice StoreFor(const std::string& url);

    // GUI thread.
    void CreateWindow(const CefWindowInfo& window_info, const CefBrowserSettings& settings,
                      QWebEngineProfile* profile);
    QWidget* view() const;
    QWebEnginePage* page() const;
    void DestroyWindowNow();
    void OnFocusIn();
    // A custom-scheme request of the page, before it goes out; the serial
    // its request carries to the scheme (0: dropped).
    std::uint64_t OnCustomSchemeRequest(const QUrl& url, const QByteArray& method,
                                        const QUrl& initiator, const QUrl& first_party,
                                        bool main_frame, bool navigation);
    void OnMainFrameRequest(const QUrl& url, const QUrl& initiator);
    // A navigation request of the page (main frame or frame, each hop that goes out) that its
    // request handler cancels; top: the top-level page.
    bool RefusesNavigation(const QUrl& url, const QUrl& initiator, const QUrl& top,
                           bool main_frame);
    bool AskMenuSuppressed(const QPoint& position);
    bool AskDragRefused(const QMimeData* data, Qt::DropActions actions);
    bool MoveWindow(const CefRect& rect);
    // Only a window still waiting for its parent takes one.
    bool SetParentWindow(QWidget* parent, const CefRect& rect);

private:
    template <class Event>
    void PostEvent(Event event);
    // browser_page.cpp
    void AttachPage(QWebEngineProfile* profile, const QUrl& url_to_load);
    void ApplySettings(QWebEnginePage* page) const;
    void ProtectPage(QWebEnginePage* page);
    void Navigate(const QUrl& url, const StoreChoice& store);
    void PostPageAction(int action);  // a QWebEnginePage::WebAction of history or reload
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    void ShowErrorPage(std::uint64_t serial, const QString& html, const QUrl& failed_url);
    void UpdateState();
    void SetLoading(bool loading);
    // browser_window.cpp
    void MakeView(QWidget* parent, const CefWindowInfo& window_info);
    void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
    void OnPopupLoaded(const QUrl& url);
    // Closes this browser's popups that have no window yet (its page went or it closes).
    void CloseWindowlessPopups();
    void OnWindowCloseRequested();
    void OnWindowGone();

    const CefRefPtr<CefClient> client_;
    const bool is_popup_;
    std::atomic<CefWindowHandle> window_{nullptr};

    mutable std::mutex state_mutex_;
    std::string url_;
    bool can_go_back_ = false;
    bool can_go_forward_ = false;
    bool loading_ = false;
    double zoom_level_ = 0.0;

    // GUI thread only. Held as a plain widget: the view is still read (focus
    // changes) while ~QWidget runs, when it is no QWebEngineView any more.
    QPointer<QWidget> view_;
    QPointer<QWebEnginePage> page_;
    CefBrowserSettings settings_;
    CefWindowInfo popup_window_;  // the window a popup without one gets when it navigates
    bool windowless_ = false;     // a popup that has no window (yet)
    std::vector<CefRefPtr<BrowserHost>> popups_;  // opened by this browser's pages, still open
    bool gone_ = false;
    bool transparent_ = false;
    std::uint64_t nav_serial_ = 0;
    bool error_page_pending_ = false;
    // Commands of the page shown were dropped; then the page it was left for has loaded.
    bool flood_seen_ = false;
    bool flood_left_ = false;
    bool showing_error_page_ = false;
    QUrl error_page_url_;
    QUrl page_load_url_;    // the page whose load is under way
    std::string main_hop_;  // origin of a main-frame load under way that left the page's origin
    int next_permission_id_ = 0;

    IMPLEMENT_REFCOUNTING(BrowserHost);
};

}  // namespace cef_engine
