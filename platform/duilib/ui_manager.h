// The paint manager: one per window. It holds the control tree, the
// notifiers and message filters, timers, fonts and images, and turns the
// window's messages into control events. Its static part holds the
// program's instance and skin location.
#pragma once

#include <QFont>
#include <QImage>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/duilib/ui_control.h"

class QPainter;
class QTimer;

namespace DuiLib {

// Where a window's layout comes from.
inline constexpr int UILIB_FILE = 1;
inline constexpr int UILIB_ZIP = 2;
inline constexpr int UILIB_RESOURCE = 3;
inline constexpr int UILIB_ZIPRESOURCE = 4;

struct TFontInfo {
    CDuiString sFontName;
    int iSize = 12;
    bool bBold = false;
    bool bUnderline = false;
    bool bItalic = false;
};

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    // --- program set-up (static) ---
    // Also makes the application object when the program has none.
    static void SetInstance(HINSTANCE hInst);
    static HINSTANCE GetInstance();
    // The program's folder, ending in "/".
    static CDuiString GetInstancePath();
    static CDuiString GetCurrentPath();
    static void SetCurrentPath(LPCTSTR pStrPath);
    // The skin folder; a relative path is taken below the program's folder.
    static void SetResourcePath(LPCTSTR pStrPath);
    static CDuiString GetResourcePath();
    // A zip skin archive below the skin folder (or an absolute path); layouts
    // and images are then read from it. An empty name goes back to the folder.
    // Entries are read when first used (at most 16 MiB each); a cached
    // archive keeps what it read. A damaged entry fails alone.
    static void SetResourceZip(LPCTSTR pstrZip, bool bCachedResourceZip = false);
    static CDuiString GetResourceZip();
    static bool IsCachedResourceZip();
    // Reads a skin file from the archive when one is set, else from the skin
    // folder; an absolute name is a file read as it is, archive or not; "\\"
    // counts as "/". False when missing or unreadable.
    static bool LoadResource(const CDuiString& name, std::string& data);
    // Runs the GUI thread's loop until the quit message.
    static void MessageLoop();
    static void Term();

    // --- per window ---
    void Init(HWND hWnd, LPCTSTR pstrName = nullptr);
    HWND GetPaintWindow() const;
    CDuiString GetName() const;

    bool IsUpdateNeeded() const;
    void NeedUpdate();
    void Invalidate();
    void Invalidate(const RECT& rcItem);
    POINT GetMousePos() const;
    SIZE GetClientSize() const;
    SIZE GetInitSize() const;
    void SetInitSize(int cx, int cy);
    RECT GetSizeBox() const;
    void SetSizeBox(const RECT& rcSizeBox);
    RECT GetCaptionRect() const;
    void SetCaptionRect(const RECT& rcCaption);
    SIZE GetRoundCorner() const;
    void SetRoundCorner(int cx, int cy);
    SIZE GetMinInfo() const;
    void SetMinInfo(int cx, int cy);
    SIZE GetMaxInfo() const;
    void SetMaxInfo(int cx, int cy);

    // Fonts: index -1 is the default font.
    int AddFont(const TFontInfo& info);
    void SetDefaultFont(const TFontInfo& info);
    QFont GetFont(int index) const;
    DWORD GetDefaultFontColor() const;
    void SetDefaultFontColor(DWORD dwColor);
    DWORD GetDefaultDisabledColor() const;
    void SetDefaultDisabledColor(DWORD dwColor);

    // Images by skin file name, loaded on first use and kept.
    bool GetImage(const CDuiString& name, QImage& image);
    void AddImage(const CDuiString& name, const QImage& image);
    // The next use of the image reads the file again.
    void RemoveImage(LPCTSTR name);
    void RemoveAllImages();

    void AddDefaultAttributeList(LPCTSTR pStrControlName, LPCTSTR pStrControlAttrList);
    CDuiString GetDefaultAttributeList(LPCTSTR pStrControlName) const;

    // Makes pControl the root of the window's tree.
    bool AttachDialog(CControlUI* pControl);
    bool InitControls(CControlUI* pControl, CControlUI* pParent = nullptr);
    // Forgets every reference to a control that leaves the tree.
    void ReapObjects(CControlUI* pControl);
    CControlUI* GetRoot() const;

    bool AddOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);
    std::vector<CControlUI*> GetOptionGroup(LPCTSTR pStrGroupName) const;
    void RemoveOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);

    CControlUI* GetFocus() const;
    void SetFocus(CControlUI* pControl);
    bool SetNextTabControl(bool bForward = true);

    // A "timer" notification from pControl every uElapse ms (GUI thread).
    bool SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse);
    bool KillTimer(CControlUI* pControl, UINT nTimerID);
    void KillTimer(CControlUI* pControl);
    void RemoveAllTimers();

    void SetCapture();
    void ReleaseCapture();
    bool IsCaptured() const;

    bool AddNotifier(INotifyUI* pControl);
    bool RemoveNotifier(INotifyUI* pControl);
    // At once on the calling thread, or queued to the GUI thread.
    void SendNotify(TNotifyUI& Msg, bool bAsync = false);
    void SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam = 0, LPARAM lParam = 0,
                    bool bAsync = false);

    bool AddPreMessageFilter(IMessageFilterUI* pFilter);
    bool RemovePreMessageFilter(IMessageFilterUI* pFilter);
    bool AddMessageFilter(IMessageFilterUI* pFilter);
    bool RemoveMessageFilter(IMessageFilterUI* pFilter);

    CControlUI* FindControl(POINT pt) const;
    CControlUI* FindControl(LPCTSTR pstrName) const;
    CControlUI* FindSubControlByPoint(CControlUI* pParent, POINT pt) const;
    CControlUI* FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const;

    // The window's messages: true when the manager handled the message.
    bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);
    // Keyboard messages before the focused widget sees them.
    bool PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);

    // --- for the framework itself (GUI thread) ---
    void Paint(QPainter& painter, const RECT& rcPaint);
    // Lays the tree out for the window's size and updates native views.
    void Refresh();
    // Posts one refresh to the GUI thread (coalesced).
    void RequestRefresh(bool bLayout);
    QWidget* GetHostWidget() const;

private:
    struct Impl;
    void DispatchMouse(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void DeliverNotify(TNotifyUI& msg);
    void DrainAsyncNotify();

    std::shared_ptr<Impl> m_impl;
};

}  // namespace DuiLib
