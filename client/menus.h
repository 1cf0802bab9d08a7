// The main frame's pop-up menus: settings, user (two forms), add-game and the store's
// categories, and what the frame does with a chosen item.
#pragma once

#include <atomic>
#include <string>

#include "client/frame_services.h"
#include "client/web_api.h"
#include "platform/duilib/duilib.h"

// Stands behind a menu at the menu's rectangle.
class CShadowWnd : public DuiLib::CWindowWnd {
public:
    LPCTSTR GetWindowClassName() const override { return "UIShadow"; }
    UINT GetClassStyle() const override { return 3; }
    void OnFinalMessage(HWND) override { delete this; }
};

class CMenuWnd : public DuiLib::CWindowWnd, public DuiLib::INotifyUI {
public:
    explicit CMenuWnd(std::atomic<bool>* openFlag) : m_openFlag(openFlag) {}
    LPCTSTR GetWindowClassName() const override { return "MenuWnd"; }
    UINT GetClassStyle() const override { return 0x20003; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage(HWND hWnd) override;
    void Notify(DuiLib::TNotifyUI& msg) override;

    // Shows the menu from the owner control at the screen position.
    void Show(DuiLib::CControlUI* owner, const std::string& layout, int x, int y);

private:
    DuiLib::CPaintManagerUI m_pm;
    DuiLib::CControlUI* m_owner = nullptr;
    POINT m_at{0, 0};
    CShadowWnd* m_shadow = nullptr;
    std::string m_layout;
    std::atomic<bool>* m_openFlag;
};

enum class FixedMenu { kSettings, kUserLoggedIn, kUserLoggedOut, kAddGame };
std::string FixedMenuLayout(FixedMenu menu);
// The category menu's layout for the store's categories (the two fixed items for none). Ids
// and names are escaped for the layout, so they stay text.
std::string BuildCategoryMenuLayout(const CategoryList& categories);

void ShowSettingsMenu(IFrameServices* frame);
void ShowUserMenu(IFrameServices* frame);
void ShowAddGameMenu(IFrameServices* frame);
// Builds the category layout on first use (the store is asked once per run), then shows it.
void BuildCategoryMenuXml(IFrameServices* frame);
bool IsCategoryMenuOpen();

// Acts on a chosen item's word (the notification type after "menu_").
void DispatchMenuItem(IFrameServices* frame, const std::string& word);
// The frame's notifications that concern menus: the four buttons, the pointer entering
// "category", and chosen items. True when the notification was a menu's.
bool HandleMenuNotify(IFrameServices* frame, DuiLib::TNotifyUI& msg);
