// The window host: one Qt widget per window turning Qt's events into window
// messages, the registry of windows by handle, their destruction, the modal
// loops and the quit message.
#include "platform/duilib/ui_window_host.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"

namespace DuiLib {

struct WindowAccess {
    static LRESULT Handle(CWindowWnd* w, UINT m, WPARAM wp, LPARAM lp) {
        return w->HandleMessage(m, wp, lp);
    }
    static void Final(CWindowWnd* w, HWND h) { w->OnFinalMessage(h); }
    static void ClearHandle(CWindowWnd* w) { w->m_hWnd = nullptr; }
};

namespace {

inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;

// The key event a native view's filter saw last: when the view leaves it
// unhandled Qt hands the same event to the window, which must not see it
// again (a native child's keys stay with the child).
const QEvent* g_filteredKey = nullptr;

std::mutex g_regMutex;
std::map<HWND, std::shared_ptr<WindowRecord>>& Registry() {
    static std::map<HWND, std::shared_ptr<WindowRecord>> windows;
    return windows;
}

std::vector<std::shared_ptr<WindowRecord>> AllRecords() {
    std::vector<std::shared_ptr<WindowRecord>> all;
    std::lock_guard<std::mutex> guard(g_regMutex);
    for (auto& [key, rec] : Registry()) all.push_back(rec);
    return all;
}

// Modal loops running on the GUI thread, innermost last. A loop is ending
// once told to quit; it returns when control comes back to it.
struct LoopFrame {
    QEventLoop* loop;
    bool ending;
};
std::vector<LoopFrame> g_loops;
bool g_quitPending = false;  // a quit that must still end MessageLoop
int g_quitCode = 0;
// Set when MessageLoop has returned: a worker's ShowModal then returns at
// once, as nothing would run its window any more.
std::atomic<bool> g_loopEnded{false};

void MarkLoopEnding(QEventLoop* loop) {
    for (LoopFrame& f : g_loops) {
        if (f.loop == loop) f.ending = true;
    }
}

Qt::WindowFlags FlagsFor(DWORD style, DWORD exStyle, bool child) {
    if (child) return Qt::Widget;
    // A tool window has no task-bar entry.
    Qt::WindowFlags f = (exStyle & WS_EX_TOOLWINDOW) ? Qt::Tool : Qt::Window;
    if (!(style & WS_CAPTION)) f |= Qt::FramelessWindowHint;
    if (exStyle & WS_EX_TOPMOST) f |= Qt::WindowStaysOnTopHint;
    return f;
}

xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

// Under X11 a tool window stays out of the task bar and the pager: the states are put on the
// window before it is mapped (the toolkit keeps states it does not manage itself).
void KeepOffTaskBar(QWidget* widget) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr || !widget->windowHandle()) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t window = static_cast<xcb_window_t>(widget->winId());
    const xcb_atom_t state = InternAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t skip[] = {InternAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                               InternAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE || skip[0] == XCB_ATOM_NONE || skip[1] == XCB_ATOM_NONE) return;
    // Kept from an earlier show unless the window manager took them away: added once.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 1024),
        nullptr);
    bool present = false;
    if (reply != nullptr && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        present = std::find(atoms, atoms + count, skip[0]) != atoms + count;
    }
    std::free(reply);
    if (present) return;
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32, 2,
                        skip);
    xcb_flush(connection);
}

WPARAM KeyState(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
    WPARAM w = 0;
    if (buttons & Qt::LeftButton) w |= MK_LBUTTON;
    if (buttons & Qt::RightButton) w |= MK_RBUTTON;
    if (mods & Qt::ShiftModifier) w |= MK_SHIFT;
    if (mods & Qt::ControlModifier) w |= MK_CONTROL;
    return w;
}

// The window a widget belongs to: the nearest registered ancestor.
HWND WindowOfWidget(QWidget* w) {
    std::lock_guard<std::mutex> guard(g_regMutex);
    for (; w; w = w->parentWidget()) {
        auto it = Registry().find(reinterpret_cast<HWND>(w));
        if (it != Registry().end() && it->second->host) return it->first;
    }
    return nullptr;
}

}  // namespace

class HostWidget : public QWidget {
public:
    HostWidget(std::shared_ptr<WindowRecord> rec, QWidget* parent, Qt::WindowFlags flags)
        : QWidget(parent, flags), m_rec(std::move(rec)) {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    ~HostWidget() override {
        // Deleted by its Qt parent before we destroyed it ourselves.
        if (!m_rec->destroying) DestroyOnGui(m_rec);
        m_rec->host = nullptr;
    }
    void Note() {
        std::lock_guard<std::mutex> guard(m_rec->m);
        const QRect g = frameGeometry();
        m_rec->windowRect = RECT{g.left(), g.top(), g.right() + 1, g.bottom() + 1};
        m_rec->clientRect = RECT{0, 0, width(), height()};
        const QPoint origin = mapToGlobal(QPoint(0, 0));
        m_rec->clientOrigin = POINT{origin.x(), origin.y()};
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        if (CPaintManagerUI* pm = m_rec->pm) {
            const QRect r = e->rect();
            RECT rc{r.left(), r.top(), r.right() + 1, r.bottom() + 1};
            pm->Paint(p, rc);
        }
    }
    void resizeEvent(QResizeEvent*) override {
        Note();
        WPARAM kind = isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
        Dispatch(m_rec, WM_SIZE, kind, MAKELPARAM(width(), height()));
        if (CPaintManagerUI* pm = m_rec->pm) {
            pm->NeedUpdate();
            pm->Refresh();
        }
    }
    void moveEvent(QMoveEvent*) override {
        Note();
        Dispatch(m_rec, WM_MOVE, 0, MAKELPARAM(x(), y()));
    }
    void showEvent(QShowEvent*) override {
        // Delivered before the window is mapped, so the states count from the first show on.
        if (isWindow() && windowType() == Qt::Tool) KeepOffTaskBar(this);
        Note();
        m_rec->visible = true;
        if (CPaintManagerUI* pm = m_rec->pm) pm->Refresh();
        Dispatch(m_rec, WM_SHOWWINDOW, 1, 0);
    }
    void hideEvent(QHideEvent*) override {
        m_rec->visible = false;
        Dispatch(m_rec, WM_SHOWWINDOW, 0, 0);
    }
    void changeEvent(QEvent* e) override {
        // An activation asked for while shown may arrive after the window was hidden again
        // (a window shown and hidden at once); its edit field would then take the focus and
        // blink its cursor, waking the program twice a second for nothing anyone sees.
        // Qt gives the focus after this event, so it is taken back once Qt is done.
        if (e->type() == QEvent::ActivationChange && !isVisible() && isActiveWindow()) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    QWidget* focused = focusWidget();
                    if (!isVisible() && focused != nullptr) focused->clearFocus();
                },
                Qt::QueuedConnection);
        }
        if (e->type() == QEvent::WindowStateChange) {
            m_rec->iconic = isMinimized();
            m_rec->zoomed = isMaximized();
            if (isMinimized()) Dispatch(m_rec, WM_SIZE, SIZE_MINIMIZED, 0);
        }
        QWidget::changeEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        if (m_rec->destroying) return;
        // The frame's close button asks like Alt+F4 does.
        Dispatch(m_rec, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    void mousePressEvent(QMouseEvent* e) override {
        const QPoint g = e->globalPosition().toPoint();
        if (e->button() == Qt::LeftButton &&
            Input(WM_NCHITTEST, 0, MAKELPARAM(g.x(), g.y()), false) == HTCAPTION) {
            if (QWindow* w = window()->windowHandle()) w->startSystemMove();
            return;
        }
        const UINT msg = e->button() == Qt::RightButton ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
        Input(msg, KeyState(e->buttons(), e->modifiers()), Pos(e));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        const UINT msg = e->button() == Qt::RightButton ? WM_RBUTTONUP : WM_LBUTTONUP;
        Input(msg, KeyState(e->buttons(), e->modifiers()), Pos(e));
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        const UINT msg = e->button() == Qt::RightButton ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK;
        Input(msg, KeyState(e->buttons(), e->modifiers()), Pos(e));
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        Input(WM_MOUSEMOVE, KeyState(e->buttons(), e->modifiers()), Pos(e));
    }
    void leaveEvent(QEvent*) override { Input(WM_MOUSELEAVE, 0, 0); }
    void wheelEvent(QWheelEvent* e) override {
        const QPoint g = e->globalPosition().toPoint();
        const int delta = e->angleDelta().y();
        Input(WM_MOUSEWHEEL, MAKEWPARAM(0, delta), MAKELPARAM(g.x(), g.y()));
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e == g_filteredKey) return;
        const UINT vk = QtKeyToVk(e->key());
        if (vk) Input(WM_KEYDOWN, vk, 0);
        const QString text = e->text();
        if (!text.isEmpty() && text.at(0).unicode() >= 0x20) {
            Input(WM_CHAR, text.at(0).unicode(), 0);
        }
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        const UINT vk = QtKeyToVk(e->key());
        if (vk) Input(WM_KEYUP, vk, 0);
    }
    void focusInEvent(QFocusEvent*) override { Dispatch(m_rec, WM_SETFOCUS, 0, 0); }
    void focusOutEvent(QFocusEvent*) override {
        // wParam names the window that takes the focus (null: none of ours).
        QWidget* to = QApplication::focusWidget();
        if (!to) to = QApplication::activeWindow();
        const HWND target = to == this ? nullptr : WindowOfWidget(to);
        Dispatch(m_rec, WM_KILLFOCUS, reinterpret_cast<WPARAM>(target), 0);
    }

private:
    static LPARAM Pos(QMouseEvent* e) {
        const QPoint p = e->position().toPoint();
        return MAKELPARAM(p.x(), p.y());
    }
    LRESULT Input(UINT msg, WPARAM wp, LPARAM lp, bool filter = true) {
        if (filter && PreTranslateInput(m_rec->hwnd, msg, wp, lp)) return 0;
        return Dispatch(m_rec, msg, wp, lp);
    }
    std::shared_ptr<WindowRecord> m_rec;
};

QWidget* HostAsWidget(HostWidget* host) { return host; }

std::shared_ptr<WindowRecord> FindRecord(HWND h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> guard(g_regMutex);
    auto it = Registry().find(h);
    return it == Registry().end() ? nullptr : it->second;
}

std::shared_ptr<WindowRecord> NewRecord(CWindowWnd* wnd) {
    auto rec = std::make_shared<WindowRecord>();
    // The widget is built later on the GUI thread, at this address, so the
    // handle is the widget's address as the browser layer expects.
    rec->storage = ::operator new(sizeof(HostWidget));
    rec->hwnd = static_cast<HWND>(rec->storage);
    rec->wnd = wnd;
    return rec;
}

void RegisterRecord(const std::shared_ptr<WindowRecord>& rec) {
    std::lock_guard<std::mutex> guard(g_regMutex);
    Registry()[rec->hwnd] = rec;
}

namespace {
// Holds one call into the window object, so a destructor on another thread
// waits for it to return.
class ObjectCall {
public:
    explicit ObjectCall(const std::shared_ptr<WindowRecord>& rec) : m_rec(rec) {
        std::lock_guard<std::mutex> guard(rec->m);
        m_wnd = rec->wnd;
        if (m_wnd) ++rec->callsInWnd;
    }
    ~ObjectCall() {
        if (!m_wnd) return;
        {
            std::lock_guard<std::mutex> guard(m_rec->m);
            --m_rec->callsInWnd;
        }
        m_rec->cv.notify_all();
    }
    ObjectCall(const ObjectCall&) = delete;
    ObjectCall& operator=(const ObjectCall&) = delete;
    CWindowWnd* Get() const { return m_wnd; }

private:
    // Its own reference: the widget that holds the caller's may go during the call (a
    // modal loop inside it that ends with the window).
    const std::shared_ptr<WindowRecord> m_rec;
    CWindowWnd* m_wnd = nullptr;
};
}  // namespace

LRESULT Dispatch(const std::shared_ptr<WindowRecord>& held, UINT msg, WPARAM wp, LPARAM lp) {
    // The caller's reference may live in a widget the call deletes.
    const std::shared_ptr<WindowRecord> rec = held;
    if (msg == WM_CLOSE) {
        std::lock_guard<std::mutex> guard(rec->m);
        rec->closeCode = static_cast<UINT>(wp);
    }
    ObjectCall call(rec);
    if (!call.Get()) return DefWindowProc(rec->hwnd, msg, wp, lp);
    return WindowAccess::Handle(call.Get(), msg, wp, lp);
}

void DetachObject(const std::shared_ptr<WindowRecord>& rec) {
    std::unique_lock<std::mutex> lock(rec->m);
    rec->wnd = nullptr;
    if (IsGuiThread()) return;  // a call running here is our own caller
    rec->cv.wait(lock, [&] { return rec->callsInWnd == 0; });
}

void WithHost(const std::shared_ptr<WindowRecord>& rec, std::function<void(HostWidget*)> fn) {
    std::weak_ptr<WindowRecord> weak = rec;
    RunOnGuiOrPost([weak, fn = std::move(fn)] {
        auto r = weak.lock();
        if (r && r->host && !r->destroying) fn(r->host);
    });
}

// A window without a title of its own (a menu, a splash) is named after its owner, so the
// desktop never shows the toolkit's program name for it.
std::string TitleFor(const std::shared_ptr<WindowRecord>& rec) {
    std::shared_ptr<WindowRecord> named = rec;
    for (int depth = 0; named && named->title.empty() && depth < 16; ++depth) {
        named = FindRecord(named->owner);
    }
    return named ? named->title : std::string();
}

bool RealiseOnGui(const std::shared_ptr<WindowRecord>& rec) {
    if (rec->destroying) return false;
    if (rec->host) return true;
    // The loop serves windows again.
    g_loopEnded = false;
    auto ownerRec = FindRecord(rec->owner);
    QWidget* parentWidget = ownerRec && !ownerRec->destroying ? ownerRec->host : nullptr;
    const bool child = rec->child && parentWidget;
    auto* host =
        new (rec->storage) HostWidget(rec, parentWidget, FlagsFor(rec->style, rec->exStyle, child));
    rec->storage = nullptr;
    rec->host = host;
    host->setWindowTitle(QString::fromStdString(TitleFor(rec)));
    const bool sized =
        rec->cx > 0 && rec->cy > 0 && rec->cx != CW_USEDEFAULT && rec->cy != CW_USEDEFAULT;
    if (sized) host->resize(ClampExtent(rec->cx), ClampExtent(rec->cy));
    if (rec->x != CW_USEDEFAULT && rec->y != CW_USEDEFAULT) host->move(rec->x, rec->y);
    host->Note();
    if (Dispatch(rec, WM_CREATE, 0, 0) == static_cast<LRESULT>(-1)) {
        DestroyOnGui(rec);
        return false;
    }
    if (rec->destroying) return false;
    ApplyMinMaxInfo(rec);
    if (rec->style & WS_VISIBLE) host->show();
    return true;
}

namespace {

// Windows in a modal loop that block their owners (GUI thread).
std::vector<std::weak_ptr<WindowRecord>> g_modal;

// The shown modal window whose owners include the top-level widget, or null.
HostWidget* BlockingModalOf(const QWidget* top) {
    for (const auto& weak : g_modal) {
        const auto rec = weak.lock();
        if (!rec || rec->destroying || !rec->host || !rec->host->isVisible()) continue;
        HWND owner = rec->owner;
        for (int depth = 0; owner && depth < 16; ++depth) {
            const auto ownerRec = FindRecord(owner);
            if (!ownerRec) break;
            if (HostAsWidget(ownerRec->host) == top) return rec->host;
            owner = ownerRec->owner;
        }
    }
    return nullptr;
}

bool IsBlockedInput(const QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
            return true;
        case QEvent::Close:
            return e->spontaneous();  // the desktop's close, not our own
        default:
            return false;
    }
}

// Keeps input from the owners of a shown modal window, as a disabled owner gets none: a press
// there brings the modal window forward instead.
class ModalBlocker : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* object, QEvent* e) override {
        if (g_modal.empty() || !IsBlockedInput(e) || !object->isWidgetType()) return false;
        HostWidget* modal = BlockingModalOf(static_cast<QWidget*>(object)->window());
        if (modal == nullptr) return false;
        if (e->type() == QEvent::MouseButtonPress) {
            HostAsWidget(modal)->raise();
            HostAsWidget(modal)->activateWindow();
        }
        if (e->type() == QEvent::Close) static_cast<QCloseEvent*>(e)->ignore();
        return true;
    }
};

void BlockOwnersOf(const std::shared_ptr<WindowRecord>& rec) {
    static QPointer<ModalBlocker> blocker;
    if (!blocker) {
        blocker = new ModalBlocker(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(blocker);
    }
    std::erase_if(g_modal, [&](const std::weak_ptr<WindowRecord>& weak) {
        const auto held = weak.lock();
        return !held || held == rec;
    });
    g_modal.push_back(rec);
}

void UnblockOwnersOf(const std::shared_ptr<WindowRecord>& rec) {
    std::erase_if(g_modal, [&](const std::weak_ptr<WindowRecord>& weak) {
        const auto held = weak.lock();
        return !held || held == rec;
    });
}

}  // namespace

void DestroyOnGui(const std::shared_ptr<WindowRecord>& rec) {
    if (rec->destroying.exchange(true)) return;
    const HWND h = rec->hwnd;
    // Owned and child windows go first, as the owner's destruction implies.
    for (auto& other : AllRecords()) {
        if (other->owner == h && other != rec) DestroyOnGui(other);
    }
    QPointer<QWidget> host = rec->host;
    if (host) {
        Dispatch(rec, WM_DESTROY, 0, 0);
        if (host) host->hide();
    }
    UnblockOwnersOf(rec);
    {
        std::lock_guard<std::mutex> guard(g_regMutex);
        Registry().erase(h);
    }
    if (CPaintManagerUI* pm = rec->pm) {
        pm->RemoveAllTimers();
        BindWindowManager(h, nullptr, pm);
        rec->pm = nullptr;
    }
    {
        // The final message is the last call into the object; the object may
        // delete itself in it.
        CWindowWnd* wnd = nullptr;
        {
            std::lock_guard<std::mutex> guard(rec->m);
            wnd = rec->wnd;
            rec->wnd = nullptr;
            if (wnd) ++rec->callsInWnd;
        }
        if (wnd) {
            WindowAccess::ClearHandle(wnd);
            WindowAccess::Final(wnd, h);
            std::lock_guard<std::mutex> guard(rec->m);
            --rec->callsInWnd;
        }
    }
    {
        std::lock_guard<std::mutex> guard(rec->m);
        rec->destroyed = true;
        for (QEventLoop* loop : rec->modalLoops) {
            loop->quit();
            MarkLoopEnding(loop);
        }
    }
    rec->cv.notify_all();
    if (host) {
        host->deleteLater();
    } else if (rec->storage) {
        ::operator delete(rec->storage);
        rec->storage = nullptr;
    }
}

void ShowOnGui(const std::shared_ptr<WindowRecord>& rec, bool show, bool focus) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying) return;
    if (!show) {
        host->hide();
        return;
    }
    // A window shown without the focus stays behind the one the person works in. The
    // toolkit reads the attribute only when it makes the native window; a window shown
    // before is told through the native window's property of the same meaning.
    QWindow* native = host->windowHandle();
    if (!focus) {
        host->setAttribute(Qt::WA_ShowWithoutActivating, true);
        if (native != nullptr) native->setProperty("_q_showWithoutActivating", true);
    }
    host->show();
    if (!focus) {
        host->setAttribute(Qt::WA_ShowWithoutActivating, false);
        if (QWindow* shown = host->windowHandle())
            shown->setProperty("_q_showWithoutActivating", false);
    }
    if (focus) {
        host->raise();
        host->activateWindow();
        // A window hidden while it had the focus and shown again: the window system may still
        // count it as the focused window, so no activation comes, while the widgets lost
        // theirs with the hide. The widgets are told here, or typed keys would go nowhere.
        if (QGuiApplication::focusWindow() == host->windowHandle() &&
            QApplication::activeWindow() == nullptr) {
            QApplication::setActiveWindow(host);
        }
    }
}

void ShowModalOnGui(const std::shared_ptr<WindowRecord>& rec) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying) return;
    // A modal window is shown once. One made visible (WS_VISIBLE) is shown already, and
    // hiding it to give it the toolkit's modality and showing it again unmaps and maps it at
    // once, which a window manager may still be handling: the window then stays unmapped while
    // it blocks its owner. The owner is blocked here instead.
    if (host->parentWidget()) BlockOwnersOf(rec);
    ShowOnGui(rec, true, true);
}

void ApplyMinMaxInfo(const std::shared_ptr<WindowRecord>& rec) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying || !host->isWindow()) return;
    MINMAXINFO info{};
    info.ptMinTrackSize = POINT{0, 0};
    info.ptMaxTrackSize = POINT{kMaxWindowExtent, kMaxWindowExtent};
    Dispatch(rec, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    if (!rec->host || rec->destroying) return;
    const int minW = ClampExtent(info.ptMinTrackSize.x);
    const int minH = ClampExtent(info.ptMinTrackSize.y);
    const int maxW = std::max(minW, ClampExtent(info.ptMaxTrackSize.x));
    const int maxH = std::max(minH, ClampExtent(info.ptMaxTrackSize.y));
    host->setMinimumSize(minW, minH);
    host->setMaximumSize(maxW, maxH);
}

void ApplyStyle(const std::shared_ptr<WindowRecord>& rec) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying || (host->parentWidget() && !host->isWindow())) return;
    const bool visible = host->isVisible();
    const Qt::WindowFlags want = FlagsFor(rec->style, rec->exStyle, false);
    if (host->windowFlags() != want) {
        host->setWindowFlags(want);  // hides the widget
        if (visible) host->show();
    }
}

// --- modal loops and quitting ---

bool InnermostLoopEnding() { return !g_loops.empty() && g_loops.back().ending; }

void RunModalLoop(const std::shared_ptr<WindowRecord>& rec) {
    // A quit not yet taken by MessageLoop ends every loop, also later ones.
    if (g_quitPending) return;
    QEventLoop loop;
    {
        std::lock_guard<std::mutex> guard(rec->m);
        if (rec->destroyed) return;
        rec->modalLoops.push_back(&loop);
    }
    g_loops.push_back(LoopFrame{&loop, false});
    ShowModalOnGui(rec);
    bool destroyed = false;
    {
        std::lock_guard<std::mutex> guard(rec->m);
        destroyed = rec->destroyed;
    }
    if (!destroyed && !g_quitPending) loop.exec(QEventLoop::DialogExec);
    g_loops.erase(std::find_if(g_loops.begin(), g_loops.end(),
                               [&](const LoopFrame& f) { return f.loop == &loop; }));
    std::lock_guard<std::mutex> guard(rec->m);
    std::erase(rec->modalLoops, &loop);
}

void WaitModalFromWorker(const std::shared_ptr<WindowRecord>& rec) {
    std::unique_lock<std::mutex> lock(rec->m);
    rec->cv.wait(lock, [&] { return rec->destroyed || rec->released || g_loopEnded; });
}

void PostQuit(int code) {
    PostToGui([code] {
        g_quitPending = true;
        g_quitCode = code;
        for (LoopFrame& f : g_loops) f.ending = true;
        QCoreApplication::exit(code);
    });
}

void RunMessageLoop() {
    if (!EnsureApplication()) return;
    g_loopEnded = false;
    if (g_quitPending) {
        // A modal loop took the quit before this loop ran: end at once. The
        // loop still runs briefly so Qt forgets the quit it has seen.
        const int code = g_quitCode;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
            Qt::QueuedConnection);
    }
    QApplication::exec();
    g_quitPending = false;
    // Nothing runs windows any more: workers waiting in ShowModal go on.
    g_loopEnded = true;
    for (auto& rec : AllRecords()) {
        {
            std::lock_guard<std::mutex> guard(rec->m);
            rec->released = true;
        }
        rec->cv.notify_all();
    }
}

// --- glue used by the manager ---

void BindWindowManager(HWND hWnd, CPaintManagerUI* pm, CPaintManagerUI* expected) {
    auto rec = FindRecord(hWnd);
    if (!rec) return;
    if (!pm) {
        rec->pm.compare_exchange_strong(expected, nullptr);
        return;
    }
    rec->pm = pm;
}

bool PreTranslateInput(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // The filters belong to the window object: none once it has gone.
    ObjectCall call(rec);
    CPaintManagerUI* pm = rec->pm;
    if (!call.Get() || !pm) return false;
    LRESULT lRes = 0;
    return pm->PreMessageHandler(uMsg, wParam, lParam, lRes);
}

namespace {
class NativeKeyFilter : public QObject {
public:
    NativeKeyFilter(HWND h, QObject* parent) : QObject(parent), m_hwnd(h) {}
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            g_filteredKey = e;
            auto* k = static_cast<QKeyEvent*>(e);
            const UINT vk = QtKeyToVk(k->key());
            if (vk && PreTranslateInput(m_hwnd, WM_KEYDOWN, vk, 0)) return true;
        }
        return QObject::eventFilter(obj, e);
    }

private:
    HWND m_hwnd;
};
}  // namespace

void WatchNativeView(HWND hWnd, QWidget* view) {
    if (!view) return;
    view->installEventFilter(new NativeKeyFilter(hWnd, view));
}

UINT QtKeyToVk(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return VK_F1 + static_cast<UINT>(key - Qt::Key_F1);
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return VK_RETURN;
        case Qt::Key_Escape:
            return VK_ESCAPE;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return VK_TAB;
        case Qt::Key_Backspace:
            return VK_BACK;
        case Qt::Key_Space:
            return VK_SPACE;
        case Qt::Key_Left:
            return VK_LEFT;
        case Qt::Key_Right:
            return VK_RIGHT;
        case Qt::Key_Up:
            return VK_UP;
        case Qt::Key_Down:
            return VK_DOWN;
        case Qt::Key_Delete:
            return VK_DELETE;
        case Qt::Key_Shift:
            return VK_SHIFT;
        case Qt::Key_Control:
            return VK_CONTROL;
        default:
            return 0;
    }
}

}  // namespace DuiLib
