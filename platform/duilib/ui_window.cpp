// CWindowWnd: a window object over a window of the host.
#include "platform/duilib/ui_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window_host.h"

namespace DuiLib {

// Implements a window object as a thin front over a shared record that is looked up by handle.
// Create fills and registers the record and stores its handle, and the GUI thread builds the
// widget from it. Show, centre, icon and resize calls find the record again and hand their work to
// WithHost, which drops it if the widget is gone or being destroyed. Closing and messaging go
// through the handle instead. Once destruction clears m_hWnd, the record lookups find nothing and
// those calls do nothing.
CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
    // A window object that goes away before its window: the window is
    // destroyed without calling back into the half-destroyed object.
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    // Off the GUI thread this blocks until calls already running in the object return. On the GUI
    // thread it cannot wait, as such a call may be the one deleting the object.
    DetachObject(rec);
    // Captures the record and not this, since the posted work may run after the object is gone.
    RunOnGuiOrPost([rec] { DestroyOnGui(rec); });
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
    // A second Create on a live window ignores its arguments and returns the handle already held.
    if (const HWND existing = m_hWnd; existing && IsWindow(existing)) return existing;
    if (!EnsureApplication()) return nullptr;
    auto rec = NewRecord(this);
    const bool parentLives = FindRecord(hwndParent) != nullptr;
    rec->style = dwStyle;
    rec->exStyle = dwExStyle;
    rec->owner = parentLives ? hwndParent : nullptr;
    // WS_CHILD counts only with a live parent; otherwise the window is built as a top-level one.
    rec->child = (dwStyle & WS_CHILD) && parentLives;
    rec->title = pstrName ? pstrName : "";
    rec->x = x;
    rec->y = y;
    rec->cx = cx;
    rec->cy = cy;
    // Registered only once filled in, and before it is built, because WM_CREATE handlers already
    // look the window up by its handle.
    RegisterRecord(rec);
    m_hWnd = rec->hwnd;
    if (IsGuiThread()) {
        // The object may have deleted itself when creation failed.
        return RealiseOnGui(rec) ? rec->hwnd : nullptr;
    }
    // Never wait for the GUI thread here: workers create windows while
    // holding locks that the GUI thread's handlers take.
    PostToGui([rec] { RealiseOnGui(rec); });
    // Taken from the record because the GUI thread may already have cleared m_hWnd.
    return rec->hwnd;
}

void CWindowWnd::ShowWindow(bool bShow, bool bTakeFocus) {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    WithHost(rec, [rec, bShow, bTakeFocus](HostWidget*) { ShowOnGui(rec, bShow, bTakeFocus); });
}

UINT CWindowWnd::ShowModal() {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return static_cast<UINT>(-1);
    if (IsGuiThread()) {
        RunModalLoop(rec);
    } else {
        WithHost(rec, [rec](HostWidget*) { ShowModalOnGui(rec); });
        WaitModalFromWorker(rec);
    }
    std::lock_guard<std::mutex> guard(rec->m);
    // Only the record is used after the wait, as the object may have deleted itself in
    // OnFinalMessage. A wait that ended with the window still alive gives IDCANCEL.
    return rec->destroyed ? rec->closeCode : static_cast<UINT>(IDCANCEL);
}

void CWindowWnd::Close(UINT nRet) {
    const HWND h = m_hWnd;
    if (!IsWindow(h)) return;
    // Dispatch stores wParam as the record's close code, which ShowModal later returns.
    DuiLib::PostMessage(h, WM_CLOSE, static_cast<WPARAM>(nRet), 0);
}

void CWindowWnd::CenterWindow() {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    WithHost(rec, [rec](HostWidget* h) {
        QWidget* host = HostAsWidget(h);
        if (!host->isWindow()) return;
        QRect area;
        auto ownerRec = FindRecord(rec->owner);
        QWidget* owner = ownerRec ? WidgetFromHandle(ownerRec->hwnd) : nullptr;
        if (owner && owner->isVisible()) {
            area = owner->frameGeometry();
        } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
            area = screen->availableGeometry();
        }
        if (area.isEmpty()) return;
        const QSize size = host->frameGeometry().size();
        int left = area.left() + (area.width() - size.width()) / 2;
        int top = area.top() + (area.height() - size.height()) / 2;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect s = screen->availableGeometry();
            // QRect::right() is the last pixel inside, hence the + 1: on a screen 0 to 1919, a
            // window 400 wide gets a left of at most 1520. The outer max wins for a window wider
            // than the screen, keeping its left edge visible.
            left = std::max(s.left(), std::min(left, s.right() + 1 - size.width()));
            top = std::max(s.top(), std::min(top, s.bottom() + 1 - size.height()));
        }
        host->move(left, top);
    });
}

void CWindowWnd::SetIcon(UINT nRes) {
    auto rec = FindRecord(m_hWnd);
    if (!rec) return;
    WithHost(rec, [nRes](HostWidget* host) {
        HostAsWidget(host)->setWindowIcon(LoadIconResource(nRes));
    });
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
    WithHost(rec, [rec, cx, cy](HostWidget* h) {
        QWidget* host = HostAsWidget(h);
        // Limits are refreshed first because Qt holds resize within the minimum and maximum size.
        ApplyMinMaxInfo(rec);
        // A negative extent keeps the current one, so ResizeClient(600) changes only the width.
        host->resize(cx < 0 ? host->width() : ClampExtent(cx),
                     cy < 0 ? host->height() : ClampExtent(cy));
    });
}

}  // namespace DuiLib
