// Inside of the engine layer: one browser, its window (a QWebEngineView in the
// parent's widget) and its page. The Qt objects are made, used and deleted on
// the GUI thread only; the cached state may be read from any thread.
#pragma once

#include <QtCore/qnamespace.h>

#include <QPointer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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
    void ExecuteJavaScript(const std::string& code);
    void GetSource(CefRefPtr<CefStringVisitor> visitor);

    // GUI thread.
    void CreateWindow(const CefWindowInfo& window_info, const CefBrowserSettings& settings,
                      QWebEngineProfile* profile);
    QWidget* view() const;
    QWebEnginePage* page() const;
    void MoveToProfile(QWebEngineProfile* profile);
    void DestroyWindowNow();
    void OnFocusIn();
    // A repeated image request that the engine made on its own is dropped.
    void OnCustomSchemeRequest(const QUrl& url, const QByteArray& method, const QUrl& initiator,
                               const QUrl& first_party, bool navigation);
    bool AskMenuSuppressed(const QPoint& position);
    bool AskDragRefused(const QMimeData* data, Qt::DropActions actions);
    bool MoveWindow(const CefRect& rect);

private:
    template <class Event>
    void PostEvent(Event event);
    void AttachPage(QWebEngineProfile* profile, const QUrl& url_to_load);
    void ApplySettings(QWebEnginePage* page) const;
    void Navigate(const QUrl& url);
    // A history or reload action of the page (a QWebEnginePage::WebAction).
    void PostPageAction(int action);
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    void ShowErrorPage(std::uint64_t serial, const QString& html, const QUrl& failed_url);
    void OnNewWindowRequested(QWebEngineNewWindowRequest& request);
    void OnWindowCloseRequested();
    void OnViewDestroyed();
    void UpdateState();
    void SetLoading(bool loading);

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
    bool transparent_ = false;
    std::uint64_t nav_serial_ = 0;
    bool error_page_pending_ = false;
    bool showing_error_page_ = false;
    QUrl error_page_url_;
    QUrl page_load_url_;  // the page whose load is under way
    QUrl last_subresource_url_;
    std::chrono::steady_clock::time_point last_subresource_time_;
    int next_permission_id_ = 0;

    IMPLEMENT_REFCOUNTING(BrowserHost);
};

}  // namespace cef_engine
