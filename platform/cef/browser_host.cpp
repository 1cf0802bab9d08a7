#include "platform/cef/browser_host.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "platform/cef/engine_context.h"
#include "platform/cef/profile_store.h"

namespace cef_engine {

namespace {

constexpr int kErrAborted = -3;  // a load that was cancelled, not one that failed
// The engine's look-ahead parser may fetch a page's image a second time right
// after its first request was cancelled; a repeat within this time is that echo.
constexpr auto kRepeatWindow = std::chrono::milliseconds(250);

QString ToQString(const CefString& text) { return QString::fromStdU16String(text.ToString16()); }

QUrl ToQUrl(const std::string& url) {
    return QUrl(QString::fromStdString(url), QUrl::TolerantMode);
}

std::string UrlText(const QUrl& url) { return url.toEncoded().toStdString(); }

// The main frame; an event's frame carries the URL of the load it reports.
class Frame : public CefFrame {
public:
    Frame(CefRefPtr<BrowserHost> host, bool fixed, std::string url)
        : host_(std::move(host)), fixed_(fixed), url_(std::move(url)) {}

    void LoadURL(const CefString& url) override { host_->LoadUrl(url.ToString()); }
    void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                           int start_line) override {
        (void)script_url, (void)start_line;
        host_->ExecuteJavaScript(code.ToString());
    }
    CefString GetURL() override { return fixed_ ? url_ : host_->CachedUrl(); }
    bool IsMain() override { return true; }
    CefRefPtr<CefBrowser> GetBrowser() override { return host_.get(); }
    void GetSource(CefRefPtr<CefStringVisitor> visitor) override { host_->GetSource(visitor); }

private:
    const CefRefPtr<BrowserHost> host_;
    const bool fixed_;
    const std::string url_;
    IMPLEMENT_REFCOUNTING(Frame);
};

class BrowserView : public QWebEngineView {
public:
    BrowserView(BrowserHost* host, QWidget* parent) : QWebEngineView(parent), host_(host) {}

protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (host_->AskMenuSuppressed(event->pos())) {
            event->accept();
            return;
        }
        QWebEngineView::contextMenuEvent(event);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (host_->AskDragRefused(event->mimeData(), event->possibleActions())) {
            event->ignore();
            return;
        }
        QWebEngineView::dragEnterEvent(event);
    }

private:
    BrowserHost* const host_;  // outlives its view
};

// Sees every request of its page, with the page's identity, before the
// network does; hands custom-scheme requests to the scheme handlers.
class PageRequestWatcher : public QWebEngineUrlRequestInterceptor {
public:
    PageRequestWatcher(BrowserHost* host, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), host_(host) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (!EngineContext::Get().IsCustomScheme(info.requestUrl().scheme())) return;
        const auto type = info.resourceType();
        const bool navigation = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame ||
                                type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
        host_->OnCustomSchemeRequest(info.requestUrl(), info.requestMethod(), info.initiator(),
                                     info.firstPartyUrl(), navigation);
    }

private:
    BrowserHost* const host_;  // outlives its pages' watchers
};

class GeolocationCallback : public CefGeolocationCallback {
public:
    GeolocationCallback(QPointer<QWebEnginePage> page, QUrl origin)
        : page_(std::move(page)), origin_(std::move(origin)) {}

    void Continue(bool allow) override {
        if (answered_.exchange(true)) return;
        QPointer<QWebEnginePage> page = page_;
        const QUrl origin = origin_;
        EngineContext::Get().PostGui([page, origin, allow] {
            if (!page) return;
            page->setFeaturePermission(origin, QWebEnginePage::Geolocation,
                                       allow ? QWebEnginePage::PermissionGrantedByUser
                                             : QWebEnginePage::PermissionDeniedByUser);
        });
    }

private:
    const QPointer<QWebEnginePage> page_;
    const QUrl origin_;
    std::atomic<bool> answered_{false};
    IMPLEMENT_REFCOUNTING(GeolocationCallback);
};

CefRefPtr<CefDragData> DragDataOf(const QMimeData* data) {
    bool is_file = false;
    bool is_link = false;
    std::string link;
    std::string file;
    if (data && data->hasUrls() && !data->urls().isEmpty()) {
        const QList<QUrl> urls = data->urls();
        is_file =
            std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
        is_link = !is_file;
        link = UrlText(urls.first());
        if (is_file) file = urls.first().toLocalFile().toStdString();
    }
    const bool is_fragment = data && !is_file && !is_link && (data->hasText() || data->hasHtml());
    const std::string text = is_fragment ? data->text().toStdString() : std::string();
    return CefDragData::Create(is_link, is_fragment, is_file, link, file, text);
}

}  // namespace

BrowserHost::BrowserHost(CefRefPtr<CefClient> client, bool is_popup)
    : client_(std::move(client)), is_popup_(is_popup) {}

template <class Event>
void BrowserHost::PostEvent(Event event) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostCallback([self, event] { event(self); });
}

CefRefPtr<CefFrame> BrowserHost::GetMainFrame() { return new Frame(this, false, {}); }

bool BrowserHost::CanGoBack() {
    std::lock_guard lock(state_mutex_);
    return can_go_back_;
}

bool BrowserHost::CanGoForward() {
    std::lock_guard lock(state_mutex_);
    return can_go_forward_;
}

bool BrowserHost::IsLoading() {
    std::lock_guard lock(state_mutex_);
    return loading_;
}

double BrowserHost::GetZoomLevel() {
    std::lock_guard lock(state_mutex_);
    return zoom_level_;
}

std::string BrowserHost::CachedUrl() const {
    std::lock_guard lock(state_mutex_);
    return url_;
}

void BrowserHost::SetLoading(bool loading) {
    std::lock_guard lock(state_mutex_);
    loading_ = loading;
}

// --- operations, queued to the GUI thread -----------------------------------

void BrowserHost::LoadUrl(const std::string& url) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, url] { self->Navigate(ToQUrl(url)); });
}

void BrowserHost::Navigate(const QUrl& url) {
    if (!page_) return;
    ++nav_serial_;
    page_->load(url);
}

void BrowserHost::ExecuteJavaScript(const std::string& code) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, code] {
        if (self->page_) self->page_->runJavaScript(QString::fromStdString(code));
    });
}

void BrowserHost::GetSource(CefRefPtr<CefStringVisitor> visitor) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, visitor] {
        if (!self->page_) return;
        self->page_->toHtml([visitor](const QString& html) {
            const CefString text(html.toStdU16String());
            EngineContext::Get().PostCallback([visitor, text] { visitor->Visit(text); });
        });
    });
}

void BrowserHost::GoBack() { PostPageAction(QWebEnginePage::Back); }

void BrowserHost::GoForward() { PostPageAction(QWebEnginePage::Forward); }

void BrowserHost::Reload() { PostPageAction(QWebEnginePage::Reload); }

void BrowserHost::ReloadIgnoreCache() { PostPageAction(QWebEnginePage::ReloadAndBypassCache); }

void BrowserHost::PostPageAction(int action) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, action] {
        if (!self->page_) return;
        const auto web_action = static_cast<QWebEnginePage::WebAction>(action);
        // The error page stands in for the page that failed; reloading tries that one again.
        const bool reload = web_action == QWebEnginePage::Reload ||
                            web_action == QWebEnginePage::ReloadAndBypassCache;
        if (reload && self->showing_error_page_) {
            self->Navigate(self->error_page_url_);
            return;
        }
        ++self->nav_serial_;
        self->page_->triggerAction(web_action);
    });
}

void BrowserHost::StopLoad() {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self] {
        if (self->page_) self->page_->triggerAction(QWebEnginePage::Stop);
    });
}

void BrowserHost::SetZoomLevel(double zoom_level) {
    {
        std::lock_guard lock(state_mutex_);
        zoom_level_ = zoom_level;
    }
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, zoom_level] {
        if (!self->page_) return;
        // The engine's own scale runs from 25% to 500%.
        self->page_->setZoomFactor(std::clamp(std::pow(1.2, zoom_level), 0.25, 5.0));
    });
}

void BrowserHost::SetFocus(bool enable) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, enable] {
        if (!self->view_) return;
        if (enable) {
            self->view_->setFocus(Qt::OtherFocusReason);
        } else {
            self->view_->clearFocus();
        }
    });
}

void BrowserHost::CloseBrowser() {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self] {
        if (self->view_) self->view_->deleteLater();
    });
}

// --- GUI side -------------------------------------------------------------------

QWidget* BrowserHost::view() const { return view_.data(); }

QWebEnginePage* BrowserHost::page() const { return page_.data(); }

void BrowserHost::CreateWindow(const CefWindowInfo& window_info, const CefBrowserSettings& settings,
                               QWebEngineProfile* profile) {
    settings_ = settings;
    transparent_ = window_info.transparent_painting;
    auto* parent = reinterpret_cast<QWidget*>(window_info.parent_window);
    auto* view = new BrowserView(this, parent);
    view_ = view;
    window_ = reinterpret_cast<CefWindowHandle>(static_cast<QWidget*>(view));
    if (window_info.width > 0 && window_info.height > 0) {
        view->setGeometry(window_info.x, window_info.y, window_info.width, window_info.height);
    } else if (!parent) {
        view->resize(800, 600);
    }
    QObject::connect(view, &QObject::destroyed, [this] { OnViewDestroyed(); });
    AttachPage(profile, QUrl());
    EngineContext::Get().AddBrowser(this);
    const bool visible = !parent || (window_info.style & kCefWindowStyleVisible) != 0;
    if (visible && !window_info.window_rendering_disabled) view->show();
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr) {
            handler->OnAfterCreated(self.get());
        }
    });
}

void BrowserHost::ApplySettings(QWebEnginePage* page) const {
    QWebEngineSettings* s = page->settings();
    // Load errors are shown by the program's load handler, not by the engine.
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // The installation's own local pages talk to the program through custom schemes.
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    const CefBrowserSettings& b = settings_;
    if (b.javascript_disabled) s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    if (b.javascript_open_windows_disallowed) {
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    }
    if (b.javascript_access_clipboard_disallowed) {
        s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    }
    if (b.dom_paste_disabled) s->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    if (b.plugins_disabled) s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    if (b.image_load_disabled) s->setAttribute(QWebEngineSettings::AutoLoadImages, false);
    if (b.local_storage_disabled) s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    if (b.webgl_disabled) s->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    if (b.accelerated_2d_canvas_disabled) {
        s->setAttribute(QWebEngineSettings::Accelerated2dCanvasEnabled, false);
    }
    if (b.hyperlink_auditing_disabled) {
        s->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    }
    if (b.tab_to_links_disabled) {
        s->setAttribute(QWebEngineSettings::LinksIncludedInFocusChain, false);
    }
    if (b.file_access_from_file_urls_allowed) {
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    }
    if (b.fullscreen_enabled) s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    if (!b.default_encoding.empty()) s->setDefaultTextEncoding(ToQString(b.default_encoding));
}

void BrowserHost::AttachPage(QWebEngineProfile* profile, const QUrl& url_to_load) {
    auto* page = new QWebEnginePage(profile);
    page->setUrlRequestInterceptor(new PageRequestWatcher(this, page));
    ApplySettings(page);
    if (transparent_) page->setBackgroundColor(Qt::transparent);
    {
        std::lock_guard lock(state_mutex_);
        page->setZoomFactor(std::clamp(std::pow(1.2, zoom_level_), 0.25, 5.0));
    }
    QObject::connect(page, &QWebEnginePage::loadingChanged, page,
                     [this](const QWebEngineLoadingInfo& info) { OnLoadingChanged(info); });
    QObject::connect(page, &QWebEnginePage::urlChanged, page, [this](const QUrl& url) {
        UpdateState();
        PostEvent([url = UrlText(url)](CefRefPtr<BrowserHost> self) {
            if (auto handler = self->client_ ? self->client_->GetDisplayHandler() : nullptr) {
                handler->OnAddressChange(self.get(), new Frame(self, true, url), url);
            }
        });
    });
    QObject::connect(page, &QWebEnginePage::titleChanged, page, [this](const QString& title) {
        PostEvent([title = title.toStdString()](CefRefPtr<BrowserHost> self) {
            if (auto handler = self->client_ ? self->client_->GetDisplayHandler() : nullptr) {
                handler->OnTitleChange(self.get(), title);
            }
        });
    });
    QObject::connect(
        page, &QWebEnginePage::newWindowRequested, page,
        [this](QWebEngineNewWindowRequest& request) { OnNewWindowRequested(request); });
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, page,
                     [this] { OnWindowCloseRequested(); });
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequested, page,
        [this, page](const QUrl& origin, QWebEnginePage::Feature feature) {
            if (feature != QWebEnginePage::Geolocation) return;
            const int id = ++next_permission_id_;
            QPointer<QWebEnginePage> target(page);
            PostEvent([target, origin, id](CefRefPtr<BrowserHost> self) {
                auto handler = self->client_ ? self->client_->GetGeolocationHandler() : nullptr;
                if (!handler) return;
                handler->OnRequestGeolocationPermission(self.get(), UrlText(origin), id,
                                                        new GeolocationCallback(target, origin));
            });
        });
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequestCanceled, page,
        [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            if (feature != QWebEnginePage::Geolocation) return;
            const int id = next_permission_id_;
            PostEvent([origin, id](CefRefPtr<BrowserHost> self) {
                auto handler = self->client_ ? self->client_->GetGeolocationHandler() : nullptr;
                if (handler) {
                    handler->OnCancelGeolocationPermission(self.get(), UrlText(origin), id);
                }
            });
        });

    QWebEnginePage* old = page_.data();
    page_ = page;
    if (auto* view = qobject_cast<QWebEngineView*>(view_.data())) view->setPage(page);
    if (old) {
        QObject::disconnect(old, nullptr, nullptr, nullptr);
        old->setUrlRequestInterceptor(nullptr);
        EngineContext::Get().RetirePage(old);
    }
    if (!url_to_load.isEmpty()) Navigate(url_to_load);
}

void BrowserHost::MoveToProfile(QWebEngineProfile* profile) {
    if (!page_ || page_->profile() == profile) return;
    QUrl current = page_->url();
    if (showing_error_page_) current = error_page_url_;
    showing_error_page_ = false;
    error_page_pending_ = false;
    AttachPage(profile,
               current.isEmpty() || current.scheme() == QLatin1String("about") ? QUrl() : current);
}

void BrowserHost::UpdateState() {
    if (!page_) return;
    bool changed = false;
    bool back = false;
    bool forward = false;
    {
        std::lock_guard lock(state_mutex_);
        url_ = UrlText(page_->url());
        back = page_->history()->canGoBack();
        forward = page_->history()->canGoForward();
        changed = back != can_go_back_ || forward != can_go_forward_;
        can_go_back_ = back;
        can_go_forward_ = forward;
    }
    if (!changed) return;
    PostEvent([back, forward](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetDisplayHandler() : nullptr) {
            handler->OnNavStateChange(self.get(), back, forward);
        }
    });
}

void BrowserHost::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
    const bool started = info.status() == QWebEngineLoadingInfo::LoadStartedStatus;
    std::string url = UrlText(info.url());
    if (!EngineContext::Get().IsCustomScheme(info.url().scheme())) {
        if (started) page_load_url_ = info.url();
    } else if (!started && !page_load_url_.isEmpty()) {
        // A page that asks for a custom-scheme URL while it loads ends the engine's one
        // loading state for both; that end is the page's.
        url = UrlText(page_load_url_);
    }
    if (!started) page_load_url_.clear();
    const auto end_load = [this, &url](int status) {
        SetLoading(false);
        UpdateState();
        PostEvent([url, status](CefRefPtr<BrowserHost> self) {
            if (auto handler = self->client_ ? self->client_->GetLoadHandler() : nullptr) {
                handler->OnLoadEnd(self.get(), new Frame(self, true, url), status);
            }
        });
    };
    switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            if (!(error_page_pending_ && info.url().scheme() == QLatin1String("data"))) {
                ++nav_serial_;
                error_page_pending_ = false;
                showing_error_page_ = false;
            }
            SetLoading(true);
            PostEvent([url](CefRefPtr<BrowserHost> self) {
                if (auto handler = self->client_ ? self->client_->GetLoadHandler() : nullptr) {
                    handler->OnLoadStart(self.get(), new Frame(self, true, url));
                }
            });
            return;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            if (error_page_pending_) {
                error_page_pending_ = false;
                showing_error_page_ = true;
            }
            end_load(info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain
                         ? info.errorCode()
                         : 200);
            return;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            end_load(0);
            return;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            break;
    }
    // The server's own page for an HTTP error is a page like any other.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        end_load(info.errorCode());
        return;
    }
    // Code 0: the page's own load gave way to another it started.
    if (info.errorCode() == kErrAborted || info.errorCode() == 0) {
        end_load(0);
        return;
    }
    SetLoading(false);
    UpdateState();
    const std::uint64_t serial = nav_serial_;
    const int code = info.errorCode();
    const QUrl failed = info.url();
    PostEvent([url, serial, code, failed](CefRefPtr<BrowserHost> self) {
        auto handler = self->client_ ? self->client_->GetLoadHandler() : nullptr;
        if (!handler) return;
        CefString text;
        if (handler->OnLoadError(self.get(), new Frame(self, true, url), code, url, text)) {
            const QString html = QString::fromStdU16String(text.ToString16());
            EngineContext::Get().PostGui(
                [self, serial, html, failed] { self->ShowErrorPage(serial, html, failed); });
        } else {
            handler->OnLoadEnd(self.get(), new Frame(self, true, url), 0);
        }
    });
}

void BrowserHost::ShowErrorPage(std::uint64_t serial, const QString& html, const QUrl& failed_url) {
    // A load asked for since the failure wins over its error page.
    if (!page_ || serial != nav_serial_) return;
    error_page_pending_ = true;
    error_page_url_ = failed_url;
    page_->setHtml(html, failed_url);
}

void BrowserHost::OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
    if (!page_) return;
    CefRefPtr<BrowserHost> self(this);
    CefWindowInfo window_info;
    const QRect geometry = request.requestedGeometry();
    if (geometry.width() > 0 && geometry.height() > 0) {
        window_info.x = geometry.x();
        window_info.y = geometry.y();
        window_info.width = geometry.width();
        window_info.height = geometry.height();
    }
    window_info.style = kCefWindowStyleVisible;
    const std::string url = UrlText(request.requestedUrl());
    struct Answer {
        CefWindowInfo window_info;
        CefRefPtr<CefClient> client;
        CefBrowserSettings settings;
    };
    auto answer = std::make_shared<Answer>(Answer{window_info, client_, settings_});
    const bool cancelled = EngineContext::Get().AskCallback(
        [self, answer, url] {
            auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr;
            if (!handler) return false;
            CefPopupFeatures features;
            return handler->OnBeforePopup(self.get(), features, answer->window_info, url,
                                          answer->client, answer->settings);
        },
        false);
    if (cancelled) return;
    CefRefPtr<BrowserHost> popup(new BrowserHost(answer->client, true));
    CefWindowInfo popup_window = answer->window_info;
    popup_window.parent_window = nullptr;
    popup->CreateWindow(popup_window, answer->settings, page_->profile());
    QWebEnginePage* page = popup->page_.data();
    request.openIn(page);
    // Taking over the opener's new window drops the page's request watcher.
    page->setUrlRequestInterceptor(page->findChild<QWebEngineUrlRequestInterceptor*>());
}

void BrowserHost::OnWindowCloseRequested() {
    PostEvent([](CefRefPtr<BrowserHost> self) {
        auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr;
        if (handler && handler->DoClose(self.get())) return;
        self->CloseBrowser();
    });
}

void BrowserHost::OnViewDestroyed() {
    CefRefPtr<BrowserHost> self(this);
    if (page_) {
        QObject::disconnect(page_.data(), nullptr, nullptr, nullptr);
        page_->setUrlRequestInterceptor(nullptr);
        EngineContext::Get().RetirePage(page_.data());
        page_ = nullptr;
    }
    SetLoading(false);
    EngineContext::Get().RemoveBrowser(this);
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr) {
            handler->OnBeforeClose(self.get());
        }
    });
}

void BrowserHost::DestroyWindowNow() {
    QPointer<QWebEnginePage> page = page_;
    delete view_.data();
    delete page.data();
}

void BrowserHost::OnFocusIn() {
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetFocusHandler() : nullptr) {
            handler->OnSetFocus(self.get(), FOCUS_SOURCE_SYSTEM);
        }
    });
}

void BrowserHost::OnCustomSchemeRequest(const QUrl& url, const QByteArray& method,
                                        const QUrl& initiator, const QUrl& first_party,
                                        bool navigation) {
    const auto now = std::chrono::steady_clock::now();
    if (!navigation) {
        const bool echo =
            url == last_subresource_url_ && now - last_subresource_time_ < kRepeatWindow;
        last_subresource_url_ = url;
        last_subresource_time_ = now;
        if (echo) return;
    }
    EngineContext::Get().DispatchSchemeRequest(this, url, method.toStdString(), OriginOf(initiator),
                                               UrlText(first_party));
}

bool BrowserHost::AskMenuSuppressed(const QPoint& position) {
    CefMenuInfo info;
    info.x = position.x();
    info.y = position.y();
    info.page_url = CachedUrl();
    if (auto* view = qobject_cast<QWebEngineView*>(view_.data())) {
        if (QWebEngineContextMenuRequest* request = view->lastContextMenuRequest()) {
            info.link_url = UrlText(request->linkUrl());
            info.image_url = UrlText(request->mediaUrl());
            info.selection_text = request->selectedText().toStdString();
            info.editable = request->isContentEditable();
        }
    }
    CefRefPtr<BrowserHost> self(this);
    return EngineContext::Get().AskCallback(
        [self, info] {
            auto handler = self->client_ ? self->client_->GetMenuHandler() : nullptr;
            return handler && handler->OnBeforeMenu(self.get(), info);
        },
        false);
}

bool BrowserHost::AskDragRefused(const QMimeData* data, Qt::DropActions actions) {
    std::uint32_t mask = DRAG_OPERATION_NONE;
    if (actions & Qt::CopyAction) mask |= DRAG_OPERATION_COPY;
    if (actions & Qt::LinkAction) mask |= DRAG_OPERATION_LINK;
    if (actions & Qt::MoveAction) mask |= DRAG_OPERATION_MOVE;
    CefRefPtr<CefDragData> drag = DragDataOf(data);
    CefRefPtr<BrowserHost> self(this);
    return EngineContext::Get().AskCallback(
        [self, drag, mask] {
            auto handler = self->client_ ? self->client_->GetDragHandler() : nullptr;
            return handler && handler->OnDragEnter(self.get(), drag,
                                                   static_cast<cef_drag_operations_mask_t>(mask));
        },
        false);
}

bool BrowserHost::MoveWindow(const CefRect& rect) {
    if (!view_) return false;
    view_->setGeometry(rect.x, rect.y, rect.width, rect.height);
    return true;
}

}  // namespace cef_engine

using cef_engine::BrowserHost;
using cef_engine::EngineContext;

bool CefBrowser::CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                               const CefString& url, const CefBrowserSettings& settings) {
    EngineContext& context = EngineContext::Get();
    if (!context.IsInitialized()) return false;
    CefRefPtr<BrowserHost> host(new BrowserHost(client, false));
    const std::string first_url = url.ToString();
    context.PostGui([host, window_info, settings, first_url] {
        host->CreateWindow(window_info, settings, EngineContext::Get().profiles().Current());
        if (!first_url.empty()) host->LoadUrl(first_url);
    });
    return true;
}

bool CefGetWindowClientRect(CefWindowHandle window, CefRect* rect) {
    if (!window || !rect) return false;
    EngineContext& context = EngineContext::Get();
    const auto read = [window] {
        const QRect r = reinterpret_cast<QWidget*>(window)->rect();
        return CefRect{0, 0, r.width(), r.height()};
    };
    if (context.IsGuiThread()) {
        *rect = read();
        return true;
    }
    auto result = std::make_shared<std::promise<CefRect>>();
    std::future<CefRect> answer = result->get_future();
    context.PostGui([result, read] { result->set_value(read()); });
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
    *rect = answer.get();
    return true;
}

bool CefMoveBrowserWindow(CefWindowHandle browser_window, const CefRect& rect) {
    EngineContext& context = EngineContext::Get();
    if (!browser_window || !context.IsInitialized()) return false;
    if (context.IsGuiThread()) {
        BrowserHost* host = context.FindBrowserByWindow(browser_window);
        return host && host->MoveWindow(rect);
    }
    context.PostGui([browser_window, rect] {
        BrowserHost* host = EngineContext::Get().FindBrowserByWindow(browser_window);
        if (host) host->MoveWindow(rect);
    });
    return true;
}
