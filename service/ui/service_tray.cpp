/*
 * Keeps one tray icon, built on first use, and ties it to the owner's window handle; the menu is
 * registered first because Create refers to it by kTrayMenu.
 */
#include "service/ui/service_tray.h"

#include "service/ui/frame_window_wnd.h"

using namespace DuiLib;

CSystemTray& ServiceTray() {
    static CSystemTray tray;
    return tray;
}

bool CreateServiceTray(CFrameWindowWnd* owner) {
    if (owner == nullptr) return false;
    RegisterMenuResource(kTrayMenu, {{kMenuStore, "游戏商店", false},
                                     {kMenuLibrary, "我的游戏", false},
                                     {0, "", true},
                                     {kMenuExit, "退出", false}});
    if (!ServiceTray().Create(nullptr, owner->GetHWND(), kTrayCallbackMessage, kServiceWindowTitle,
                              MakeIconHandle(kTrayIcon), kTrayMenu)) {
        return false;
    }
    // TRUE selects by position, so 0 means the store entry.
    ServiceTray().SetMenuDefaultItem(0, TRUE);
    return true;
}
