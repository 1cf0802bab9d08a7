// Inside of the engine layer over Qt WebEngine; not for the program's code.
//
// The engine's Qt objects (views, pages, profiles) live on the GUI thread, the
// thread of the QApplication. Work for them is posted there in order. The
// program's code runs on the threads of engine_threads.h.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_scheme.h"
#include "platform/cef/engine_threads.h"

class QObject;
class QWebEnginePage;
class QWidget;

namespace cef_engine {

class BrowserHost;
class ProfileStore;

class EngineContext {
public:
    static EngineContext& Get();

    bool Initialize(const CefSettings& settings, CefRefPtr<CefApp> application);
    void Shutdown();
    bool IsInitialized() const { return initialized_.load(); }

    // Queued to the GUI thread in order; held back until the QApplication
    // exists. Dropped once the engine is shut down.
    void PostGui(std::function<void()> task);
    // An event for the program, after those posted before it.
    void PostEvent(std::function<void()> task);
    // A page command, on a thread of its own.
    void RunCommand(std::function<void()> task);
    bool IsGuiThread() const;
    bool IsEventThread() const { return events_.IsCurrent(); }
    bool IsCommandThread() const { return commands_.IsCurrent(); }
    // A question the GUI thread needs answered now, asked on the question
    // thread. Only a handler that hangs meets the bound; the refusal answers then.
    bool Ask(std::function<bool()> question, bool refusal);
    // On the GUI thread: runs its pending events (user input excepted).
    void DoWork();

    bool RegisterSchemeHandlerFactory(const std::string& scheme, const std::string& domain,
                                      CefRefPtr<CefSchemeHandlerFactory> factory);
    const std::vector<std::string>& CustomSchemes() const { return custom_schemes_; }
    bool IsCustomScheme(const QString& scheme) const;
    // GUI thread. A page's custom-scheme request on its way: the serial its
    // request carries in kCommandHeader to the scheme handler; 0 when the
    // request's origin has sent more in this browser than a person could
    // (kCommandsPerSecond), dropped with one log line for each run of drops.
    std::uint64_t AddPendingCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequest> request);
    // GUI thread, when the page that follows a flood of commands has loaded: the memory the
    // flood's frames took is free by then but kept by the allocator. Gives it back to the
    // system a little later, off the GUI thread.
    void ReturnMemoryAfterFlood();
    // GUI thread. The request of the serial has reached the scheme: hands it
    // to the factory registered for its scheme, on a command thread.
    void DispatchPendingCommand(std::uint64_t serial);
    // GUI thread. The request of the serial reached the scheme but runs nothing.
    void DropPendingCommand(std::uint64_t serial);

    void SetPageTrust(const CefPageTrust& trust);
    // Whether a page of the origin (or URL) is the installation's own.
    bool IsOwnPage(const std::string& origin_or_url) const;
    // The installation's origins, "scheme://host:port" or "file://".
    std::vector<std::string> OwnOrigins() const;

    const CefSettings& settings() const { return settings_; }
    CefRefPtr<CefCookieManager> cookie_manager() const;

    // GUI thread only.
    ProfileStore& profiles();
    void AddBrowser(CefRefPtr<BrowserHost> browser);
    void RemoveBrowser(BrowserHost* browser);
    BrowserHost* FindBrowserByWindow(CefWindowHandle window) const;
    std::vector<CefRefPtr<BrowserHost>> Browsers() const;
    // A page that left its browser; deleted later, at the latest before the
    // profiles go at shutdown.
    void RetirePage(QWebEnginePage* page);

private:
    EngineContext() = default;
    void FlushPendingGui();
    void PostToApplication(std::function<void()> task);
    void ShutdownGui();
    void WatchFocus();
    void TrimWhenIdle();
    static void OnApplicationStarted();

    std::atomic<bool> initialized_{false};
    CefSettings settings_;
    CefRefPtr<CefApp> application_;
    std::vector<std::string> custom_schemes_;
    TaskThread events_;
    TaskThread questions_;
    CommandPool commands_;

    std::mutex gui_mutex_;
    std::vector<std::function<void()>> pending_gui_;
    bool pre_routine_added_ = false;

    mutable std::mutex factories_mutex_;
    std::map<std::pair<std::string, std::string>, CefRefPtr<CefSchemeHandlerFactory>> factories_;

    mutable std::mutex trust_mutex_;
    CefPageTrust trust_;

    mutable std::mutex manager_mutex_;
    CefRefPtr<CefCookieManager> cookie_manager_;

    bool CommandWithinRate(const CefBrowser* browser, const std::string& origin);

    // GUI thread only.
    struct CommandRate {
        double allowance = 0;  // commands that may come at once
        std::chrono::steady_clock::time_point counted;
        bool dropping = false;  // since the allowance was last full
    };
    std::map<std::pair<const CefBrowser*, std::string>, CommandRate> command_rates_;
    bool pending_overflow_told_ = false;
    struct PendingCommand {
        CefRefPtr<CefBrowser> browser;
        CefRefPtr<CefRequest> request;
    };
    std::map<std::uint64_t, PendingCommand> pending_commands_;
    std::uint64_t next_command_ = 0;
    std::unique_ptr<ProfileStore> profiles_;
    std::vector<CefRefPtr<BrowserHost>> browsers_;
    std::vector<QPointer<QWebEnginePage>> retired_pages_;
    bool watching_focus_ = false;
    QElapsedTimer last_input_;  // a person's last key or mouse event
    bool trim_due_ = false;
};

// A page's commands: a person sends a few a second at most.
inline constexpr int kCommandsPerSecond = 50;

// Carries a page's custom-scheme request from its page to the scheme handler.
inline constexpr char kCommandHeader[] = "X-Qor-Command";

// "scheme://host[:port]" of a URL; "file://" for a local file; empty for none.
std::string OriginOf(const QUrl& url);

}  // namespace cef_engine
