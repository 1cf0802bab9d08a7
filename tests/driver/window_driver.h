// A test run's hand on the client's windows (only with QOR_CLIENT_DRIVER set to a folder):
// lines "<seq> <verb> <args>" appended to <folder>/commands are carried out on the GUI
// thread, each answered by a line "<seq> <answer>" in <folder>/answers. A control is named
// by its name, or "anchor:name" for the window that also holds the control "anchor".
//   click NAME         a mouse click at the control's centre ("ok" / "none")
//   hover NAME         the pointer moves onto the control
//   text NAME TEXT     sets the control's text (typing)
//   get NAME           "v=<visible> c=<checked> w=<window width>x<height> i=<bkimage>
//                      f=<1 when its whole text shows in its place> t=<text>"
//   pick PATH          answers the open file or folder picker with PATH ("ok" / "none")
//   cancelpick         cancels the open picker
//   pickerfilter       the open picker's filters, joined by ";" ("none" without a picker)
//   shot NAME FILE     saves a picture of the window holding the control as PNG
//   key NAME escape    sends Escape to the window holding the control
//   close TITLE        closes the shown window with the title as the desktop would
// Nothing runs without the variable.
#pragma once

#include <functional>
#include <string>

#include "platform/duilib/duilib.h"

void StartWindowDriver();

// From any thread: a picture of the window, saved as PNG to target (written beside it and
// renamed, so a reader never sees half a file) on the GUI thread delayMs after the call, when
// the window is still shown; then done runs there.
void SaveWindowPictureLater(HWND hwnd, const std::string& target, int delayMs,
                            std::function<void()> done = {});
