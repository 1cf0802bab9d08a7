// The notification-area icon: tip, icon, a right-button menu from a menu
// resource, a default item run by a double click, and balloons. The icon's
// clicks come back to the owner window as its callback message (wParam the
// icon id, lParam WM_RBUTTONUP / WM_LBUTTONDBLCLK), and the owner hands
// them to OnTrayNotification, which posts the chosen menu command to the
// owner as WM_COMMAND.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/duilib/ui_base.h"

namespace DuiLib {

struct TrayMenuItem {
    UINT id = 0;
    CDuiString text;
    bool separator = false;
};

// The program's menu resources: the items of a menu's first pop-up by id.
void RegisterMenuResource(UINT id, const std::vector<TrayMenuItem>& items);
bool LoadMenuResource(UINT id, std::vector<TrayMenuItem>& items);

// A handle naming an icon resource by id.
inline HICON MakeIconHandle(UINT id) {
    return reinterpret_cast<HICON>(static_cast<std::uintptr_t>(id));
}

// Process-wide message numbers by name ("TaskbarCreated"), from 0xC000.
UINT RegisterWindowMessage(LPCTSTR name);

// Turns the desktop's activations of the icon into the icon's messages. Trays differ: some
// report a single click (KDE, AppIndicator hosts), some a double click, and some both for one
// double click. A click or a double click is the opening gesture (WM_LBUTTONDBLCLK); a second
// report within the double-click interval of the last one belongs to the same gesture.
class TrayActivationFilter {
public:
    enum Reason { kContext, kClick, kDoubleClick, kMiddleClick, kOther };
    explicit TrayActivationFilter(int doubleClickMs) : m_interval(doubleClickMs) {}
    // The message for an activation at nowMs (a steady clock in milliseconds), or 0.
    UINT Take(Reason reason, long long nowMs);

private:
    int m_interval;
    long long m_lastOpen = 0;
    bool m_opened = false;
};

// What shows the icon: the desktop's tray, or a stand-in in tests. Used on
// the GUI thread.
class ITrayHost {
public:
    virtual ~ITrayHost() = default;
    virtual bool Add(UINT iconId, const CDuiString& tip) = 0;
    virtual void Remove() = 0;
    virtual bool ShowBalloon(const CDuiString& text, const CDuiString& title, DWORD icon,
                             UINT timeoutMs) = 0;
    // Shows the menu at the cursor; the chosen command id, or 0.
    virtual UINT TrackMenu(const std::vector<TrayMenuItem>& items, int defaultPos) = 0;
    // Set by the tray: the host reports the user's clicks through it.
    std::function<void(UINT mouseMessage)> onActivate;
};

// Records what the tray did and answers menus as scripted.
class CFakeTrayHost : public ITrayHost {
public:
    struct Balloon {
        CDuiString text;
        CDuiString title;
        DWORD icon = 0;
        UINT timeoutMs = 0;
    };
    bool Add(UINT iconId, const CDuiString& tip) override;
    void Remove() override;
    bool ShowBalloon(const CDuiString& text, const CDuiString& title, DWORD icon,
                     UINT timeoutMs) override;
    UINT TrackMenu(const std::vector<TrayMenuItem>& items, int defaultPos) override;

    // The next menu answers this command (0: dismissed).
    void ChooseNext(UINT command);
    // Acts as the user: WM_RBUTTONUP or WM_LBUTTONDBLCLK on the icon (GUI thread).
    void Click(UINT mouseMessage);

    int AddCount() const;
    int RemoveCount() const;
    bool IsShown() const;
    CDuiString Tip() const;
    UINT IconId() const;
    std::vector<Balloon> Balloons() const;
    std::vector<TrayMenuItem> LastMenu() const;
    int LastMenuDefault() const;
    int MenuCount() const;

private:
    mutable std::mutex m_mutex;
    int m_adds = 0;
    int m_removes = 0;
    bool m_shown = false;
    CDuiString m_tip;
    UINT m_iconId = 0;
    std::vector<Balloon> m_balloons;
    std::vector<TrayMenuItem> m_lastMenu;
    int m_lastDefault = -1;
    int m_menus = 0;
    UINT m_next = 0;
};

class CSystemTray {
public:
    // Touches nothing of the window system, so it may be a static object.
    CSystemTray();
    ~CSystemTray();
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // A stand-in host for tests (not owned); call before Create.
    void SetHost(ITrayHost* host);

    // Adds the icon; non-zero when it was added. The tip keeps at most 127
    // characters; uID also names the menu resource.
    BOOL Create(HINSTANCE hInst, HWND hParent, UINT uCallbackMessage, LPCTSTR szTip, HICON icon,
                UINT uID, BOOL bHidden = FALSE, LPCTSTR szBalloonTip = nullptr,
                LPCTSTR szBalloonTitle = nullptr, DWORD dwBalloonIcon = NIIF_NONE,
                UINT uBalloonTimeout = 10);
    BOOL SetMenuDefaultItem(UINT uItem, BOOL bByPos);
    // See the file comment; 0 for another icon id or when the menu cannot be
    // loaded, else 1. Call on the GUI thread (the owner's message handler).
    LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);
    // Text at most 255 characters, title at most 63; any thread.
    BOOL ShowBalloon(LPCTSTR szText, LPCTSTR szTitle = nullptr, DWORD dwIcon = NIIF_NONE,
                     UINT uTimeout = 10);
    void RemoveIcon();
    void HideIcon();
    void ShowIcon();
    // The desktop's tray came back: the icon is added again unless it was
    // removed or hidden.
    void OnTaskbarCreated();
    bool IsCreated() const;

private:
    struct Impl;
    // Takes the icon off the tray: removed for good, or hidden.
    void TakeDown(bool remove);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace DuiLib
