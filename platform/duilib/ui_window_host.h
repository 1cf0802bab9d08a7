// What the framework knows of each window, shared by the window host, the
// window functions over handles and the window classes. Framework-internal.
//
// A window exists from Create on: its handle and its record are made at once
// on the calling thread; the Qt widget behind it is made later on the GUI
// thread (at once when Create runs there). Calls from other threads post
// their work behind that, so they see the widget made; the record (style,
// rectangles, visibility) is what other threads read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/duilib/ui_base.h"

class QEventLoop;
class QWidget;

namespace DuiLib {

class CWindowWnd;
class HostWidget;

struct WindowRecord {
    HWND hwnd = nullptr;         // fixed at creation: the address the widget is built at
    void* storage = nullptr;     // the widget's memory until it is built (GUI thread)
    HostWidget* host = nullptr;  // GUI thread; null until realised and after destruction
    HWND owner = nullptr;        // fixed at creation
    bool child = false;          // fixed at creation
    std::string title;           // fixed at creation; a QString would be shared across threads
    int x = 0, y = 0, cx = 0, cy = 0;  // asked at creation
    std::atomic<CPaintManagerUI*> pm{nullptr};
    std::atomic<DWORD> style{0};
    std::atomic<DWORD> exStyle{0};
    std::atomic<bool> visible{false};
    std::atomic<bool> iconic{false};
    std::atomic<bool> zoomed{false};
    std::atomic<bool> destroying{false};

    std::mutex m;  // guards the rest
    std::condition_variable cv;
    CWindowWnd* wnd = nullptr;  // null once the object detached or after the final message
    int callsInWnd = 0;         // GUI-thread calls into wnd now running
    bool destroyed = false;
    bool released = false;  // worker ShowModal let go because the loop ended
    UINT closeCode = 0;
    RECT windowRect{};
    RECT clientRect{};
    POINT clientOrigin{};  // the client area's top-left on the screen
    std::vector<QEventLoop*> modalLoops;
};

std::shared_ptr<WindowRecord> FindRecord(HWND h);
// A new record with its handle (any thread); registered once filled in, so
// no other thread sees it half made.
std::shared_ptr<WindowRecord> NewRecord(CWindowWnd* wnd);
void RegisterRecord(const std::shared_ptr<WindowRecord>& rec);
// Builds the widget and sends WM_CREATE (GUI thread); false when the window
// refused creation and was destroyed.
bool RealiseOnGui(const std::shared_ptr<WindowRecord>& rec);
// Destroys the window: owned windows first, WM_DESTROY, the final message
// (GUI thread).
void DestroyOnGui(const std::shared_ptr<WindowRecord>& rec);
// Handles a message through the window object, or by default once the
// object is gone (GUI thread).
LRESULT Dispatch(const std::shared_ptr<WindowRecord>& rec, UINT msg, WPARAM wp, LPARAM lp);
// The framework stops calling the window object; waits for a call running on
// the GUI thread unless called there.
void DetachObject(const std::shared_ptr<WindowRecord>& rec);
// Runs fn on the GUI thread with the live widget: at once there, else posted.
void WithHost(const std::shared_ptr<WindowRecord>& rec, std::function<void(HostWidget*)> fn);
QWidget* HostAsWidget(HostWidget* host);
void ShowOnGui(const std::shared_ptr<WindowRecord>& rec, bool show, bool focus);
void ShowModalOnGui(const std::shared_ptr<WindowRecord>& rec);
// Asks WM_GETMINMAXINFO and applies the answer to the widget (GUI thread).
void ApplyMinMaxInfo(const std::shared_ptr<WindowRecord>& rec);
// Re-applies the window flags after a style change (GUI thread).
void ApplyStyle(const std::shared_ptr<WindowRecord>& rec);

// --- modal loops and the quit message (GUI thread) ---
// Runs a modal loop for the record until it is destroyed or a quit comes;
// returns at once when a quit is pending.
void RunModalLoop(const std::shared_ptr<WindowRecord>& rec);
// Worker side of ShowModal: waits until the window is destroyed or the
// message loop has ended.
void WaitModalFromWorker(const std::shared_ptr<WindowRecord>& rec);
void PostQuit(int code);
void RunMessageLoop();
// Whether a message posted now must wait until the innermost modal loop,
// which is ending, has returned.
bool InnermostLoopEnding();

}  // namespace DuiLib
