/*
 * Holds the engine's process-wide state and moves work between the program's threads and Qt's GUI
 * thread. Initialize collects the custom schemes, sets the Chromium flags and starts three
 * workers: for events, for questions to handlers and for page commands. GUI work is queued, and
 * kept back until an application object exists. A page command is admitted under a serial, looked
 * up again by that serial, matched to a scheme handler factory and run on the command worker.
 * Shutdown takes down the GUI side first, then the workers, then the registrations.
 */
#include "platform/cef/engine_context.h"

#include <malloc.h>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <future>

#include "platform/cef/browser_host.h"
#include "platform/cef/profile_store.h"

namespace cef_engine {

namespace {

// A handler answers a question at once; the bound only keeps a hung handler
// from freezing the GUI.
constexpr auto kQuestionBound = std::chrono::seconds(2);
// How long a Shutdown called off the GUI thread waits for that thread to take down the browsers.
constexpr auto kShutdownBound = std::chrono::seconds(10);
// How long shutting down waits for page commands still running.
constexpr auto kCommandStopBound = std::chrono::seconds(3);
// How long after the load that follows a flood its memory is returned.
constexpr auto kTrimDelay = std::chrono::seconds(3);
// How long a person must have left the keyboard and mouse alone for it.
constexpr auto kTrimQuiet = std::chrono::milliseconds(2000);
// The commands an origin may send at once, before its rate holds it back.
constexpr double kCommandBurst = kCommandsPerSecond;

// Lent to the application while Initialize runs. Besides registering each scheme with Qt it
// collects the accepted names, which become custom_schemes_ and later serve IsCustomScheme and the
// profiles.
class SchemeRegistrar : public CefSchemeRegistrar {
public:
    bool AddCustomScheme(const CefString& scheme_name, bool is_standard, bool is_local,
                         bool is_display_isolated) override {
        (void)is_standard, (void)is_display_isolated;
        const std::string name = scheme_name.ToString();
        if (name.empty()) return false;
        // Path syntax keeps a custom URL exactly as the page wrote it; the
        // scheme counts as secure so that https pages may use it.
        QWebEngineUrlScheme scheme(QByteArray::fromStdString(name));
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::Flags flags = QWebEngineUrlScheme::SecureScheme;
        if (is_local) flags |= QWebEngineUrlScheme::LocalScheme;
        scheme.setFlags(flags);
        QWebEngineUrlScheme::registerScheme(scheme);
        names.push_back(name);
        return true;
    }

    std::vector<std::string> names;
    IMPLEMENT_REFCOUNTING(SchemeRegistrar);
};

// Passes on a request no scheme handler serves.
class CancelledRequestCallback : public CefSchemeHandlerCallback {
public:
    void HeadersAvailable() override {}
    void BytesAvailable() override {}
    void Cancel() override {}
    IMPLEMENT_REFCOUNTING(CancelledRequestCallback);
};

// Chromium takes the proxy and script flags from this variable when the
// engine comes up; a flag the environment already gives wins.
void AddEngineFlag(const QByteArray& name, const QByteArray& flag) {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains(name)) return;
    // The variable is one list separated by blanks, so a new flag is appended behind what is there
    // already.
    if (!flags.isEmpty()) flags += ' ';
    flags += flag;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

void ApplyProxy(const CefRefPtr<CefApp>& application) {
    CefRefPtr<CefProxyHandler> handler = application ? application->GetProxyHandler() : nullptr;
    CefProxyInfo proxy;
    if (handler) handler->GetProxyForUrl("http://", proxy);
    const QByteArray list = QByteArray::fromStdString(proxy.proxyList.ToString());
    // Any proxy flag in the environment settles the matter, "--no-proxy-server" included, since it
    // contains "proxy-" too.
    if (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("proxy-")) return;
    if (proxy.proxyType == PROXY_TYPE_NAMED && !list.isEmpty()) {
        AddEngineFlag("--proxy-server", "--proxy-server=" + list);
    } else if (proxy.proxyType == PROXY_TYPE_PAC_STRING && !list.isEmpty()) {
        // Base64 turns the script into text without blanks or quotes, so it stays a single flag in
        // the blank-separated list.
        AddEngineFlag(
            "--proxy-pac-url",
            "--proxy-pac-url=data:application/x-ns-proxy-autoconfig;base64," + list.toBase64());
    } else {
        AddEngineFlag("--no-proxy-server", "--no-proxy-server");
    }
}

// Notes when a person last used the keyboard or the mouse anywhere in the program.
class InputWatch : public QObject {
public:
    InputWatch(QObject* parent, QElapsedTimer* last_input) : QObject(parent), last_(last_input) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseMove:
            case QEvent::Wheel:
                // Restarting the timer makes elapsed() the time since the last input. Until the
                // first input the timer is invalid, which TrimWhenIdle takes as idle.
                last_->start();
                break;
            default:
                break;
        }
        // The base class answers false, so the event still reaches its target; the filter only
        // looks on.
        return QObject::eventFilter(watched, event);
    }

private:
    QElapsedTimer* const last_;
};

}  // namespace

// --- engine context ----------------------------------------------------------

EngineContext& EngineContext::Get() {
    static EngineContext* context = new EngineContext();  // lives until the process ends
    return *context;
}

// Returns false while the engine is running and can be called again after Shutdown. The schemes
// and flags come first because the engine reads them when it comes up.
bool EngineContext::Initialize(const CefSettings& settings, CefRefPtr<CefApp> application) {
    if (initialized_.load()) return false;
    settings_ = settings;
    application_ = application;

    // Both must happen before the QApplication exists to take effect.
    if (!QCoreApplication::instance()) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }
    CefRefPtr<SchemeRegistrar> registrar(new SchemeRegistrar());
    if (application_) application_->OnRegisterCustomSchemes(registrar);
    custom_schemes_ = registrar->names;

    ApplyProxy(application_);
    const QByteArray js_flags = QByteArray::fromStdString(settings.javascript_flags.ToString());
    if (!js_flags.isEmpty()) AddEngineFlag("--js-flags", "--js-flags=" + js_flags);

    {
        std::lock_guard lock(manager_mutex_);
        cookie_manager_ = CreateCookieManager();
    }
    events_.Start();
    questions_.Start();
    commands_.Start();
    // Set once the workers run, because PostGui and RegisterSchemeHandlerFactory refuse work until
    // then.
    initialized_ = true;
    bool add_pre_routine = false;
    {
        std::lock_guard lock(gui_mutex_);
        // Decided under the lock but acted on after it is released: with an application already
        // present Qt calls OnApplicationStarted on the spot, and that locks gui_mutex_ itself. The
        // flag keeps a second Initialize from adding the routine twice.
        add_pre_routine = !pre_routine_added_;
        pre_routine_added_ = true;
    }
    // Runs when the QApplication is made, or at once when it exists already.
    if (add_pre_routine) qAddPreRoutine(&EngineContext::OnApplicationStarted);
    return true;
}

void EngineContext::OnApplicationStarted() {
    EngineContext& context = Get();
    std::lock_guard lock(context.gui_mutex_);
    context.FlushPendingGui();
}

// The caller holds gui_mutex_. The tasks are only queued to the application here, so none of them
// runs under that lock.
void EngineContext::FlushPendingGui() {
    if (!QCoreApplication::instance()) return;
    std::vector<std::function<void()>> pending;
    pending.swap(pending_gui_);
    for (auto& task : pending) PostToApplication(std::move(task));
}

void EngineContext::PostToApplication(std::function<void()> task) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [task = std::move(task)] {
            // Asked again when the task runs, since Shutdown may have come between posting and
            // running; such a task is discarded.
            if (Get().IsInitialized()) task();
        },
        Qt::QueuedConnection);
}

void EngineContext::PostGui(std::function<void()> task) {
    if (!initialized_.load()) return;
    std::lock_guard lock(gui_mutex_);
    if (!QCoreApplication::instance()) {
        pending_gui_.push_back(std::move(task));
        return;
    }
    // Sends the tasks that waited for the application first, so that this one does not overtake
    // them.
    FlushPendingGui();
    PostToApplication(std::move(task));
}

void EngineContext::PostEvent(std::function<void()> task) { events_.Post(std::move(task)); }

void EngineContext::RunCommand(std::function<void()> task) { commands_.Post(std::move(task)); }

bool EngineContext::IsGuiThread() const {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs the question on the question worker and blocks the caller for its answer. The refusal is
// returned when the worker takes no more work or the bound passes. A question can still run after
// its caller has given up, so whatever it captures has to outlive the call.
bool EngineContext::Ask(std::function<bool()> question, bool refusal) {
    // On the question thread itself waiting would block the very thread that has to answer, so a
    // nested question is called directly.
    if (questions_.IsCurrent()) return question();
    // Shared with the task, so that a late answer still has a promise to write to after this call
    // has returned.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> future = answer->get_future();
    if (!questions_.Post(
            [answer, question = std::move(question)] { answer->set_value(question()); })) {
        return refusal;
    }
    if (future.wait_for(kQuestionBound) != std::future_status::ready) return refusal;
    return future.get();
}

void EngineContext::DoWork() {
    // Keyboard and mouse events stay queued for a later pass of the event loop. Off the GUI thread
    // the call does nothing.
    if (IsGuiThread()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

bool EngineContext::RegisterSchemeHandlerFactory(const std::string& scheme,
                                                 const std::string& domain,
                                                 CefRefPtr<CefSchemeHandlerFactory> factory) {
    if (!initialized_.load() || scheme.empty()) return false;
    std::lock_guard lock(factories_mutex_);
    // A null factory removes the registration for exactly this scheme and domain.
    if (factory) {
        factories_[{scheme, domain}] = factory;
    } else {
        factories_.erase({scheme, domain});
    }
    return true;
}

bool EngineContext::IsCustomScheme(const QString& scheme) const {
    const std::string name = scheme.toStdString();
    for (const std::string& custom : custom_schemes_) {
        if (custom == name) return true;
    }
    return false;
}

// An allowance that refills with time: a command costs 1, and kCommandsPerSecond are earned back
// each second up to the burst. After spending a whole burst at once, an origin at 0 that waits
// half a second may send half of kCommandsPerSecond again.
bool EngineContext::CommandWithinRate(const CefBrowser* browser, const std::string& origin) {
    // Each origin of a browser has an allowance of its own, so that a foreign frame's flood
    // takes nothing from its trusted page. Origins that went quiet are forgotten.
    constexpr std::size_t kMostOrigins = 64;
    const auto now = std::chrono::steady_clock::now();
    const auto refill = [now](CommandRate& rate) {
        const double seconds = std::chrono::duration<double>(now - rate.counted).count();
        rate.allowance = std::min(kCommandBurst, rate.allowance + seconds * kCommandsPerSecond);
        rate.counted = now;
        // Cleared only when the allowance is full again, so one long flood logs one warning
        // instead of one for each dropped command.
        if (rate.allowance >= kCommandBurst) rate.dropping = false;
    };
    const auto key = std::make_pair(browser, origin);
    auto found = command_rates_.find(key);
    if (found == command_rates_.end()) {
        // Sweeps only when the table is full. An entry with a full allowance equals a newly made
        // one, so erasing it loses nothing.
        for (auto it = command_rates_.begin();
             command_rates_.size() >= kMostOrigins && it != command_rates_.end();) {
            refill(it->second);
            it = it->second.allowance >= kCommandBurst ? command_rates_.erase(it) : std::next(it);
        }
        // All the remembered origins are still spending. Refusing the newcomer keeps the table
        // bounded, even when a page makes up origins without end.
        if (command_rates_.size() >= kMostOrigins) return false;
        found = command_rates_.emplace(key, CommandRate{kCommandBurst, now, false}).first;
    }
    CommandRate& rate = found->second;
    refill(rate);
    if (rate.allowance >= 1) {
        rate.allowance -= 1;
        return true;
    }
    if (!rate.dropping) {
        rate.dropping = true;
        qWarning("page commands dropped: %s sends more than %d a second",
                 origin.empty() ? "a page" : origin.c_str(), kCommandsPerSecond);
    }
    return false;
}

void EngineContext::SetPageTrust(const CefPageTrust& trust) {
    std::lock_guard lock(trust_mutex_);
    trust_ = trust;
}

bool EngineContext::IsOwnPage(const std::string& origin_or_url) const {
    std::lock_guard lock(trust_mutex_);
    // The program's function runs while trust_mutex_ is held, so it should not call back into the
    // page trust methods. Until a trust is set no page counts as the installation's own, and an
    // empty origin never does.
    return trust_.is_own && !origin_or_url.empty() && trust_.is_own(origin_or_url);
}

std::vector<std::string> EngineContext::OwnOrigins() const {
    std::lock_guard lock(trust_mutex_);
    return trust_.own_origins ? trust_.own_origins() : std::vector<std::string>();
}

// Keeps the command until DispatchPendingCommand or DropPendingCommand is called with the serial
// returned here; 0 tells the caller that the rate refused it.
std::uint64_t EngineContext::AddPendingCommand(CefRefPtr<CefBrowser> browser,
                                               CefRefPtr<CefRequest> request) {
    // The installation's own pages are not held to a person's rate: a list page may send a
    // command for each of its games at once. They wait in the pending bound instead.
    const std::string origin = request->GetInitiator().ToString();
    if (!IsOwnPage(origin) && !CommandWithinRate(browser.get(), origin)) return 0;
    // A request the scheme never saw (the page went away) is not kept for long. Under a flood
    // of frames the engine starts a request's job seconds after the request: the bound holds
    // far more than the rate lets through in that time.
    constexpr std::size_t kMostPending = 4096;
    if (pending_commands_.size() >= kMostPending) {
        // Warned once, then silent until a command is dispatched again. The new command is still
        // accepted; an older entry makes room for it.
        if (!pending_overflow_told_) {
            qWarning("page commands dropped: %zu on their way and none arrived",
                     pending_commands_.size());
            pending_overflow_told_ = true;
        }
        pending_commands_.erase(pending_commands_.begin());
    }
    const std::uint64_t serial = ++next_command_;
    pending_commands_[serial] = {std::move(browser), std::move(request)};
    return serial;
}

void EngineContext::ReturnMemoryAfterFlood() {
    // Several floods before the trim share one timer.
    if (trim_due_) return;
    trim_due_ = true;
    // Later, so that the page left is gone by then.
    QTimer::singleShot(kTrimDelay, QCoreApplication::instance(), [] { Get().TrimWhenIdle(); });
}

void EngineContext::TrimWhenIdle() {
    if (!initialized_.load()) return;
    // The allocator keeps what the flood's frames freed for itself, scattered between blocks
    // still in use; only a trim hands it back. On a large heap it holds the allocator for a
    // moment the GUI thread may wait on, so it waits for a person's pause.
    if (last_input_.isValid() && last_input_.elapsed() < kTrimQuiet.count()) {
        QTimer::singleShot(std::chrono::seconds(1), QCoreApplication::instance(),
                           [] { Get().TrimWhenIdle(); });
        return;
    }
    trim_due_ = false;
    // Done on the command worker, so the GUI thread does not carry out the trim itself.
    RunCommand([] { malloc_trim(0); });
}

void EngineContext::DropPendingCommand(std::uint64_t serial) { pending_commands_.erase(serial); }

// Runs a stored command at most once: the entry is erased before anything else happens, and an
// unknown serial, such as one dropped earlier, is ignored.
void EngineContext::DispatchPendingCommand(std::uint64_t serial) {
    const auto pending = pending_commands_.find(serial);
    if (pending == pending_commands_.end()) return;
    CefRefPtr<CefBrowser> browser = pending->second.browser;
    CefRefPtr<CefRequest> request = pending->second.request;
    pending_commands_.erase(pending);
    pending_overflow_told_ = false;
    const std::string url_text = request->GetURL().ToString();
    const std::size_t colon = url_text.find(':');
    const std::string scheme =
        colon == std::string::npos ? std::string() : url_text.substr(0, colon);
    std::string domain;
    const std::size_t start = scheme.size() + 3;
    if (url_text.compare(scheme.size(), 3, "://") == 0 && start <= url_text.size()) {
        domain = url_text.substr(start, url_text.find('/', start) - start);
    }
    CefRefPtr<CefSchemeHandlerFactory> factory;
    {
        std::lock_guard lock(factories_mutex_);
        auto found = factories_.find({scheme, domain});
        // A factory for the exact domain comes first; the one registered with an empty domain
        // serves the rest.
        if (found == factories_.end()) found = factories_.find({scheme, std::string()});
        if (found == factories_.end()) return;
        factory = found->second;
    }
    // Posted after the factories lock is released, so a handler may itself register factories. The
    // captured references keep factory, browser and request alive until the command is done.
    RunCommand([factory, browser, scheme, request] {
        CefRefPtr<CefSchemeHandler> handler = factory->Create(browser, scheme, request);
        if (!handler) return;
        if (handler->ProcessRequest(request, new CancelledRequestCallback())) handler->Cancel();
    });
}

CefRefPtr<CefCookieManager> EngineContext::cookie_manager() const {
    std::lock_guard lock(manager_mutex_);
    return cookie_manager_;
}

ProfileStore& EngineContext::profiles() {
    // Made on first use from the settings given to Initialize. No lock guards this, so callers
    // must stay on one thread.
    if (!profiles_) profiles_ = std::make_unique<ProfileStore>(settings_, custom_schemes_);
    return *profiles_;
}

void EngineContext::AddBrowser(CefRefPtr<BrowserHost> browser) {
    browsers_.push_back(browser);
    WatchFocus();
}

void EngineContext::RemoveBrowser(BrowserHost* browser) {
    // The key holds a bare pointer. Left behind, the entry would pass its used-up allowance to a
    // later browser made at the same address.
    std::erase_if(command_rates_, [browser](const auto& entry) {
        return entry.first.first == static_cast<const CefBrowser*>(browser);
    });
    for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
        if (it->get() == browser) {
            browsers_.erase(it);
            return;
        }
    }
}

BrowserHost* EngineContext::FindBrowserByWindow(CefWindowHandle window) const {
    if (!window) return nullptr;
    for (const auto& browser : browsers_) {
        if (browser->GetWindowHandle() == window) return browser.get();
    }
    return nullptr;
}

// Returns a copy that holds references, so a loop over it stays valid when a callback adds or
// removes a browser.
std::vector<CefRefPtr<BrowserHost>> EngineContext::Browsers() const { return browsers_; }

// The page goes when the event loop gets to it; it is also remembered so that ShutdownGui can
// delete one the loop has not reached.
void EngineContext::RetirePage(QWebEnginePage* page) {
    if (!page) return;
    page->deleteLater();
    retired_pages_.emplace_back(page);
}

void EngineContext::WatchFocus() {
    if (watching_focus_) return;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    watching_focus_ = true;
    // A filter on the application object sees the events of its widgets in one place. The
    // application owns it as its parent.
    app->installEventFilter(new InputWatch(app, &last_input_));
    QObject::connect(app, &QApplication::focusChanged, app, [](QWidget* old, QWidget* now) {
        for (const auto& browser : Get().Browsers()) {
            QWidget* view = browser->view();
            if (!view || !now) continue;
            const bool inside_now = now == view || view->isAncestorOf(now);
            const bool inside_old = old && (old == view || view->isAncestorOf(old));
            // Reports only focus that enters the view from outside; a move between two widgets
            // inside it is no new focus.
            if (inside_now && !inside_old) browser->OnFocusIn();
        }
    });
}

// The order matters: browsers go first, then leftover pages, then the profiles, because a web
// engine page must be gone before the profile it uses.
void EngineContext::ShutdownGui() {
    for (const auto& browser : Browsers()) browser->DestroyWindowNow();
    browsers_.clear();
    for (auto& page : retired_pages_) delete page.data();
    retired_pages_.clear();
    if (profiles_) profiles_->DestroyAll();
    profiles_.reset();
}

void EngineContext::Shutdown() {
    // The exchange lets one caller alone do the teardown, and from here on PostGui refuses new
    // tasks and those already queued skip themselves.
    if (!initialized_.exchange(false)) return;
    {
        std::lock_guard lock(gui_mutex_);
        pending_gui_.clear();
    }
    if (QCoreApplication::instance()) {
        if (IsGuiThread()) {
            ShutdownGui();
        } else {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            // Posted directly because PostToApplication would skip the task now that initialized_
            // is false. The shared promise stays valid if the GUI thread finishes only after the
            // bound has passed.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, done] {
                    ShutdownGui();
                    done->set_value();
                },
                Qt::QueuedConnection);
            finished.wait_for(kShutdownBound);
        }
    }
    // The workers stop after the GUI teardown, so closing browsers can still post to them.
    // Commands get a bounded wait, while the other two workers are joined.
    commands_.Stop(kCommandStopBound);
    questions_.StopAndJoin();
    events_.StopAndJoin();
    {
        std::lock_guard lock(factories_mutex_);
        // A command still running past its bound holds its own reference to the factory.
        factories_.clear();
    }
    {
        std::lock_guard lock(manager_mutex_);
        cookie_manager_ = nullptr;
    }
    application_ = nullptr;
}

std::string OriginOf(const QUrl& url) {
    if (!url.isValid() || url.isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file")) return "file://";
    if (url.host().isEmpty()) return {};
    QString host = url.host();
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    QString origin = scheme + QLatin1String("://") + host;
    if (url.port() != -1) origin += QLatin1Char(':') + QString::number(url.port());
    return origin.toStdString();
}

}  // namespace cef_engine

// --- engine entry points ------------------------------------------------------

int cef_build_revision() { return kCefBuildRevision; }

bool CefInitialize(const CefSettings& settings, CefRefPtr<CefApp> application) {
    if (cef_build_revision() != kCefBuildRevision) return false;
    return cef_engine::EngineContext::Get().Initialize(settings, application);
}

void CefShutdown() { cef_engine::EngineContext::Get().Shutdown(); }

void CefDoMessageLoopWork() { cef_engine::EngineContext::Get().DoWork(); }

bool CefCurrentlyOn(CefThreadId thread) {
    const cef_engine::EngineContext& context = cef_engine::EngineContext::Get();
    // TID_UI stands for the event worker here, not for Qt's GUI thread; any other id is answered
    // for the command worker.
    return thread == TID_UI ? context.IsEventThread() : context.IsCommandThread();
}

bool CefRegisterSchemeHandlerFactory(const CefString& scheme_name, const CefString& domain_name,
                                     CefRefPtr<CefSchemeHandlerFactory> factory) {
    return cef_engine::EngineContext::Get().RegisterSchemeHandlerFactory(
        scheme_name.ToString(), domain_name.ToString(), factory);
}

void CefSetPageTrust(const CefPageTrust& trust) {
    cef_engine::EngineContext::Get().SetPageTrust(trust);
}
