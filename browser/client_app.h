// Start-up and shut-down of the embedded browser engine for the whole process,
// and the engine settings read from the application command line.
//
// Order in a program: SetBrowserFolderHooks and SetTrustedWebHosts (both
// default to the installation's own), InitializeCef (before or after the
// QApplication exists), RegisterClientScheme, every RegisterSchemeCallback,
// then browsers; at exit the browsers are closed and ShutdownCef runs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_types.h"

// True once InitializeCef has run; false again after ShutdownCef.
extern std::atomic<bool> CefInitialized;

class ClientApp : public CefApp, public CefProxyHandler {
public:
    ClientApp(cef_proxy_type_t proxy_type, CefString proxy_config);

    void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) override;
    CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override { return nullptr; }
    CefRefPtr<CefProxyHandler> GetProxyHandler() override { return this; }
    // The same answer for every URL.
    void GetProxyForUrl(const CefString& url, CefProxyInfo& proxy_info) override;

private:
    const cef_proxy_type_t proxy_type_;
    const CefString proxy_config_;
    IMPLEMENT_REFCOUNTING(ClientApp);
};

void InitializeCef();
void ShutdownCef();

// Reads the global settings from the command line's switches and makes the
// application object (see GetClientApp); a null command line reads nothing
// and makes none.
void FillCefSettings(const CefRefPtr<CefCommandLine>& command_line, CefSettings& settings);
// Per-browser settings from the application command line.
void FillBrowserSettings(CefBrowserSettings& settings);
void FillBrowserSettings(const CefRefPtr<CefCommandLine>& command_line,
                         CefBrowserSettings& settings);

CefRefPtr<CefCommandLine> GetAppCommandLine();
CefRefPtr<ClientApp> GetClientApp();
// The global settings as InitializeCef handed them to the engine.
CefSettings GetCefSettings();

// The installation's folders, as UTF-8 paths: the browser cache folder and a
// named folder below it (both made when missing; empty when refused). Set
// before InitializeCef; without them the installation's own folders serve
// (GetCacheDir and GetCacheSubDir).
using CacheDirHook = std::string (*)();
using CacheSubDirHook = std::string (*)(std::string_view name);
void SetBrowserFolderHooks(CacheDirHook cache_dir, CacheSubDirHook cache_sub_dir);
// The folder name a cookie folder name is kept under: one plain path
// component of its own for every name (account names may hold anything).
std::string CookieFolderName(std::string_view name);
// The cache sub-folder for a cookie folder name; empty when the folder hook
// gives none.
std::string BrowserCacheSubDir(std::string_view name);
