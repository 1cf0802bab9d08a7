// Engine start-up and shut-down, and the application object the program hands
// to the engine at start.
//
// Threads: the program calls CefInitialize and CefShutdown on its GUI thread,
// before or after it makes its QApplication; browser work asked for before the
// QApplication exists waits for it. The engine reports a browser's events in
// order on its UI thread, runs each page command (a custom-scheme request) on
// an IO thread of its own, so a command may block without holding up anything
// else, and never calls the program on the GUI thread. Browser operations run
// on the GUI thread in the order they were asked for, from whichever thread
// asked.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"

// Build revision of this engine; the program refuses any other.
inline constexpr int kCefBuildRevision = 1123;
int cef_build_revision();

class CefSchemeRegistrar : public CefBase {
public:
    // A standard scheme has the "scheme://host/path" shape. This engine hands
    // every URL of a custom scheme to its handler exactly as the page wrote it
    // (no host lower-casing, no path added), for standard schemes too.
    virtual bool AddCustomScheme(const CefString& scheme_name, bool is_standard, bool is_local,
                                 bool is_display_isolated) = 0;
};

class CefResourceBundleHandler : public CefBase {};

class CefProxyHandler : public CefBase {
public:
    virtual void GetProxyForUrl(const CefString& url, CefProxyInfo& proxy_info) = 0;
};

class CefApp : public CefBase {
public:
    // Asked once, during CefInitialize.
    virtual void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) {
        (void)registrar;
    }
    virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
    // Asked once, during CefInitialize, for the proxy of every request.
    virtual CefRefPtr<CefProxyHandler> GetProxyHandler() { return nullptr; }
};

// Starts the engine's threads and takes the settings; the engine itself comes
// up on the GUI thread when the first browser or cookie store is needed.
// False when already started.
bool CefInitialize(const CefSettings& settings, CefRefPtr<CefApp> application);

// On the GUI thread: runs its pending events (user input excepted), for a GUI
// thread that must wait for the engine without holding it up. Does nothing on
// other threads: the engine's own threads never run queued program code
// inside another call.
void CefDoMessageLoopWork();

// TID_UI: the thread of a browser's events; TID_IO: a page command's thread.
enum CefThreadId { TID_UI, TID_IO };
bool CefCurrentlyOn(CefThreadId thread);

// Closes the remaining browsers, writes the cookie stores out and stops the
// event thread after the events already queued have run; page commands still
// running get a few seconds, then keep their threads to themselves.
void CefShutdown();
