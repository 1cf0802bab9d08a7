// Engine start-up and shut-down, and the application object the program hands
// to the engine at start.
//
// Threads: the program calls CefInitialize and CefShutdown on its GUI thread.
// CefInitialize must run before the program makes its QApplication, since
// custom schemes can only be registered before that. The engine then reports
// every event on one engine callback thread of its own, never on the GUI
// thread, and carries out browser operations on the GUI thread in the order
// they were asked for, from whichever thread asked.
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

// Runs the engine work waiting for the calling thread: on the GUI thread its
// pending events (user input excepted), on the engine callback thread the
// events queued for the program. Does nothing on other threads. For a thread
// that must wait for the engine without holding it up.
void CefDoMessageLoopWork();

// Closes the remaining browsers, writes the cookie stores out and stops the
// engine callback thread after the events already queued have run.
void CefShutdown();
