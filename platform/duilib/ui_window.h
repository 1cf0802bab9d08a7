// Windows of the framework. A window is a top-level Qt widget driven by
// numbered window messages, as the programs' window classes expect:
// HandleMessage sees WM_CREATE, WM_SIZE, WM_CLOSE, WM_DESTROY, mouse and key
// messages, WM_SYSCOMMAND, WM_COMMAND and the programs' own messages.
//
// Threads: every message is handled on the GUI thread. Every call may be
// made from any thread. Only SendMessage, ShowModal (until the window
// closes), GetWorkArea, GetCursorPos and the destruction of a live window's
// object on another thread wait for the GUI thread; the caller of those must
// not hold a lock that the GUI thread may take. Create from another thread
// gives the handle at once and the window is built on the GUI thread
// (WM_CREATE, InitWindow) before any later call for it takes effect there.
#pragma once

#include <atomic>
#include <functional>

#include "platform/duilib/ui_builder.h"
#include "platform/duilib/ui_manager.h"

class QDialog;
class QWidget;

namespace DuiLib {

class CWindowWnd {
public:
    CWindowWnd();
    virtual ~CWindowWnd();
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const;
    operator HWND() const { return GetHWND(); }  // NOLINT

    bool RegisterWindowClass();
    bool RegisterSuperclass();

    // Makes the window. On the GUI thread WM_CREATE is handled before this
    // returns, and null means the window refused creation; on another thread
    // the handle comes at once and a window that refuses creation is
    // destroyed on the GUI thread (IsWindow turns false). A size of 0 or
    // CW_USEDEFAULT keeps the size the layout asks for.
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, const RECT& rc,
                HMENU hMenu = nullptr);
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle,
                int x = CW_USEDEFAULT, int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT,
                int cy = CW_USEDEFAULT, HMENU hMenu = nullptr);

    void ShowWindow(bool bShow = true, bool bTakeFocus = true);
    // Shows the window and waits until it is destroyed; returns the code given
    // to Close. On the GUI thread a nested loop runs; on another thread the
    // caller blocks while the GUI thread runs the window. A quit ends it; once
    // MessageLoop has returned, a caller on another thread gets IDCANCEL.
    UINT ShowModal();
    // Asks the window to close (posted WM_CLOSE carrying the code).
    void Close(UINT nRet = IDOK);
    void CenterWindow();
    // Icon resource: "icon_<id>.png" in the skin, else a drawn default.
    void SetIcon(UINT nRes);

    LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
    void ResizeClient(int cx = -1, int cy = -1);

protected:
    virtual LPCTSTR GetWindowClassName() const = 0;
    virtual LPCTSTR GetSuperClassName() const;
    virtual UINT GetClassStyle() const;
    virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // After the last message; the object may delete itself here.
    virtual void OnFinalMessage(HWND hWnd);

    // Read by other threads while the GUI thread clears it at destruction.
    std::atomic<HWND> m_hWnd{nullptr};

private:
    friend struct WindowAccess;
};

// The window base of the programs' dialogs: builds its controls from the
// skin on creation, then calls InitWindow; notifications go through the
// class's message map.
class WindowImplBase : public CWindowWnd,
                       public CNotifyPump,
                       public INotifyUI,
                       public IMessageFilterUI,
                       public IDialogBuilderCallback {
public:
    WindowImplBase() = default;
    // Stops the framework calling this object; on another thread it waits for
    // a call into it that is running on the GUI thread.
    ~WindowImplBase() override;

    LPCTSTR GetSuperClassName() const override;
    UINT GetClassStyle() const override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    virtual void InitWindow() {}
    virtual void OnClick(TNotifyUI& msg);

    void Notify(TNotifyUI& msg) override;
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;
    CControlUI* CreateControl(LPCTSTR pstrClass) override;

    CPaintManagerUI m_PaintManager;

    DUI_DECLARE_MESSAGE_MAP()

protected:
    virtual CDuiString GetSkinFolder() = 0;
    // A skin file name, or a layout text starting with "<".
    virtual CDuiString GetSkinFile() = 0;
    virtual int GetResourceType() const;
    virtual CDuiString GetZIPFileName() const;
    virtual LPCTSTR GetResourceID() const;

    virtual LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnNcHitTest(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnKeyDown(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnKillFocus(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnSetFocus(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnGetMinMaxInfo(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnMouseWheel(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LONG GetStyle();

    // True while the layout could not be built; the window is then empty.
    bool m_bLayoutFailed = false;
};

// --- free window functions over handles (any thread unless noted) ---

// The window's top-level widget, or null for a handle that is not a live
// window. Use it on the GUI thread only.
QWidget* WidgetFromHandle(HWND hWnd);
// Runs a modal dialog made with new over the owner's widget (GUI thread). The owner may be
// destroyed while the dialog runs (the program quits with it open): the dialog then goes with
// it and the answer is nothing. Otherwise read sees the dialog and its result, and the dialog
// is deleted afterwards.
bool RunOwnedDialog(QDialog* dialog, const std::function<void(QDialog&, int)>& read);
bool IsWindow(HWND hWnd);
bool IsWindowVisible(HWND hWnd);
bool IsIconic(HWND hWnd);
bool IsZoomed(HWND hWnd);
LRESULT SendMessage(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
// False when the handle is not a live window.
bool PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);
// Ends MessageLoop (and any modal loop running) with the exit code.
void PostQuitMessage(int nExitCode);
// Default handling of a message: WM_CLOSE destroys the window, WM_SYSCOMMAND
// minimises, maximises, restores or closes, WM_NCHITTEST answers HTCLIENT.
LRESULT DefWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
bool DestroyWindow(HWND hWnd);
bool ShowWindow(HWND hWnd, int nCmdShow);
bool SetForegroundWindow(HWND hWnd);
bool GetWindowRect(HWND hWnd, RECT* rc);
bool GetClientRect(HWND hWnd, RECT* rc);
// Between client and screen coordinates, from the window's last known place.
bool ClientToScreen(HWND hWnd, POINT* pt);
bool ScreenToClient(HWND hWnd, POINT* pt);
// Clips the window to rc (client coordinates).
bool SetWindowRectRegion(HWND hWnd, const RECT& rc);
bool MoveWindow(HWND hWnd, int x, int y, int cx, int cy, bool bRepaint = true);
bool SetWindowText(HWND hWnd, LPCTSTR text);
// Moves, sizes, stacks (HWND_TOPMOST, HWND_NOTOPMOST) and shows or hides a
// window by the SWP_* flags.
bool SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT uFlags);
// The work area (the screen less panels) of the monitor holding pt, or of
// the primary monitor when none holds it.
bool GetWorkArea(POINT pt, RECT* rc);
bool GetCursorPos(POINT* pt);
HWND GetWindowOwner(HWND hWnd);
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr UINT GA_ROOTOWNER = 3;
// GA_PARENT: the parent of a child window; GA_ROOT: the top-level window
// holding it; GA_ROOTOWNER: that window's first owner.
HWND GetAncestor(HWND hWnd, UINT gaFlags);

}  // namespace DuiLib

namespace DuiLib {
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
// Window style words; a style without WS_CAPTION gives a window without a
// system frame (the layout draws its own caption).
LONG GetWindowLong(HWND hWnd, int nIndex);
LONG SetWindowLong(HWND hWnd, int nIndex, LONG dwNewLong);
}  // namespace DuiLib
