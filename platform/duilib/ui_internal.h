// Framework-internal glue between windows, paint managers and controls.
#pragma once

#include <QIcon>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/duilib/ui_base.h"

class QObject;
class QWidget;

namespace DuiLib {

class CPaintManagerUI;

// Binds a paint manager to a window (null to unbind it).
void BindWindowManager(HWND hWnd, CPaintManagerUI* pm, CPaintManagerUI* expected);
// Runs the pre-message filters of the window's manager; true when consumed.
bool PreTranslateInput(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Makes key presses in a native child view reach the window's pre-filters.
void WatchNativeView(HWND hWnd, QWidget* view);
UINT QtKeyToVk(int key);
// Icon resource by id: "icon_<id>.png" / ".ico" in the skin, else a drawn one.
QIcon LoadIconResource(UINT id);
QImage DrawDefaultIcon(int size);

}  // namespace DuiLib

class QPainter;
class QFont;

namespace DuiLib {

class CControlUI;

// Draws text in rc with the DT_* style (the framework's text drawing).
void DrawTextInRect(QPainter& painter, const RECT& rc, const CDuiString& text, DWORD color,
                    const QFont& font, UINT style);
// Colour from 0xAARRGGBB.
QColor ToQColor(DWORD argb);

// The largest width or height of a window or control: a layout cannot ask
// for more (a hostile one would overflow the layout's sums or the paint
// buffer).
inline constexpr LONG kMaxWindowExtent = 8192;
inline int ClampExtent(long long v) {
    return static_cast<int>(std::clamp<long long>(v, 0, kMaxWindowExtent));
}
inline QRect ToQRect(const RECT& rc) {
    return QRect(rc.left, rc.top, std::max(0L, rc.right - rc.left),
                 std::max(0L, rc.bottom - rc.top));
}
// A layout's number: a hostile one cannot overflow the layout's sums.
inline constexpr long kMaxLayoutNumber = 1L << 20;
inline int ParseInt(LPCTSTR v) {
    return v ? static_cast<int>(
                   std::clamp(std::strtol(v, nullptr, 10), -kMaxLayoutNumber, kMaxLayoutNumber))
             : 0;
}
inline RECT Deflate(const RECT& rc, const RECT& by) {
    return RECT{rc.left + by.left, rc.top + by.top, rc.right - by.right, rc.bottom - by.bottom};
}
inline bool Intersects(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}
// A layout's boolean attribute: only "true" is true.
inline bool ParseBool(LPCTSTR v) { return v && std::strcmp(v, "true") == 0; }
// Deletes a native view on the GUI thread (at once there, later elsewhere).
void DeleteView(QWidget* view);
// Deletes a control that left the tree, after the current event.
void DeleteControlLater(CControlUI* control);

}  // namespace DuiLib
