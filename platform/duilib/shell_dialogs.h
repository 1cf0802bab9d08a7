// The desktop's folder and file pickers, the clipboard and window shapes,
// for the programs' windows. Each runs on the GUI thread whichever thread
// calls it; a picker's caller waits until the person has chosen.
#pragma once

#include "platform/duilib/ui_base.h"

namespace DuiLib {

// Folder picker with a title; false when cancelled (folder is then untouched).
bool PickFolder(HWND owner, LPCTSTR title, CDuiString& folder);
// Open-file picker showing filterName with a pattern such as "*.exe", and a title
// when one is given; the chosen file exists. False when cancelled (path untouched).
bool PickOpenFile(HWND owner, LPCTSTR filterName, LPCTSTR pattern, CDuiString& path,
                  LPCTSTR title = nullptr);

// Open-file picker for a program: the filter filterName with "*.exe", whose list also shows
// the programs of this system, which carry no name ending (executable files). Other files are
// not listed. False when cancelled (path untouched).
bool PickProgramFile(HWND owner, LPCTSTR filterName, CDuiString& path, LPCTSTR title = nullptr);

bool SetClipboardText(const CDuiString& text);
CDuiString GetClipboardText();

// Clips the window to a rectangle with rounded corners of cx by cy (none for
// 0 by 0), as the layout's "roundcorner" asks.
bool SetWindowRoundRegion(HWND hWnd, int cx, int cy);

}  // namespace DuiLib
