// The service's icon in the notification area: tip "Brightvale", the menu of the store, the
// library and exit, a double click that opens the store, and the ping thread's balloons.
#pragma once

#include "platform/duilib/duilib.h"

class CFrameWindowWnd;

inline constexpr UINT kTrayCallbackMessage = 0x800A;
inline constexpr UINT kTrayIcon = 109;
inline constexpr UINT kTrayMenu = 101;
inline constexpr UINT kMenuStore = 40004;
inline constexpr UINT kMenuInfo = 40005;
inline constexpr UINT kMenuExit = 40006;
inline constexpr UINT kMenuCommunity = 40008;
inline constexpr UINT kMenuLibrary = 40010;

// The process's one tray icon object.
DuiLib::CSystemTray& ServiceTray();

// Adds the icon with the login window as owner, and the menu's first item as the default.
// False when the icon could not be added. Call on the GUI thread.
bool CreateServiceTray(CFrameWindowWnd* owner);
