// Window functions over handles. None of them waits for the GUI thread
// except SendMessage, GetWorkArea and GetCursorPos (they need its answer):
// the others change the record at once where it holds the answer and post
// the widget's change behind the window's creation.
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"
#include "platform/duilib/ui_window_host.h"

namespace DuiLib {
namespace {

// Runs on the GUI thread as the second half of PostMessage. The weak pointer lets a message for a
// vanished record drop silently, and the IsWindow test drops one whose record is still in memory
// but no longer found by its handle.
void DeliverPosted(const std::weak_ptr<WindowRecord>& weak, UINT msg, WPARAM wp, LPARAM lp) {
    // Qt finishes the batch of posted events before a loop ends, so a
    // message posted behind the one that closed a modal window waits until
    // that loop has returned to its caller, as the window system's modal loop
    // does: the caller then still finds its own window alive. Only the
    // innermost loop counts: an outer loop that ended under a running inner
    // one returns only after it, and the inner one must go on serving.
    if (InnermostLoopEnding()) {
        // Goes to the back of the queue. Messages put off together are posted again in turn, so
        // they keep their order among themselves.
        PostToGui([weak, msg, wp, lp] { DeliverPosted(weak, msg, wp, lp); });
        return;
    }
    auto r = weak.lock();
    if (r && IsWindow(r->hwnd)) Dispatch(r, msg, wp, lp);
}

}  // namespace

// A window that is being destroyed gives null like an unknown handle, so callers do not start work
// on a widget that is about to go.
QWidget* WidgetFromHandle(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    return rec && !rec->destroying ? HostAsWidget(rec->host) : nullptr;
}

// Takes over a dialog made with new and deletes it after exec(), so the caller must not use the
// pointer afterwards. False means the dialog vanished while it was open; read is then not called.
bool RunOwnedDialog(QDialog* dialog, const std::function<void(QDialog&, int)>& read) {
    // The dialog is a child of its owner's widget: a stack dialog would be deleted twice when
    // that widget goes inside exec(), so only this guard tells whether it is still there.
    const QPointer<QDialog> alive(dialog);
    const int result = dialog->exec();
    if (!alive) return false;
    // The last chance to fetch the user's input, as the dialog is deleted next. An empty read is
    // allowed.
    if (read) read(*dialog, result);
    delete dialog;
    return true;
}

bool IsWindow(HWND hWnd) { return FindRecord(hWnd) != nullptr; }

// Answers from the flag in the record instead of asking the widget, which belongs to the GUI
// thread. An unknown handle gives false.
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
    // From another thread this blocks until the handler has returned, so the caller must not hold
    // ModelLock. Capturing by reference works because RunOnGui waits. The window may go before the
    // lambda runs, hence the second test; the result then stays 0.
    RunOnGui([&] {
        if (IsWindow(hWnd)) result = Dispatch(rec, uMsg, wParam, lParam);
    });
    return result;
}

bool PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // A queued message must not keep the record alive. The true returned below means queued, not
    // handled.
    std::weak_ptr<WindowRecord> weak = rec;
    PostToGui([weak, uMsg, wParam, lParam] { DeliverPosted(weak, uMsg, wParam, lParam); });
    return true;
}

void PostQuitMessage(int nExitCode) { PostQuit(nExitCode); }

LRESULT DefWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
        case WM_CLOSE:
            // Closing destroys by default, so a handler that wants to keep its window must not
            // pass WM_CLOSE on to here.
            DestroyWindow(hWnd);
            return 0;
        case WM_SYSCOMMAND:
            // Win32 keeps the low four bits of the command for the system, so they are masked off
            // before comparing: 0xF012 is treated as 0xF010.
            switch (static_cast<UINT>(wParam) & 0xFFF0) {
                case SC_CLOSE:
                    // Sent as WM_CLOSE instead of destroying directly, so the window's own handler
                    // gets a say first.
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
            // The whole window counts as client area; a window that draws its own caption or
            // borders has to answer this message itself.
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
    // The lambda holds the record by shared pointer until DestroyOnGui has it. On the GUI thread
    // the call happens before the return; from another thread true means only that it was posted.
    RunOnGuiOrPost([rec] { DestroyOnGui(rec); });
    return true;
}

bool ShowWindow(HWND hWnd, int nCmdShow) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // Read before the change is handed over, because the return value tells the earlier state and
    // not success.
    const bool wasVisible = rec->visible;
    WithHost(rec, [nCmdShow](HostWidget* host) {
        QWidget* w = HostAsWidget(host);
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
                // Set only around show(), so that a later ordinary show activates the window
                // again.
                w->setAttribute(Qt::WA_ShowWithoutActivating, true);
                w->show();
                w->setAttribute(Qt::WA_ShowWithoutActivating, false);
                break;
            default:
                w->show();
                break;
        }
    });
    return wasVisible;
}

bool SetForegroundWindow(HWND hWnd) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // Both calls are needed: raise() changes the stacking, activateWindow() asks for the keyboard
    // focus. The window system may still refuse the focus, which the result does not tell.
    WithHost(rec, [](HostWidget* host) {
        HostAsWidget(host)->raise();
        HostAsWidget(host)->activateWindow();
    });
    return true;
}

bool GetWindowRect(HWND hWnd, RECT* rc) {
    auto rec = FindRecord(hWnd);
    if (!rec || !rc) return false;
    // The rectangle is copied under the record's mutex, so its four edges belong to one moment.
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

// Adds the screen position of the client area's corner: with the origin at (100, 50), the point
// (10, 20) becomes (110, 70). ScreenToClient undoes this as long as the window has not moved in
// between.
bool ClientToScreen(HWND hWnd, POINT* pt) {
    auto rec = FindRecord(hWnd);
    if (!rec || !pt) return false;
    std::lock_guard<std::mutex> guard(rec->m);
    pt->x += rec->clientOrigin.x;
    pt->y += rec->clientOrigin.y;
    return true;
}

bool ScreenToClient(HWND hWnd, POINT* pt) {
    auto rec = FindRecord(hWnd);
    if (!rec || !pt) return false;
    std::lock_guard<std::mutex> guard(rec->m);
    pt->x -= rec->clientOrigin.x;
    pt->y -= rec->clientOrigin.y;
    return true;
}

bool MoveWindow(HWND hWnd, int x, int y, int cx, int cy, bool) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    WithHost(rec, [rec, x, y, cx, cy](HostWidget* host) {
        // Comes before the new size is set, since Qt holds a resize to the widget's limits in
        // force at that moment.
        ApplyMinMaxInfo(rec);
        HostAsWidget(host)->setGeometry(x, y, ClampExtent(cx), ClampExtent(cy));
    });
    return true;
}

bool SetWindowText(HWND hWnd, LPCTSTR text) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // Converted here and not in the lambda, because the caller's text may be gone when the lambda
    // runs. Null gives an empty title.
    const QString title = QString::fromUtf8(text ? text : "");
    WithHost(rec, [title](HostWidget* host) { HostAsWidget(host)->setWindowTitle(title); });
    return true;
}

bool SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // Topmost is kept as a style bit and not as a stacking position, so it goes through
    // SetWindowLong, ahead of the move and show below.
    if (!(uFlags & SWP_NOZORDER) &&
        (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST)) {
        DWORD ex = rec->exStyle;
        ex = hWndInsertAfter == HWND_TOPMOST ? (ex | WS_EX_TOPMOST) : (ex & ~WS_EX_TOPMOST);
        SetWindowLong(hWnd, GWL_EXSTYLE, static_cast<LONG>(ex));
    }
    WithHost(rec, [=](HostWidget* h) {
        QWidget* host = HostAsWidget(h);
        // Position and size come before showing, so the window appears in its final place. When
        // both the hide and show flags are set, hide wins.
        if (!(uFlags & SWP_NOMOVE)) host->move(x, y);
        if (!(uFlags & SWP_NOSIZE)) {
            ApplyMinMaxInfo(rec);
            host->resize(ClampExtent(cx), ClampExtent(cy));
        }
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

bool SetWindowRectRegion(HWND hWnd, const RECT& rc) {
    auto rec = FindRecord(hWnd);
    if (!rec) return false;
    // The rectangle is in the widget's own coordinates; outside it the window is neither drawn nor
    // takes the mouse. It is copied because the caller's reference may not last until the lambda
    // runs.
    WithHost(rec, [rc](HostWidget* host) { HostAsWidget(host)->setMask(QRegion(ToQRect(rc))); });
    return true;
}

bool GetWorkArea(POINT pt, RECT* rc) {
    if (!rc || !EnsureApplication()) return false;
    bool ok = false;
    RunOnGui([&] {
        // A point between or beyond the screens belongs to none, so the primary screen stands in.
        // With no screen at all the result is false and rc stays untouched.
        QScreen* screen = QGuiApplication::screenAt(QPoint(pt.x, pt.y));
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        // QRect's right and bottom are the last pixels inside, RECT's lie one past them: a screen
        // 1920 wide at 0 has right() 1919 and gives 1920.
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

HWND GetAncestor(HWND hWnd, UINT gaFlags) {
    auto rec = FindRecord(hWnd);
    if (!rec) return nullptr;
    if (gaFlags == GA_PARENT) return rec->child ? rec->owner : nullptr;
    // Child windows live inside their parent; owned pop-ups are roots unless
    // the root owner is asked for.
    for (;;) {
        // For a child C in a pop-up P owned by M, GA_ROOTOWNER climbs to M, while other flags stop
        // at P. The climb also ends where the owner has no record.
        if (!rec->child && gaFlags != GA_ROOTOWNER) break;
        auto up = FindRecord(rec->owner);
        if (!up) break;
        rec = up;
    }
    return rec->hwnd;
}

// Zero can mean an unknown handle, another index or a style with no bits set; callers cannot tell
// these apart.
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
        // An atomic exchange yields the old value and stores the new one in one step, so no change
        // by another thread slips in between.
        old = static_cast<LONG>(rec->style.exchange(static_cast<DWORD>(dwNewLong)));
    } else if (nIndex == GWL_EXSTYLE) {
        old = static_cast<LONG>(rec->exStyle.exchange(static_cast<DWORD>(dwNewLong)));
    } else {
        return 0;
    }
    // GetWindowLong already sees the new bits at this point; the widget follows when ApplyStyle
    // runs.
    WithHost(rec, [rec](HostWidget*) { ApplyStyle(rec); });
    return old;
}

}  // namespace DuiLib
