#include "platform/duilib/ui_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/duilib/shell_dialogs.h"
#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_thread.h"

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

class HostWidget;

// The key event a native view's filter saw last: when the view leaves it
// unhandled Qt hands the same event to the window, which must not see it
// again (a native child's keys stay with the child).
const QEvent* g_filteredKey = nullptr;

// What the framework knows of one window; outlives the window object.
struct WindowRecord {
    HWND hwnd = nullptr;
    HostWidget* host = nullptr;     // GUI thread
    CWindowWnd* wnd = nullptr;      // GUI thread; null after the final message
    CPaintManagerUI* pm = nullptr;  // GUI thread
    HWND owner = nullptr;
    std::atomic<DWORD> style{0};
    std::atomic<DWORD> exStyle{0};
    std::atomic<bool> visible{false};
    std::atomic<bool> iconic{false};
    std::atomic<bool> zoomed{false};
    bool destroying = false;  // GUI thread

    std::mutex m;  // guards the rest
    std::condition_variable cv;
    bool destroyed = false;
    UINT closeCode = 0;
    RECT windowRect{};
    RECT clientRect{};
    std::vector<QEventLoop*> modalLoops;
};

std::mutex g_regMutex;
std::map<HWND, std::shared_ptr<WindowRecord>>& Registry() {
    static std::map<HWND, std::shared_ptr<WindowRecord>> windows;
    return windows;
}

std::shared_ptr<WindowRecord> FindRecord(HWND h) {
    if (!h) return nullptr;
    std::lock_guard<std::mutex> guard(g_regMutex);
    auto it = Registry().find(h);
    return it == Registry().end() ? nullptr : it->second;
}

LRESULT Dispatch(const std::shared_ptr<WindowRecord>& rec, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) {
        std::lock_guard<std::mutex> guard(rec->m);
        rec->closeCode = static_cast<UINT>(wp);
    }
    CWindowWnd* wnd = rec->wnd;
    if (!wnd) return DefWindowProc(rec->hwnd, msg, wp, lp);
    return WindowAccess::Handle(wnd, msg, wp, lp);
}

void DestroyOnGui(const std::shared_ptr<WindowRecord>& rec);

// Modal loops told to end whose ShowModal has not returned yet (GUI thread).
// Qt finishes the batch of posted events before a loop ends, so a message
// posted behind the one that closed a modal window waits until the loop has
// returned to its caller, as the window system's modal loop does: the caller
// then still finds its own window alive.
int g_modalLoopsEnding = 0;

void DeliverPosted(const std::weak_ptr<WindowRecord>& weak, UINT msg, WPARAM wp, LPARAM lp) {
    if (g_modalLoopsEnding > 0) {
        PostToGui([weak, msg, wp, lp] { DeliverPosted(weak, msg, wp, lp); });
        return;
    }
    auto r = weak.lock();
    if (r && IsWindow(r->hwnd)) Dispatch(r, msg, wp, lp);
}

Qt::WindowFlags FlagsFor(DWORD style, DWORD exStyle, bool child) {
    if (child) return Qt::Widget;
    Qt::WindowFlags f = Qt::Window;
    if (!(style & WS_CAPTION)) f |= Qt::FramelessWindowHint;
    if (exStyle & WS_EX_TOPMOST) f |= Qt::WindowStaysOnTopHint;
    return f;
}

WPARAM KeyState(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
    WPARAM w = 0;
    if (buttons & Qt::LeftButton) w |= MK_LBUTTON;
    if (buttons & Qt::RightButton) w |= MK_RBUTTON;
    if (mods & Qt::ShiftModifier) w |= MK_SHIFT;
    if (mods & Qt::ControlModifier) w |= MK_CONTROL;
    return w;
}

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
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(rect(), palette().window());
        if (m_rec->pm) {
            const QRect r = e->rect();
            RECT rc{r.left(), r.top(), r.right() + 1, r.bottom() + 1};
            m_rec->pm->Paint(p, rc);
        }
    }
    void resizeEvent(QResizeEvent*) override {
        Note();
        WPARAM kind = isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
        Dispatch(m_rec, WM_SIZE, kind, MAKELPARAM(width(), height()));
        if (m_rec->pm) {
            m_rec->pm->NeedUpdate();
            m_rec->pm->Refresh();
        }
    }
    void moveEvent(QMoveEvent*) override {
        Note();
        Dispatch(m_rec, WM_MOVE, 0, MAKELPARAM(x(), y()));
    }
    void showEvent(QShowEvent*) override {
        Note();
        m_rec->visible = true;
        if (m_rec->pm) m_rec->pm->Refresh();
        Dispatch(m_rec, WM_SHOWWINDOW, 1, 0);
    }
    void hideEvent(QHideEvent*) override {
        m_rec->visible = false;
        Dispatch(m_rec, WM_SHOWWINDOW, 0, 0);
    }
    void changeEvent(QEvent* e) override {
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
    void focusOutEvent(QFocusEvent*) override { Dispatch(m_rec, WM_KILLFOCUS, 0, 0); }

private:
    static LPARAM Pos(QMouseEvent* e) {
        const QPoint p = e->position().toPoint();
        return MAKELPARAM(p.x(), p.y());
    }
    LRESULT Input(UINT msg, WPARAM wp, LPARAM lp, bool filter = true) {
        if (filter && PreTranslateInput(m_rec->hwnd, msg, wp, lp)) return 0;
        return Dispatch(m_rec, msg, wp, lp);
    }
    void Note() {
        std::lock_guard<std::mutex> guard(m_rec->m);
        const QRect g = frameGeometry();
        m_rec->windowRect = RECT{g.left(), g.top(), g.right() + 1, g.bottom() + 1};
        m_rec->clientRect = RECT{0, 0, width(), height()};
    }
    std::shared_ptr<WindowRecord> m_rec;
};

void DestroyOnGui(const std::shared_ptr<WindowRecord>& rec) {
    if (rec->destroying) return;
    rec->destroying = true;
    const HWND h = rec->hwnd;
    // Owned and child windows go first, as the owner's destruction implies.
    std::vector<std::shared_ptr<WindowRecord>> owned;
    {
        std::lock_guard<std::mutex> guard(g_regMutex);
        for (auto& [key, other] : Registry()) {
            if (other->owner == h && other != rec) owned.push_back(other);
        }
    }
    for (auto& o : owned) DestroyOnGui(o);

    Dispatch(rec, WM_DESTROY, 0, 0);
    QPointer<HostWidget> host = rec->host;
    if (host) host->hide();
    {
        std::lock_guard<std::mutex> guard(g_regMutex);
        Registry().erase(h);
    }
    if (rec->pm) {
        CPaintManagerUI* pm = rec->pm;
        pm->RemoveAllTimers();
        BindWindowManager(h, nullptr, pm);
    }
    CWindowWnd* wnd = rec->wnd;
    rec->wnd = nullptr;
    if (wnd) {
        WindowAccess::ClearHandle(wnd);
        WindowAccess::Final(wnd, h);
    }
    {
        std::lock_guard<std::mutex> guard(rec->m);
        rec->destroyed = true;
        for (QEventLoop* loop : rec->modalLoops) loop->quit();
        g_modalLoopsEnding += static_cast<int>(rec->modalLoops.size());
    }
    rec->cv.notify_all();
    if (host) host->deleteLater();
}

void ShowOnGui(const std::shared_ptr<WindowRecord>& rec, bool show, bool focus) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying) return;
    if (!show) {
        host->hide();
        return;
    }
    host->show();
    if (focus) {
        host->raise();
        host->activateWindow();
    }
}

void ShowModalOnGui(const std::shared_ptr<WindowRecord>& rec) {
    HostWidget* host = rec->host;
    if (!host || rec->destroying) return;
    // Modality can only change while hidden; an owned window blocks its owner.
    const bool wasVisible = host->isVisible();
    if (wasVisible) host->hide();
    host->setWindowModality(host->parentWidget() ? Qt::WindowModal : Qt::NonModal);
    ShowOnGui(rec, true, true);
}

}  // namespace

// --- glue used by the manager ---

void BindWindowManager(HWND hWnd, CPaintManagerUI* pm, CPaintManagerUI* expected) {
    auto rec = FindRecord(hWnd);
    if (!rec) return;
    if (!pm && rec->pm != expected) return;
    rec->pm = pm;
}

bool PreTranslateInput(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto rec = FindRecord(hWnd);
    if (!rec || !rec->pm) return false;
    LRESULT lRes = 0;
    return rec->pm->PreMessageHandler(uMsg, wParam, lParam, lRes);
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

// --- free functions ---

QWidget* WidgetFromHandle(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec ? rec->host : nullptr;
}

bool IsWindow(HWND hWnd) { return FindRecord(hWnd) != nullptr; }

bool IsWindowVisible(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec && rec->visible;
}

bool IsIconic(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec && rec->iconic;
}

bool IsZoomed(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec && rec->zoomed;
}

LRESULT SendMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto rec = FindRecord(hWnd);
    if (!rec) return 0;
    LRESULT result = 0;
    RunOnGui([&] {
        if (IsWindow(hWnd)) result = Dispatch(rec, uMsg, wParam, lParam);
    });
    return result;
}

bool PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    std::weak_ptr<WindowRecord> weak = rec;
    PostToGui([weak, uMsg, wParam, lParam] { DeliverPosted(weak, uMsg, wParam, lParam); });
    return true;
}

void PostQuitMessage(int nExitCode) {
    PostToGui([nExitCode] { QCoreApplication::exit(nExitCode); });
}

LRESULT DefWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_SYSCOMMAND:
            switch (static_cast<UINT>(wParam) & 0xFFF0) {
                case SC_CLOSE:
                    SendMessage(hWnd, WM_CLOSE, 0, 0);
                    return 0;
                case SC_MINIMIZE:
                    ShowWindow(hWnd, SW_MINIMIZE);
                    return 0;
                case SC_MAXIMIZE:
                    ShowWindow(hWnd, SW_SHOWMAXIMIZED);
                    return 0;
                case SC_RESTORE:
                    ShowWindow(hWnd, SW_RESTORE);
                    return 0;
                default:
                    return 0;
            }
        case WM_NCHITTEST:
            return HTCLIENT;
        case WM_NCACTIVATE:
            return 1;
        default:
            return 0;
    }
}

bool DestroyWindow(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    RunOnGui([&] { DestroyOnGui(rec); });
    return true;
}

bool ShowWindow(HWND hWnd, int nCmdShow) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    const bool wasVisible = rec->visible;
    std::weak_ptr<WindowRecord> weak = rec;
    auto apply = [weak, nCmdShow] {
        auto r = weak.lock();
        if (!r || !r->host || r->destroying) return;
        QWidget* w = r->host;
        switch (nCmdShow) {
            case SW_HIDE:
                w->hide();
                break;
            case SW_SHOWMINIMIZED:
            case SW_MINIMIZE:
                w->showMinimized();
                break;
            case SW_SHOWMAXIMIZED:
                w->showMaximized();
                break;
            case SW_RESTORE:
            case SW_SHOWNORMAL:
                w->showNormal();
                break;
            case SW_SHOWNOACTIVATE:
                w->setAttribute(Qt::WA_ShowWithoutActivating, true);
                w->show();
                w->setAttribute(Qt::WA_ShowWithoutActivating, false);
                break;
            default:
                w->show();
                break;
        }
    };
    RunOnGuiOrPost(apply);
    return wasVisible;
}

bool SetForegroundWindow(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    std::weak_ptr<WindowRecord> weak = rec;
    PostToGui([weak] {
        auto r = weak.lock();
        if (!r || !r->host || r->destroying) return;
        r->host->raise();
        r->host->activateWindow();
    });
    return true;
}

bool GetWindowRect(HWND hWnd, RECT* rc) {
    auto rec = FindRecord(hWnd);
    if (!rec || !rc) return false;
    std::lock_guard<std::mutex> guard(rec->m);
    *rc = rec->windowRect;
    return true;
}

bool GetClientRect(HWND hWnd, RECT* rc) {
    auto rec = FindRecord(hWnd);
    if (!rec || !rc) return false;
    std::lock_guard<std::mutex> guard(rec->m);
    *rc = rec->clientRect;
    return true;
}

bool MoveWindow(HWND hWnd, int x, int y, int cx, int cy, bool) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    RunOnGui([&] {
        if (rec->host && !rec->destroying) rec->host->setGeometry(x, y, cx, cy);
    });
    return true;
}

bool SetWindowText(HWND hWnd, LPCTSTR text) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    const QString title = QString::fromUtf8(text ? text : "");
    std::weak_ptr<WindowRecord> weak = rec;
    RunOnGui([weak, title] {
        auto r = weak.lock();
        if (r && r->host) r->host->setWindowTitle(title);
    });
    return true;
}

bool SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    if (!(uFlags & SWP_NOZORDER) &&
        (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST)) {
        DWORD ex = rec->exStyle;
        ex = hWndInsertAfter == HWND_TOPMOST ? (ex | WS_EX_TOPMOST) : (ex & ~WS_EX_TOPMOST);
        SetWindowLong(hWnd, GWL_EXSTYLE, static_cast<LONG>(ex));
    }
    RunOnGui([&] {
        HostWidget* host = rec->host;
        if (!host || rec->destroying) return;
        if (!(uFlags & SWP_NOMOVE)) host->move(x, y);
        if (!(uFlags & SWP_NOSIZE)) host->resize(cx, cy);
        if (uFlags & SWP_HIDEWINDOW) {
            host->hide();
        } else if (uFlags & SWP_SHOWWINDOW) {
            host->setAttribute(Qt::WA_ShowWithoutActivating, (uFlags & SWP_NOACTIVATE) != 0);
            host->show();
            host->setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
        if (!(uFlags & SWP_NOZORDER) && hWndInsertAfter != HWND_NOTOPMOST) host->raise();
    });
    return true;
}

bool GetWorkArea(POINT pt, RECT* rc) {
    if (!rc || !EnsureApplication()) return false;
    bool ok = false;
    RunOnGui([&] {
        QScreen* screen = QGuiApplication::screenAt(QPoint(pt.x, pt.y));
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect a = screen->availableGeometry();
        *rc = RECT{a.left(), a.top(), a.right() + 1, a.bottom() + 1};
        ok = true;
    });
    return ok;
}

bool GetCursorPos(POINT* pt) {
    if (!pt || !EnsureApplication()) return false;
    RunOnGui([&] {
        const QPoint p = QCursor::pos();
        *pt = POINT{p.x(), p.y()};
    });
    return true;
}

HWND GetWindowOwner(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec ? rec->owner : nullptr;
}

LONG GetWindowLong(HWND hWnd, int nIndex) {
    auto rec = FindRecord(hWnd);
    if (!rec) return 0;
    if (nIndex == GWL_STYLE) return static_cast<LONG>(rec->style.load());
    if (nIndex == GWL_EXSTYLE) return static_cast<LONG>(rec->exStyle.load());
    return 0;
}

LONG SetWindowLong(HWND hWnd, int nIndex, LONG dwNewLong) {
    auto rec = FindRecord(hWnd);
    if (!rec) return 0;
    LONG old = 0;
    if (nIndex == GWL_STYLE) {
        old = static_cast<LONG>(rec->style.exchange(static_cast<DWORD>(dwNewLong)));
    } else if (nIndex == GWL_EXSTYLE) {
        old = static_cast<LONG>(rec->exStyle.exchange(static_cast<DWORD>(dwNewLong)));
    } else {
        return 0;
    }
    RunOnGui([&] {
        HostWidget* host = rec->host;
        if (!host || rec->destroying || (host->parentWidget() && !host->isWindow())) return;
        const bool visible = host->isVisible();
        const Qt::WindowFlags want = FlagsFor(rec->style, rec->exStyle, false);
        if (host->windowFlags() != want) {
            host->setWindowFlags(want);  // hides the widget
            if (visible) host->show();
        }
    });
    return old;
}

// --- CWindowWnd ---

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
    // A window object that goes away before its window: the window is
    // destroyed without calling back into the half-destroyed object.
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    auto drop = [rec] {
        rec->wnd = nullptr;
        DestroyOnGui(rec);
    };
    if (IsGuiThread()) {
        drop();
    } else {
        RunOnGui(drop);
    }
}

HWND CWindowWnd::GetHWND() const { return m_hWnd; }
bool CWindowWnd::RegisterWindowClass() { return true; }
bool CWindowWnd::RegisterSuperclass() { return true; }
LPCTSTR CWindowWnd::GetSuperClassName() const { return nullptr; }
UINT CWindowWnd::GetClassStyle() const { return 0; }
void CWindowWnd::OnFinalMessage(HWND) {}

LRESULT CWindowWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(m_hWnd, uMsg, wParam, lParam);
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle,
                        const RECT& rc, HMENU hMenu) {
    return Create(hwndParent, pstrName, dwStyle, dwExStyle, rc.left, rc.top, rc.right - rc.left,
                  rc.bottom - rc.top, hMenu);
}

HWND CWindowWnd::Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x,
                        int y, int cx, int cy, HMENU) {
    if (!EnsureApplication()) return nullptr;
    HWND result = nullptr;
    const QString title = QString::fromUtf8(pstrName ? pstrName : "");
    RunOnGui([&] {
        if (m_hWnd && IsWindow(m_hWnd)) {
            result = m_hWnd;
            return;
        }
        auto parentRec = FindRecord(hwndParent);
        QWidget* parentWidget = parentRec ? static_cast<QWidget*>(parentRec->host) : nullptr;
        const bool child = (dwStyle & WS_CHILD) && parentWidget;
        auto rec = std::make_shared<WindowRecord>();
        rec->style = dwStyle;
        rec->exStyle = dwExStyle;
        rec->owner = parentRec ? hwndParent : nullptr;
        auto* host = new HostWidget(rec, parentWidget, FlagsFor(dwStyle, dwExStyle, child));
        host->setWindowTitle(title);
        rec->host = host;
        rec->hwnd = reinterpret_cast<HWND>(static_cast<QWidget*>(host));
        rec->wnd = this;
        {
            std::lock_guard<std::mutex> guard(g_regMutex);
            Registry()[rec->hwnd] = rec;
        }
        m_hWnd = rec->hwnd;
        const bool sized = cx > 0 && cy > 0 && cx != CW_USEDEFAULT && cy != CW_USEDEFAULT;
        if (sized) host->resize(cx, cy);
        if (x != CW_USEDEFAULT && y != CW_USEDEFAULT) host->move(x, y);
        if (Dispatch(rec, WM_CREATE, 0, 0) == static_cast<LRESULT>(-1)) {
            DestroyOnGui(rec);
            m_hWnd = nullptr;
            return;
        }
        if (rec->destroying) return;
        if (rec->style & WS_VISIBLE) host->show();
        result = m_hWnd;
    });
    return result;
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    if (IsGuiThread()) {
        ShowOnGui(rec, bShow, bTakeFocus);
        return;
    }
    std::weak_ptr<WindowRecord> weak = rec;
    PostToGui([weak, bShow, bTakeFocus] {
        if (auto r = weak.lock()) ShowOnGui(r, bShow, bTakeFocus);
    });
}

UINT CWindowWnd::ShowModal() {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return static_cast<UINT>(-1);
    if (IsGuiThread()) {
        QEventLoop loop;
        {
            std::lock_guard<std::mutex> guard(rec->m);
            if (rec->destroyed) return rec->closeCode;
            rec->modalLoops.push_back(&loop);
        }
        ShowModalOnGui(rec);
        bool destroyed = false;
        {
            std::lock_guard<std::mutex> guard(rec->m);
            destroyed = rec->destroyed;
        }
        if (!destroyed) loop.exec(QEventLoop::DialogExec);
        std::lock_guard<std::mutex> guard(rec->m);
        std::erase(rec->modalLoops, &loop);
        if (rec->destroyed) --g_modalLoopsEnding;
        return rec->closeCode;
    }
    std::weak_ptr<WindowRecord> weak = rec;
    PostToGui([weak] {
        if (auto r = weak.lock()) ShowModalOnGui(r);
    });
    std::unique_lock<std::mutex> lock(rec->m);
    rec->cv.wait(lock, [&] { return rec->destroyed; });
    return rec->closeCode;
}

void CWindowWnd::Close(UINT nRet) {
    if (!IsWindow(m_hWnd)) return;
    PostMessage(WM_CLOSE, static_cast<WPARAM>(nRet), 0);
}

void CWindowWnd::CenterWindow() {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    RunOnGui([&] {
        HostWidget* host = rec->host;
        if (!host || rec->destroying || !host->isWindow()) return;
        QRect area;
        auto ownerRec = FindRecord(rec->owner);
        if (ownerRec && ownerRec->host && ownerRec->host->isVisible()) {
            area = ownerRec->host->frameGeometry();
        } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
            area = screen->availableGeometry();
        }
        if (area.isEmpty()) return;
        const QSize size = host->frameGeometry().size();
        int left = area.left() + (area.width() - size.width()) / 2;
        int top = area.top() + (area.height() - size.height()) / 2;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect s = screen->availableGeometry();
            left = std::max(s.left(), std::min(left, s.right() + 1 - size.width()));
            top = std::max(s.top(), std::min(top, s.bottom() + 1 - size.height()));
        }
        host->move(left, top);
    });
}

void CWindowWnd::SetIcon(UINT nRes) {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    std::weak_ptr<WindowRecord> weak = rec;
    auto apply = [weak, nRes] {
        auto r = weak.lock();
        if (r && r->host && !r->destroying) r->host->setWindowIcon(LoadIconResource(nRes));
    };
    RunOnGuiOrPost(apply);
}

LRESULT CWindowWnd::SendMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return DuiLib::SendMessage(m_hWnd, uMsg, wParam, lParam);
}

LRESULT CWindowWnd::PostMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return DuiLib::PostMessage(m_hWnd, uMsg, wParam, lParam) ? 1 : 0;
}

void CWindowWnd::ResizeClient(int cx, int cy) {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    RunOnGui([&] {
        HostWidget* host = rec->host;
        if (!host || rec->destroying) return;
        host->resize(cx < 0 ? host->width() : cx, cy < 0 ? host->height() : cy);
    });
}

// --- WindowImplBase ---

DUI_BEGIN_MESSAGE_MAP(WindowImplBase, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_END_MESSAGE_MAP()

LPCTSTR WindowImplBase::GetSuperClassName() const { return CWindowWnd::GetSuperClassName(); }
UINT WindowImplBase::GetClassStyle() const { return CS_DBLCLKS; }
int WindowImplBase::GetResourceType() const { return UILIB_FILE; }
CDuiString WindowImplBase::GetZIPFileName() const { return CDuiString(); }
LPCTSTR WindowImplBase::GetResourceID() const { return ""; }
CControlUI* WindowImplBase::CreateControl(LPCTSTR) { return nullptr; }
void WindowImplBase::OnFinalMessage(HWND) {
    m_PaintManager.RemovePreMessageFilter(this);
    m_PaintManager.RemoveNotifier(this);
    m_PaintManager.ReapObjects(m_PaintManager.GetRoot());
}

void WindowImplBase::OnClick(TNotifyUI& msg) {
    const CDuiString name = msg.pSender ? msg.pSender->GetName() : CDuiString();
    if (name == "closebtn") {
        Close();
    } else if (name == "minbtn") {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (name == "maxbtn") {
        SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    } else if (name == "restorebtn") {
        SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    }
}

void WindowImplBase::Notify(TNotifyUI& msg) { NotifyPump(msg); }

LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) {
    bHandled = false;
    return 0;
}

LONG WindowImplBase::GetStyle() {
    LONG style = GetWindowLong(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG>(WS_CAPTION);
    style |= static_cast<LONG>(WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    return style;
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    SetWindowLong(m_hWnd, GWL_STYLE, GetStyle());
    m_PaintManager.Init(m_hWnd);
    m_PaintManager.AddPreMessageFilter(this);
    if (CPaintManagerUI::GetResourcePath().IsEmpty()) {
        CPaintManagerUI::SetResourcePath(GetSkinFolder());
    }
    if (GetResourceType() == UILIB_ZIP) {
        CPaintManagerUI::SetResourceZip(GetZIPFileName(), true);
    }
    CDialogBuilder builder;
    CControlUI* root = builder.Create(GetSkinFile(), nullptr, this, &m_PaintManager);
    if (!root) {
        // A skin that cannot be read fails the creation instead of the program.
        m_bLayoutFailed = true;
        return -1;
    }
    m_PaintManager.AttachDialog(root);
    m_PaintManager.AddNotifier(this);
    const SIZE init = m_PaintManager.GetInitSize();
    if (init.cx > 0 && init.cy > 0) ResizeClient(init.cx, init.cy);
    InitWindow();
    return 0;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnSize(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) {
    const SIZE corner = m_PaintManager.GetRoundCorner();
    if (wParam != SIZE_MINIMIZED && (corner.cx != 0 || corner.cy != 0)) {
        SetWindowRoundRegion(m_hWnd, corner.cx, corner.cy);
    }
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnNcHitTest(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
    bHandled = TRUE;
    QWidget* host = WidgetFromHandle(m_hWnd);
    if (!host) return HTCLIENT;
    const QPoint local = host->mapFromGlobal(QPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
    POINT pt{local.x(), local.y()};
    const RECT client{0, 0, host->width(), host->height()};
    const RECT caption = m_PaintManager.GetCaptionRect();
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
        pt.y >= caption.top && pt.y < caption.bottom) {
        CControlUI* control = m_PaintManager.FindControl(pt);
        if (control) {
            const CDuiString cls = control->GetClass();
            if (cls != "ButtonUI" && cls != "OptionUI" && cls != "TextUI" && cls != "EditUI" &&
                cls != "CheckBoxUI") {
                return HTCAPTION;
            }
        }
    }
    return HTCLIENT;
}

LRESULT WindowImplBase::OnKeyDown(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnKillFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnSetFocus(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    bHandled = TRUE;
    if ((static_cast<UINT>(wParam) & 0xFFF0) == SC_CLOSE) {
        SendMessage(WM_CLOSE, 0, 0);
        return 0;
    }
    const bool wasZoomed = IsZoomed(m_hWnd);
    LRESULT r = CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    QWidget* host = WidgetFromHandle(m_hWnd);
    const bool zoomed = host ? host->isMaximized() : wasZoomed;
    if (zoomed != wasZoomed) {
        CControlUI* maxbtn = m_PaintManager.FindControl("maxbtn");
        CControlUI* restorebtn = m_PaintManager.FindControl("restorebtn");
        if (maxbtn) maxbtn->SetVisible(!zoomed);
        if (restorebtn) restorebtn->SetVisible(zoomed);
    }
    return r;
}

LRESULT WindowImplBase::OnGetMinMaxInfo(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnMouseWheel(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    LRESULT lRes = 0;
    BOOL bHandled = TRUE;
    switch (uMsg) {
        case WM_CREATE:
            lRes = OnCreate(uMsg, wParam, lParam, bHandled);
            break;
        case WM_CLOSE:
            lRes = OnClose(uMsg, wParam, lParam, bHandled);
            break;
        case WM_DESTROY:
            lRes = OnDestroy(uMsg, wParam, lParam, bHandled);
            break;
        case WM_SIZE:
            lRes = OnSize(uMsg, wParam, lParam, bHandled);
            break;
        case WM_NCHITTEST:
            lRes = OnNcHitTest(uMsg, wParam, lParam, bHandled);
            break;
        case WM_KEYDOWN:
            lRes = OnKeyDown(uMsg, wParam, lParam, bHandled);
            break;
        case WM_KILLFOCUS:
            lRes = OnKillFocus(uMsg, wParam, lParam, bHandled);
            break;
        case WM_SETFOCUS:
            lRes = OnSetFocus(uMsg, wParam, lParam, bHandled);
            break;
        case WM_SYSCOMMAND:
            lRes = OnSysCommand(uMsg, wParam, lParam, bHandled);
            break;
        case WM_GETMINMAXINFO:
            lRes = OnGetMinMaxInfo(uMsg, wParam, lParam, bHandled);
            break;
        case WM_MOUSEWHEEL:
            lRes = OnMouseWheel(uMsg, wParam, lParam, bHandled);
            break;
        default:
            bHandled = FALSE;
            break;
    }
    if (bHandled) return lRes;
    lRes = HandleCustomMessage(uMsg, wParam, lParam, bHandled);
    if (bHandled) return lRes;
    if (m_PaintManager.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace DuiLib
