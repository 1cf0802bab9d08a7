/*
 * Gives a browser its window and takes it away again, and holds the popups its pages open.
 * CreateWindow makes the view first, unless the browser is windowless, and then the page. A popup
 * starts as a page alone and gets a view in OnPopupLoaded. However a browser ends, it passes
 * through OnWindowGone, which lets go of the page and tells the client. Questions that need an
 * answer before the code can go on use Ask, while plain notices use PostEvent.
 */
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <algorithm>

#include "platform/cef/browser_frame.h"
#include "platform/cef/browser_host.h"
#include "platform/cef/engine_context.h"

namespace cef_engine {

namespace {

// Puts context menus and entering drags to the host first; what the client does not refuse goes on
// to the engine's own handling.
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

// Sorts a drag into file, link or fragment, at most one of them. A list counts as files only if
// every address is local: one local file and one web address make a link, carrying just the first
// address. Text and HTML count only when there are no addresses, and null data gives a drag of no
// kind.
CefRefPtr<CefDragData> DragDataOf(const QMimeData* data) {
    bool is_file = false;
    bool is_link = false;
    std::string link;
    std::string file;
    // The list must not be empty here: all_of is true for an empty list, which would make a file
    // drag without a file.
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

// A popup's page may be written into by its opener before any page of its own
// has loaded (which cancels that load); this engine crashes when the view of
// such a page is resized, by us or by the window manager. So a popup gets its
// window only once a page at an address of its own has loaded in it.
bool StartsWithoutAddress(const QUrl& url) {
    return url.isEmpty() || url.scheme() == QLatin1String("about");
}

// Popups a browser's pages may hold open at once. The engine opens one only for a person's
// click (ApplySettings), so a page cannot open them in a loop; this bounds what clicks can do.
constexpr std::size_t kMostPopups = 4;

}  // namespace

// The settings and transparency are stored first because AttachPage reads them, and the view is
// made before AttachPage so that the new page is put into it there.
void BrowserHost::CreateWindow(const CefWindowInfo& window_info, const CefBrowserSettings& settings,
                               QWebEngineProfile* profile) {
    settings_ = settings;
    transparent_ = window_info.transparent_painting;
    if (!windowless_) MakeView(reinterpret_cast<QWidget*>(window_info.parent_window), window_info);
    AttachPage(profile, QUrl());
    EngineContext::Get().AddBrowser(this);
    if (view_) {
        // A child window whose parent is not there yet waits hidden (SetParentWindow).
        const bool waiting =
            !view_->parentWidget() && (window_info.style & kCefWindowStyleChild) != 0;
        // A view without a parent shows even when the visible style is missing, unless the child
        // style makes it wait; one with a parent needs the visible style.
        const bool visible =
            !view_->parentWidget() || (window_info.style & kCefWindowStyleVisible) != 0;
        if (visible && !waiting && !window_info.window_rendering_disabled) view_->show();
    }
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr) {
            handler->OnAfterCreated(self.get());
        }
    });
}

void BrowserHost::MakeView(QWidget* parent, const CefWindowInfo& window_info) {
    auto* view = new BrowserView(this, parent);
    view_ = view;
    window_ = reinterpret_cast<CefWindowHandle>(static_cast<QWidget*>(view));
    // A popup's window keeps the size it is made with: this engine crashes when
    // the view of a page its opener wrote into is resized.
    if (!is_popup_ && window_info.width > 0 && window_info.height > 0) {
        view->setGeometry(window_info.x, window_info.y, window_info.width, window_info.height);
    } else if (!parent && !is_popup_) {
        view->resize(800, 600);
    }
    // Fires whoever deletes the view, a parent widget included. The handler keeps a bare pointer
    // to the host, so the host has to outlive the view.
    QObject::connect(view, &QObject::destroyed, [this] { OnWindowGone(); });
    // A popup already has its page by now; for other browsers AttachPage sets it later.
    if (page_) view->setPage(page_.data());
}

void BrowserHost::OnNewWindowRequested(QWebEngineNewWindowRequest& request) {
    if (!page_) return;
    // Closed popups leave the list before the count, so closing one of four makes room for
    // another.
    std::erase_if(popups_, [](const CefRefPtr<BrowserHost>& popup) { return popup->gone_; });
    if (popups_.size() >= kMostPopups) {
        qDebug("popup refused: %zu already open: %s", popups_.size(),
               qPrintable(request.requestedUrl().toString()));
        return;
    }
    CefRefPtr<BrowserHost> self(this);
    CefWindowInfo window_info;
    window_info.style = kCefWindowStyleVisible;
    const std::string url = UrlText(request.requestedUrl());
    struct Answer {
        CefWindowInfo window_info;
        CefRefPtr<CefClient> client;
        CefBrowserSettings settings;
    };
    // Starts from this browser's own client and settings; the client's handler may change them in
    // place, and the popup is built from what it leaves here.
    auto answer = std::make_shared<Answer>(Answer{window_info, client_, settings_});
    const bool cancelled = EngineContext::Get().Ask(
        [self, answer, url] {
            auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr;
            if (!handler) return false;
            CefPopupFeatures features;
            return handler->OnBeforePopup(self.get(), features, answer->window_info, url,
                                          answer->client, answer->settings);
        },
        true);
    if (cancelled) return;
    CefRefPtr<BrowserHost> popup(new BrowserHost(answer->client, true));
    popup->popup_window_ = answer->window_info;
    popup->popup_window_.parent_window = nullptr;
    // Set before CreateWindow, which then makes no view, and before AttachPage, which connects
    // OnPopupLoaded only for a windowless browser.
    popup->windowless_ = true;
    popup->CreateWindow(popup->popup_window_, answer->settings, page_->profile());
    popups_.push_back(popup);
    QWebEnginePage* page = popup->page_.data();
    request.openIn(page);
    // Taking over the opener's new window drops the page's request watcher.
    page->setUrlRequestInterceptor(page->findChild<QWebEngineUrlRequestInterceptor*>());
}

// Loads of an empty or about: address leave the popup waiting. The first other one clears
// windowless_, so later loads make no second window.
void BrowserHost::OnPopupLoaded(const QUrl& url) {
    if (!windowless_ || gone_ || StartsWithoutAddress(url)) return;
    windowless_ = false;
    MakeView(nullptr, popup_window_);
    if (!popup_window_.window_rendering_disabled) view_->show();
}

void BrowserHost::CloseWindowlessPopups() {
    std::vector<CefRefPtr<BrowserHost>> popups;
    // The list is emptied first because the loop puts survivors back into popups_, which must not
    // grow while it is being walked.
    popups.swap(popups_);
    for (const CefRefPtr<BrowserHost>& popup : popups) {
        if (popup->gone_) continue;
        if (popup->windowless_) {
            popup->OnWindowGone();
        } else {
            popups_.push_back(popup);  // a window of its own: the person closes it
        }
    }
}

void BrowserHost::OnWindowCloseRequested() {
    PostEvent([](CefRefPtr<BrowserHost> self) {
        auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr;
        // A true answer means the client deals with the closing itself.
        if (handler && handler->DoClose(self.get())) return;
        self->CloseBrowser();
    });
}

// Reached from the view's destruction, from the opener for a windowless popup, and from
// DestroyWindowNow; gone_ lets only the first call through, so OnBeforeClose is posted once.
void BrowserHost::OnWindowGone() {
    if (gone_) return;
    gone_ = true;
    // Keeps the host alive to the end of this method, even if RemoveBrowser drops another
    // reference.
    CefRefPtr<BrowserHost> self(this);
    if (page_) {
        // The page's signal handlers and its watcher hold bare pointers to this host, so both are
        // detached before the page is retired.
        QObject::disconnect(page_.data(), nullptr, nullptr, nullptr);
        page_->setUrlRequestInterceptor(nullptr);
        EngineContext::Get().RetirePage(page_.data());
        page_ = nullptr;
    }
    SetLoading(false);
    CloseWindowlessPopups();
    EngineContext::Get().RemoveBrowser(this);
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr) {
            handler->OnBeforeClose(self.get());
        }
    });
}

void BrowserHost::DestroyWindowNow() {
    // Remembered here because OnWindowGone, which deleting the view also triggers, clears page_.
    // If the page is deleted on the way, this pointer turns null and the last delete does nothing.
    QPointer<QWebEnginePage> page = page_;
    if (view_) {
        delete view_.data();
    } else {
        OnWindowGone();
    }
    delete page.data();
}

QWidget* BrowserHost::view() const { return view_.data(); }

QWebEnginePage* BrowserHost::page() const { return page_.data(); }

void BrowserHost::OnFocusIn() {
    PostEvent([](CefRefPtr<BrowserHost> self) {
        if (auto handler = self->client_ ? self->client_->GetFocusHandler() : nullptr) {
            handler->OnSetFocus(self.get(), FOCUS_SOURCE_SYSTEM);
        }
    });
}

// Without a request from the view, the client gets only the position and the page address. With no
// menu handler the answer is false and the engine's menu appears.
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
    return EngineContext::Get().Ask(
        [self, info] {
            auto handler = self->client_ ? self->client_->GetMenuHandler() : nullptr;
            return handler && handler->OnBeforeMenu(self.get(), info);
        },
        true);
}

// Translates Qt's actions bit by bit, so copy and move together become COPY | MOVE. With no drag
// handler nothing is refused.
bool BrowserHost::AskDragRefused(const QMimeData* data, Qt::DropActions actions) {
    std::uint32_t mask = DRAG_OPERATION_NONE;
    if (actions & Qt::CopyAction) mask |= DRAG_OPERATION_COPY;
    if (actions & Qt::LinkAction) mask |= DRAG_OPERATION_LINK;
    if (actions & Qt::MoveAction) mask |= DRAG_OPERATION_MOVE;
    CefRefPtr<CefDragData> drag = DragDataOf(data);
    CefRefPtr<BrowserHost> self(this);
    return EngineContext::Get().Ask(
        [self, drag, mask] {
            auto handler = self->client_ ? self->client_->GetDragHandler() : nullptr;
            return handler && handler->OnDragEnter(self.get(), drag,
                                                   static_cast<cef_drag_operations_mask_t>(mask));
        },
        true);
}

bool BrowserHost::MoveWindow(const CefRect& rect) {
    if (!view_) return false;
    view_->setGeometry(rect.x, rect.y, rect.width, rect.height);
    return true;
}

// Works once, for a view still without a parent; a second call finds the parent set and returns
// false.
bool BrowserHost::SetParentWindow(QWidget* parent, const CefRect& rect) {
    if (!view_ || !parent || view_->parentWidget() || is_popup_ || windowless_) return false;
    view_->setParent(parent);
    view_->setGeometry(rect.x, rect.y, rect.width, rect.height);
    // Qt hides a widget when its parent changes, so it has to be shown again.
    view_->show();
    return true;
}

}  // namespace cef_engine
