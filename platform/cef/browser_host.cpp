/*
 * Carries browser commands from the calling thread to the GUI thread, where the Qt page and view
 * live. Each queued task holds a reference to its host, so the host outlives the wait, and looks
 * at the page or view only when it runs, since either may be gone by then. State that callers read
 * back sits behind state_mutex_ and needs no trip to the GUI thread. The free functions at the end
 * create, measure and place browser windows, working directly when already on the GUI thread where
 * they can and queueing otherwise.
 */
#include "platform/cef/browser_host.h"

#include <QWebEnginePage>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "platform/cef/browser_frame.h"
#include "platform/cef/engine_context.h"
#include "platform/cef/profile_store.h"

namespace cef_engine {

BrowserHost::BrowserHost(CefRefPtr<CefClient> client, bool is_popup)
    : client_(std::move(client)), is_popup_(is_popup) {}

// Each call makes a new frame object. It is not fixed to a URL, so its GetURL reads the cached one
// at the time of asking.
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

// Returns a copy made under the lock, so the caller's string stays valid while the GUI thread
// changes the URL.
std::string BrowserHost::CachedUrl() const {
    std::lock_guard lock(state_mutex_);
    return url_;
}

void BrowserHost::SetLoading(bool loading) {
    std::lock_guard lock(state_mutex_);
    loading_ = loading;
}

// Without a client or a request handler the choice stays empty, which selects the store shared by
// browsers that have none of their own.
StoreChoice BrowserHost::StoreFor(const std::string& url) {
    CefRefPtr<CefRequestHandler> handler = client_ ? client_->GetRequestHandler() : nullptr;
    return handler ? StoreOf(handler->GetCookieManager(this, url)) : StoreChoice();
}

// --- operations, queued to the GUI thread in the order asked ----------------------

void BrowserHost::LoadUrl(const std::string& url) {
    CefRefPtr<BrowserHost> self(this);
    // Asked before queueing, so the client's handler runs on the caller's thread and the task
    // carries just the answer.
    StoreChoice store = StoreFor(url);
    EngineContext::Get().PostGui([self, url, store] { self->Navigate(ToQUrl(url), store); });
}

void BrowserHost::LoadUrlNow(const std::string& url) { Navigate(ToQUrl(url), StoreFor(url)); }

void BrowserHost::ExecuteJavaScript(const std::string& code) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, code] {
        if (self->page_) self->page_->runJavaScript(QString::fromStdString(code));
    });
}

// The source takes two hops: the GUI thread asks the page, and toHtml delivers the text later
// through a callback, which posts the visit as an event. With no page the visitor is not called.
void BrowserHost::GetSource(CefRefPtr<CefStringVisitor> visitor) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self, visitor] {
        if (!self->page_) return;
        self->page_->toHtml([visitor](const QString& html) {
            const CefString text(html.toStdU16String());
            EngineContext::Get().PostEvent([visitor, text] { visitor->Visit(text); });
        });
    });
}

void BrowserHost::GoBack() { PostPageAction(QWebEnginePage::Back); }

void BrowserHost::GoForward() { PostPageAction(QWebEnginePage::Forward); }

void BrowserHost::Reload() { PostPageAction(QWebEnginePage::Reload); }

void BrowserHost::ReloadIgnoreCache() { PostPageAction(QWebEnginePage::ReloadAndBypassCache); }

void BrowserHost::StopLoad() {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostGui([self] {
        if (self->page_) self->page_->triggerAction(QWebEnginePage::Stop);
    });
}

void BrowserHost::SetZoomLevel(double zoom_level) {
    {
        // Stored before the task is queued, so GetZoomLevel returns the requested level at once,
        // even if the page's factor is then clamped.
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
        if (self->view_) {
            // deleteLater leaves the deletion to the event loop, so code of the view still on the
            // stack can finish first.
            self->view_->deleteLater();
        } else {
            self->OnWindowGone();  // a popup without a window has only its page
        }
    });
}

}  // namespace cef_engine

using cef_engine::BrowserHost;
using cef_engine::EngineContext;

// True means the work was queued, not that a window exists yet.
bool CefBrowser::CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                               const CefString& url, const CefBrowserSettings& settings) {
    EngineContext& context = EngineContext::Get();
    if (!context.IsInitialized()) return false;
    CefRefPtr<BrowserHost> host(new BrowserHost(client, false));
    const std::string first_url = url.ToString();
    const cef_engine::StoreChoice store = host->StoreFor(first_url);
    context.PostGui([host, window_info, settings, first_url, store] {
        host->CreateWindow(window_info, settings, EngineContext::Get().profiles().ForChoice(store));
    });
    // Queued after the window task, so the page is created before the navigation reaches it. An
    // empty URL leaves the browser without a first load.
    if (!first_url.empty()) host->LoadUrl(first_url);
    return true;
}

// Does the same without queueing, so it returns null unless called on the GUI thread with the
// engine initialized. The window is made before the load starts, and the caller gets the finished
// host.
CefRefPtr<CefBrowser> CefBrowser::CreateBrowserSync(const CefWindowInfo& window_info,
                                                    CefRefPtr<CefClient> client,
                                                    const CefString& url,
                                                    const CefBrowserSettings& settings) {
    EngineContext& context = EngineContext::Get();
    if (!context.IsInitialized() || !context.IsGuiThread()) return nullptr;
    CefRefPtr<BrowserHost> host(new BrowserHost(client, false));
    const std::string first_url = url.ToString();
    host->CreateWindow(window_info, settings,
                       context.profiles().ForChoice(host->StoreFor(first_url)));
    if (!first_url.empty()) host->LoadUrlNow(first_url);
    return host.get();
}

bool CefGetWindowClientRect(CefWindowHandle window, CefRect* rect) {
    if (!window || !rect) return false;
    EngineContext& context = EngineContext::Get();
    const auto read = [window] {
        const QRect r = reinterpret_cast<QWidget*>(window)->rect();
        return CefRect{0, 0, r.width(), r.height()};
    };
    // The GUI thread must read directly: waiting here for a task queued to itself would run into
    // the timeout.
    if (context.IsGuiThread()) {
        *rect = read();
        return true;
    }
    // Shared between the caller and the task, because the caller may give up after one second
    // while the task still has to set its value. The task never touches rect, which may no longer
    // exist by then.
    auto result = std::make_shared<std::promise<CefRect>>();
    std::future<CefRect> answer = result->get_future();
    context.PostGui([result, read] { result->set_value(read()); });
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
    *rect = answer.get();
    return true;
}

// On the GUI thread the result tells whether the parent was really set; from another thread true
// means only that the attempt was queued.
bool CefSetBrowserParent(CefWindowHandle browser_window, CefWindowHandle parent,
                         const CefRect& rect) {
    EngineContext& context = EngineContext::Get();
    if (!browser_window || !parent || !context.IsInitialized()) return false;
    const auto place = [browser_window, parent, rect] {
        // The host is looked up when the task runs, not when it is queued, so a browser closed in
        // between is simply not found.
        BrowserHost* host = EngineContext::Get().FindBrowserByWindow(browser_window);
        return host && host->SetParentWindow(reinterpret_cast<QWidget*>(parent), rect);
    };
    if (context.IsGuiThread()) return place();
    context.PostGui([place] { place(); });
    return true;
}

// As with the parent, only a call on the GUI thread reports the real outcome; a queued move whose
// browser is gone does nothing.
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
