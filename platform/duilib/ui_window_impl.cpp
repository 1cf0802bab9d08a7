// WindowImplBase: the programs' dialog base, built from a layout on creation.
#include <QWidget>

#include "platform/duilib/shell_dialogs.h"
#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_window.h"
#include "platform/duilib/ui_window_host.h"

namespace DuiLib {

// --- WindowImplBase ---

DUI_BEGIN_MESSAGE_MAP(WindowImplBase, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_END_MESSAGE_MAP()

WindowImplBase::~WindowImplBase() {
    // Before the manager and the notifier parts go: no message, filter or
    // notification may reach this object once its destruction has begun.
    if (auto rec = FindRecord(m_hWnd)) DetachObject(rec);
    // These lists hold plain pointers to this object. OnFinalMessage takes out the pre-message
    // filter and the notifier when the window is destroyed first, so the removals here count when
    // the object dies before its window.
    m_PaintManager.RemoveNotifier(this);
    m_PaintManager.RemovePreMessageFilter(this);
    m_PaintManager.RemoveMessageFilter(this);
}

LPCTSTR WindowImplBase::GetSuperClassName() const { return CWindowWnd::GetSuperClassName(); }
UINT WindowImplBase::GetClassStyle() const { return CS_DBLCLKS; }
// OnCreate opens a zip only when an override returns UILIB_ZIP here; GetZIPFileName is not asked
// otherwise.
int WindowImplBase::GetResourceType() const { return UILIB_FILE; }
CDuiString WindowImplBase::GetZIPFileName() const { return CDuiString(); }
LPCTSTR WindowImplBase::GetResourceID() const { return ""; }
// OnCreate passes this object to the builder as its callback. An override makes the program's own
// controls by class name and returns nullptr for names it does not know.
CControlUI* WindowImplBase::CreateControl(LPCTSTR) { return nullptr; }
// The filter and the notifier go before the controls are reaped, so that nothing raised while they
// are torn down comes back here. An override that deletes the object must call this first.
void WindowImplBase::OnFinalMessage(HWND) {
    m_PaintManager.RemovePreMessageFilter(this);
    m_PaintManager.RemoveNotifier(this);
    m_PaintManager.ReapObjects(m_PaintManager.GetRoot());
}

// Reached from Notify through the message map. Buttons are told apart by their layout name, and a
// missing sender gives an empty name that matches none. The size buttons go through WM_SYSCOMMAND
// so that OnSysCommand can swap maxbtn and restorebtn afterwards.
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

// The pre-message filter hook that OnCreate registers. Leaving bHandled false lets the message go
// on to the window.
LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool& bHandled) {
    bHandled = false;
    return 0;
}

// The layout draws its own caption, so both bits of WS_CAPTION go: a dialog style of 0x96C80000
// becomes 0x96080000. OnNcHitTest then makes part of the layout act as the title bar.
LONG WindowImplBase::GetStyle() {
    LONG style = GetWindowLong(m_hWnd, GWL_STYLE);
    style &= ~static_cast<LONG>(WS_CAPTION);
    style |= static_cast<LONG>(WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    return style;
}

// The order matters: the manager needs the window handle before the builder can use it, and the
// controls must be attached before InitWindow looks for them. A result of -1 refuses the window.
LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = TRUE;
    SetWindowLong(m_hWnd, GWL_STYLE, GetStyle());
    m_PaintManager.Init(m_hWnd);
    m_PaintManager.AddPreMessageFilter(this);
    // The resource path is shared by all windows, so the first one to find it empty sets it and
    // later ones keep it.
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
    // Both sizes must be positive; a layout that gives only one, or none, leaves the window at the
    // size it was created with.
    if (init.cx > 0 && init.cy > 0) ResizeClient(init.cx, init.cy);
    InitWindow();
    return 0;
}

// With bHandled FALSE, HandleMessage passes the message on until the base class closes the window.
// An override keeps the window open by setting it to TRUE.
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
    // The region is cut for one window size, so it is made again on each resize. A minimised
    // window has no useful size to cut it for.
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
    // The message carries screen coordinates, while the caption and the controls are measured from
    // the widget's top-left.
    const QPoint local = host->mapFromGlobal(QPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
    POINT pt{local.x(), local.y()};
    const RECT client{0, 0, host->width(), host->height()};
    const RECT caption = m_PaintManager.GetCaptionRect();
    // The caption's left and right are insets from the window's edges, but its top and bottom are
    // plain y positions. With 0,0,40,30 in a window 400 wide, x from 0 to 359 and y from 0 to 29
    // count as caption.
    if (pt.x >= client.left + caption.left && pt.x < client.right - caption.right &&
        pt.y >= caption.top && pt.y < caption.bottom) {
        CControlUI* control = m_PaintManager.FindControl(pt);
        if (control) {
            const CDuiString cls = control->GetClass();
            // Controls of these classes keep their clicks; over any other control the caption area
            // drags the window. The names are compared exactly, so a derived control that reports
            // its own class name drags too.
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
    // The low four bits are masked off first, so 0xF063 also counts as SC_CLOSE. Closing goes
    // through WM_CLOSE to give OnClose its say.
    if ((static_cast<UINT>(wParam) & 0xFFF0) == SC_CLOSE) {
        SendMessage(WM_CLOSE, 0, 0);
        return 0;
    }
    const bool wasZoomed = IsZoomed(m_hWnd);
    LRESULT r = CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    QWidget* host = WidgetFromHandle(m_hWnd);
    // The widget may be gone once the command has run; the state then counts as unchanged and no
    // button is touched.
    const bool zoomed = host ? host->isMaximized() : wasZoomed;
    if (zoomed != wasZoomed) {
        CControlUI* maxbtn = m_PaintManager.FindControl("maxbtn");
        CControlUI* restorebtn = m_PaintManager.FindControl("restorebtn");
        if (maxbtn) maxbtn->SetVisible(!zoomed);
        if (restorebtn) restorebtn->SetVisible(zoomed);
    }
    return r;
}

LRESULT WindowImplBase::OnGetMinMaxInfo(UINT, WPARAM, LPARAM lParam, BOOL& bHandled) {
    // The layout's mininfo and maxinfo bound the window's size.
    if (auto* info = reinterpret_cast<MINMAXINFO*>(lParam)) {
        const SIZE minInfo = m_PaintManager.GetMinInfo();
        const SIZE maxInfo = m_PaintManager.GetMaxInfo();
        // A zero in the layout means no limit, so the value already in the structure stays.
        if (minInfo.cx > 0) info->ptMinTrackSize.x = minInfo.cx;
        if (minInfo.cy > 0) info->ptMinTrackSize.y = minInfo.cy;
        if (maxInfo.cx > 0) info->ptMaxTrackSize.x = maxInfo.cx;
        if (maxInfo.cy > 0) info->ptMaxTrackSize.y = maxInfo.cy;
    }
    bHandled = FALSE;
    return 0;
}

LRESULT WindowImplBase::OnMouseWheel(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

// Sees each message that the handlers above left unhandled, before the paint manager does.
// bHandled comes in as FALSE, so an override needs to set it only for messages it consumes.
LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    bHandled = FALSE;
    return 0;
}

// A message goes to its own handler, then HandleCustomMessage, then the paint manager, then the
// base class, and stops at the first that takes it. The result of a handler that leaves bHandled
// FALSE is dropped.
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
