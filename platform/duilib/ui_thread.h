// The GUI thread and the model lock of the window framework.
//
// The application object is made lazily by the first framework call that
// needs it (SetInstance, Create, MessageLoop, a message box, the tray) and
// only when the program made none itself, so a layer that must act before it
// exists (the browser registers its URL scheme) can still do so. The thread
// that makes it is the GUI thread.
#pragma once

#include <functional>
#include <mutex>

class QWidget;

namespace DuiLib {

// Makes the application object when none exists; false when it cannot be made.
bool EnsureApplication();
bool IsGuiThread();

// Runs fn on the GUI thread later, in order of posting.
void PostToGui(std::function<void()> fn);
// Runs fn at once on the GUI thread, or posts it there from another thread.
void RunOnGuiOrPost(std::function<void()> fn);
// Runs fn on the GUI thread and waits for it (at once on the GUI thread).
// The caller must hold no framework or program lock the GUI thread may need.
void RunOnGui(const std::function<void()>& fn);

// Guards the state of every control and paint manager.
std::recursive_mutex& ModelLock();
using ModelGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace DuiLib
