// The one point where a test build's driver meets a program. The programs tell it of a few
// moments (a window shown, a state changed); a driver library linked into a test build
// registers itself from its static initialiser and acts on them. A program built without the
// driver registers nothing, and telling a moment is a load of an empty slot.
#pragma once

namespace DuiLib {

enum class DriverMoment {
    kClientFrameShown,        // subject: the client's main frame (CClientFrameWnd*)
    kClientSessionChanged,    // subject: the client's main frame
    kClientPageLoaded,        // subject: the client's main frame
    kClientDownloadsChanged,  // subject: the client's main frame
    kPCDetectStep,            // text: the step the PC check took
    kPCDetectResultShown,     // subject: the result window's HWND
    kServiceWindowsMade,      // the service's window layer is in place
    kUpgradeWindowShown,      // subject: the upgrade window (WindowImplBase*)
};

using DriverHook = void (*)(DriverMoment moment, void* subject, const char* text);

// Adds a hook (at most a few per process; more are ignored). Any thread.
void RegisterDriverHook(DriverHook hook);
// Tells the registered hooks, on the caller's thread.
void TellDriver(DriverMoment moment, void* subject = nullptr, const char* text = nullptr);

}  // namespace DuiLib
