#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/cef/browser_frame.h"
#include "platform/cef/browser_host.h"
#include "platform/cef/engine_context.h"
#include "platform/cef/page_dialogs.h"
#include "platform/cef/profile_store.h"

namespace cef_engine {

namespace {

constexpr int kErrAborted = -3;  // a load that was cancelled, not one that failed

// A page whose JavaScript dialogs the program shows. Which navigations to a custom-scheme
// address run a command is decided where the request arrives: the engine calls a server's hop,
// a worker's and the page's own navigation while it loads all "redirects" alike.
class GuardedPage : public QWebEnginePage {
public:
    explicit GuardedPage(QWebEngineProfile* profile)
        : QWebEnginePage(profile), dialogs_(new PageDialogs(this)) {}

protected:
    void javaScriptAlert(const QUrl& origin, const QString& text) override {
        dialogs_->Alert(origin, text);
    }
    bool javaScriptConfirm(const QUrl& origin, const QString& text) override {
        return dialogs_->Confirm(origin, text);
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value,
                          QString* result) override {
        return dialogs_->Prompt(origin, text, value, result);
    }

private:
    PageDialogs* const dialogs_;  // a child of the page
};

// A request of a local page (file:) for a web address, other than a load of the whole page:
// what a local file reads stays local. The engine's own switch for this
// (LocalContentCanAccessRemoteUrls) counts the page's custom-scheme commands as remote too.
bool LocalPageReachesOut(const QWebEngineUrlRequestInfo& info, bool main_frame) {
    const QString scheme = info.requestUrl().scheme();
    return !main_frame && info.initiator().scheme() == QLatin1String("file") &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// Sees every request of its page, with the page's identity, before the
// network does; hands custom-scheme requests to the scheme handlers.
class PageRequestWatcher : public QWebEngineUrlRequestInterceptor {
public:
    PageRequestWatcher(BrowserHost* host, GuardedPage* page)
        : QWebEngineUrlRequestInterceptor(page), host_(host) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const auto type = info.resourceType();
        const bool main_frame = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
        const bool navigation =
            main_frame || type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
        if (!EngineContext::Get().IsCustomScheme(info.requestUrl().scheme())) {
            if (main_frame) host_->OnMainFrameRequest(info.requestUrl(), info.initiator());
            if (LocalPageReachesOut(info, main_frame)) {
                qDebug("request refused: a local page reaches out to %s",
                       qPrintable(info.requestUrl().toString()));
                info.block(true);
            } else if (navigation && host_->RefusesNavigation(info.requestUrl(), info.initiator(),
                                                              info.firstPartyUrl(), main_frame)) {
                info.block(true);
            }
            return;
        }
        const std::uint64_t serial =
            host_->OnCustomSchemeRequest(info.requestUrl(), info.requestMethod(), info.initiator(),
                                         info.firstPartyUrl(), main_frame, navigation);
        if (serial) {
            info.setHttpHeader(kCommandHeader, QByteArray::number(serial));
        } else {
            info.block(true);  // refused or dropped: nothing is kept for it on its way
        }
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

// Image file extensions the page's drag guard asks the client about.
const char* const kImageExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp",  ".webp",
                                        ".svg", ".ico", ".PNG",  ".JPG", ".JPEG", ".GIF"};

// Cancels a drag of an image (or of a link around one) whose file extension is
// refused, before the page's own handlers or the engine see it.
QString DragGuardSource(const QStringList& refused) {
    return QStringLiteral(
               "(function () {"
               "  var refused = [%1];"
               "  function imageOf(node) {"
               "    if (!node || node.nodeType !== 1) return null;"
               "    if (node.tagName === 'IMG') return node;"
               "    return node.tagName === 'A' ? node.querySelector('img') : null;"
               "  }"
               "  document.addEventListener('dragstart', function (event) {"
               "    var image = imageOf(event.target);"
               "    if (!image) return;"
               "    var path = (image.currentSrc || image.src || '').split(/[?#]/)[0];"
               "    var name = path.substring(path.lastIndexOf('/') + 1);"
               "    var dot = name.lastIndexOf('.');"
               "    if (dot >= 0 && refused.indexOf(name.substring(dot)) >= 0) {"
               "      event.preventDefault();"
               "      event.stopImmediatePropagation();"
               "    }"
               "  }, true);"
               "})();")
        .arg(refused.isEmpty()
                 ? QString()
                 : QLatin1Char('\'') + refused.join(QLatin1String("','")) + QLatin1Char('\''));
}

QString JsStringList(const std::vector<std::string>& texts) {
    QStringList quoted;
    for (const std::string& text : texts) {
        QString escaped;
        for (const QChar c : QString::fromStdString(text)) {
            if (c.unicode() < 0x20 || c == QLatin1Char('\'') || c == QLatin1Char('\\') ||
                c == QLatin1Char('<')) {
                escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            } else {
                escaped += c;
            }
        }
        quoted << QLatin1Char('\'') + escaped + QLatin1Char('\'');
    }
    return quoted.join(QLatin1Char(','));
}

// Runs first in every document, in a world of its own out of the pages' reach.
//
// A document of the installation's own pages keeps its place in a frame only while every frame
// above it, up to the top, is one of theirs too (an opaque one, data: or sandboxed, is not): a
// foreign frame could otherwise hold the store's page and lead a person's click on it. Such a
// document is ended before any script of its own runs.
//
// A document of another origin than the top page's that makes command frames faster than a
// person could send commands (the engine's allowance, counted here for the document and the
// same-origin documents it holds) is replaced by a blank one at once, which ends its scripts and
// takes its frames with it. Its commands are dropped anyway; left running, its frames would take
// the renderer the top page shares with it, and the thousand frames a page may hold, from the
// top page's own commands. Addresses are read as the engine reads them (base address, blanks
// and tabs), from the frame's resolved address.
QString PageGuardSource(const std::vector<std::string>& schemes,
                        const std::vector<std::string>& own_origins) {
    std::vector<std::string> protocols;
    for (const std::string& scheme : schemes) {
        std::string lower = scheme;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        protocols.push_back(lower + ":");
    }
    return QStringLiteral(
               "(function () {"
               "  var own = [%1], protocols = [%2], perSecond = %3;"
               "  function normal(origin) {"
               "    if (origin === 'file://') return origin;"
               "    var u;"
               "    try { u = new URL(origin); } catch (e) { return ''; }"
               "    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';"
               "    return u.protocol + '//' + u.hostname + ':' +"
               "           (u.port || (u.protocol === 'https:' ? '443' : '80'));"
               "  }"
               "  function isOwn(origin) {"
               "    var n = normal(origin);"
               "    return n !== '' && own.indexOf(n) >= 0;"
               "  }"
               "  if (window === window.top) return;"
               "  var list = location.ancestorOrigins;"
               "  var ancestors = list ? Array.prototype.slice.call(list) : ['null'];"
               "  if (isOwn(self.origin)) {"
               "    if (ancestors.every(isOwn)) return;"
               "    window.stop();"
               "    location.replace('about:blank');"
               "    return;"
               "  }"
               "  if (!ancestors.length || self.origin === ancestors[ancestors.length - 1]) return;"
               "  var allowance = perSecond, counted = Date.now(), ended = false;"
               "  var sent = new WeakMap(), watched = new WeakSet();"
               "  function isCommand(frame) {"
               "    var address = frame.src || '';"
               "    if (!address) return '';"
               "    try { address = new URL(address, frame.ownerDocument.baseURI); }"
               "    catch (e) { return ''; }"
               "    return protocols.indexOf(address.protocol) >= 0 ? address.href : '';"
               "  }"
               "  function take(frame) {"
               "    var address = isCommand(frame);"
               "    if (!address) { watch(frame); return; }"
               "    if (ended || sent.get(frame) === address) return;"
               "    sent.set(frame, address);"
               "    var now = Date.now();"
               "    allowance += (now - counted) * perSecond / 1000;"
               "    allowance = Math.min(perSecond, allowance);"
               "    counted = now;"
               "    if (allowance >= 1) { allowance -= 1; return; }"
               "    ended = true;"
               "    location.replace('about:blank');"
               "  }"
               "  function visit(node) {"
               "    if (node.nodeType !== 1) return;"
               "    if (node.tagName === 'IFRAME' || node.tagName === 'FRAME') take(node);"
               "    else if (node.firstElementChild)"
               "      node.querySelectorAll('iframe, frame').forEach(take);"
               "  }"
               "  var observer = new MutationObserver(function (records) {"
               "    records.forEach(function (record) {"
               "      if (record.type === 'attributes') visit(record.target);"
               "      else record.addedNodes.forEach(visit);"
               "    });"
               "  });"
               "  function observe(doc) {"
               "    if (!doc || watched.has(doc)) return;"
               "    watched.add(doc);"
               "    observer.observe(doc, { childList: true, subtree: true, attributes: true,"
               "                            attributeFilter: ['src'] });"
               "    if (doc.documentElement) visit(doc.documentElement);"
               "  }"
               // A same-origin child (about:blank, srcdoc) runs no guard of its own: its
               // documents are this one's.
               "  function watch(frame) {"
               "    if (watched.has(frame)) return;"
               "    watched.add(frame);"
               "    var inner = function () {"
               "      var doc = null;"
               "      try { doc = frame.contentDocument; } catch (e) {}"
               "      observe(doc);"
               "    };"
               "    frame.addEventListener('load', inner);"
               "    inner();"
               "  }"
               "  observe(document);"
               "})();")
        .arg(JsStringList(own_origins))
        .arg(JsStringList(protocols))
        .arg(kCommandsPerSecond);
}

}  // namespace

void BrowserHost::Navigate(const QUrl& url, const StoreChoice& store) {
    if (!page_) return;
    // A page stays in the store it was made in; a load in another store is a new page.
    QWebEngineProfile* profile = EngineContext::Get().profiles().ForChoice(store);
    if (profile != page_->profile()) {
        showing_error_page_ = false;
        error_page_pending_ = false;
        AttachPage(profile, url);
        return;
    }
    ++nav_serial_;
    if (auto* dialogs = PageDialogs::Of(page_)) dialogs->ProgramLoadComing();
    page_->load(url);
}

void BrowserHost::PostPageAction(int action) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, action] {
        if (!self->page_) return;
        if (auto* dialogs = PageDialogs::Of(self->page_)) dialogs->ProgramLoadComing();
        const auto web_action = static_cast<QWebEnginePage::WebAction>(action);
        // The error page stands in for the page that failed; reloading tries that one again.
        const bool reload = web_action == QWebEnginePage::Reload ||
                            web_action == QWebEnginePage::ReloadAndBypassCache;
        if (reload && self->showing_error_page_) {
            ++self->nav_serial_;
            self->page_->load(self->error_page_url_);
            return;
        }
        ++self->nav_serial_;
        self->page_->triggerAction(web_action);
    });
}

void BrowserHost::ApplySettings(QWebEnginePage* page) const {
    QWebEngineSettings* s = page->settings();
    // Load errors are shown by the program's load handler, not by the engine.
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // The installation's local page sends its commands through custom schemes, which the
    // engine counts as remote addresses; the page's request watcher keeps local pages from
    // reaching web addresses instead.
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    // A page opens a window only for a person's click (a link, a button), never on its own.
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    const CefBrowserSettings& b = settings_;
    if (b.javascript_disabled) s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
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

void BrowserHost::ProtectPage(QWebEnginePage* page) {
    QWebEngineScript page_guard;
    page_guard.setName(QStringLiteral("qor-page-guard"));
    page_guard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    page_guard.setWorldId(QWebEngineScript::ApplicationWorld);
    page_guard.setRunsOnSubFrames(true);
    page_guard.setSourceCode(
        PageGuardSource(EngineContext::Get().CustomSchemes(), EngineContext::Get().OwnOrigins()));
    page->scripts().insert(page_guard);

    // The client decides which image drags it refuses; the page enforces it.
    QStringList refused;
    CefRefPtr<CefDragHandler> handler = client_ ? client_->GetDragHandler() : nullptr;
    if (handler) {
        CefRefPtr<BrowserHost> self(this);
        for (const char* extension : kImageExtensions) {
            CefRefPtr<CefDragData> drag =
                CefDragData::Create(false, false, true, "", std::string("image") + extension, "");
            const bool refuse = EngineContext::Get().Ask(
                [self, handler, drag] {
                    return handler->OnDragStart(self.get(), drag, DRAG_OPERATION_EVERY);
                },
                true);
            if (refuse) refused << QString::fromLatin1(extension);
        }
    }
    if (refused.isEmpty()) return;
    QWebEngineScript guard;
    guard.setName(QStringLiteral("qor-drag-guard"));
    guard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    guard.setWorldId(QWebEngineScript::ApplicationWorld);
    guard.setRunsOnSubFrames(true);
    guard.setSourceCode(DragGuardSource(refused));
    page->scripts().insert(guard);
}

void BrowserHost::AttachPage(QWebEngineProfile* profile, const QUrl& url_to_load) {
    auto* page = new GuardedPage(profile);
    page->setUrlRequestInterceptor(new PageRequestWatcher(this, page));
    ApplySettings(page);
    ProtectPage(page);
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
    if (windowless_) {
        QObject::connect(page, &QWebEnginePage::loadingChanged, page,
                         [this](const QWebEngineLoadingInfo& info) {
                             if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
                                 OnPopupLoaded(info.url());
                             }
                         });
    }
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
    if (!url_to_load.isEmpty()) {
        ++nav_serial_;
        page->load(url_to_load);
    }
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
    if (!started) {
        page_load_url_.clear();
        main_hop_.clear();
    }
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
            // The page that opened them is being left (a page command leaves nothing).
            if (!EngineContext::Get().IsCustomScheme(info.url().scheme())) CloseWindowlessPopups();
            if (flood_seen_ && !EngineContext::Get().IsCustomScheme(info.url().scheme())) {
                flood_seen_ = false;
                flood_left_ = true;
            }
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
            if (flood_left_) {
                flood_left_ = false;
                EngineContext::Get().ReturnMemoryAfterFlood();
            }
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

void BrowserHost::OnMainFrameRequest(const QUrl& url, const QUrl& initiator) {
    // A load the page (or the program) asked for that leaves the page's origin:
    // until it commits, a custom-scheme address the main frame is sent to
    // came from that server's redirect.
    const std::string target = OriginOf(url);
    main_hop_ = target != OriginOf(initiator) ? target : std::string();
}

bool BrowserHost::RefusesNavigation(const QUrl& url, const QUrl& initiator, const QUrl& top,
                                    bool main_frame) {
    CefRefPtr<CefRequestHandler> handler = client_ ? client_->GetRequestHandler() : nullptr;
    if (!handler) return false;
    CefRefPtr<CefRequest> request = CefRequest::CreateRequest();
    request->SetURL(UrlText(url));
    request->SetInitiator(OriginOf(initiator));
    request->SetFirstPartyForCookies(UrlText(top));
    return handler->OnBeforeBrowse(this, request, main_frame);
}

std::uint64_t BrowserHost::OnCustomSchemeRequest(const QUrl& url, const QByteArray& method,
                                                 const QUrl& initiator, const QUrl& first_party,
                                                 bool main_frame, bool navigation) {
    // Images, scripts, styles, media and fetches ask for data: they run no command.
    if (!navigation) {
        qDebug("page command refused: not a navigation: %s", qPrintable(url.toString()));
        return 0;
    }
    CefRefPtr<CefRequest> request = CefRequest::CreateRequest();
    request->SetURL(UrlText(url));
    request->SetMethod(method.toStdString());
    request->SetInitiator(OriginOf(initiator));
    request->SetFirstPartyForCookies(UrlText(first_party));
    if (main_frame) request->SetRedirectOrigin(main_hop_);
    // Handed over when the request reaches the scheme.
    const std::uint64_t serial = EngineContext::Get().AddPendingCommand(this, request);
    if (!serial) flood_seen_ = true;
    return serial;
}

}  // namespace cef_engine
