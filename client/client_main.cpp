#include "client/client_main.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "browser/cef_web_browser.h"
#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "client/client_frame.h"
#include "client/client_state.h"
#include "client/download_window.h"
#include "client/navigation_windows.h"
#include "client/page_commands.h"
#include "client/service_messages.h"
#include "core/command_catalogue.h"
#include "core/command_dispatch.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "core/single_instance.h"
#include "core/xqueue.h"
#include "platform/crash/crash_rpt.h"
#include "platform/duilib/driver_hook.h"
#include "platform/duilib/duilib.h"
#include "platform/os/com.h"
#include "platform/os/named_lock.h"
#include "platform/os/process.h"
#include "platform/os/program_path.h"

using namespace DuiLib;

namespace {

bool IsAnotherClientRunning() {
    return IsMutexPresent(kClientMutexName, 0) || CreateSingleInstanceMutex(kClientMutexName, 0);
}

bool IsServiceRunning() { return IsMutexPresent(kServiceMutexName, 0); }

// --- the service watchdog, which also carries SIGTERM and SIGINT to the message loop ---
volatile std::sig_atomic_t quitSignalled = 0;

// Kept on the heap and never destroyed: the engine may call exit() from any thread, and a
// joinable std::thread reaching its static destructor would abort the process. An exit
// handler stops and joins the thread instead, before the objects it reads are destroyed.
struct Watchdog {
    std::mutex mutex;
    bool stop = false;
    std::thread thread;
    // Written by a quit signal and by the stop, so the sleeping watchdog wakes at once
    // instead of looking every fraction of a second.
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    void Wake() const {
        const std::uint64_t one = 1;
        if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
    }
    // Sleeps up to ms, less when woken or when other (a descriptor, or -1) becomes readable;
    // true in that last case.
    bool Sleep(int ms, int other = -1) const {
        if (wakeFd < 0 && other < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return false;
        }
        pollfd wait[2] = {{wakeFd, POLLIN, 0}, {other, POLLIN, 0}};
        if (poll(wait, 2, ms) <= 0) return false;
        if (wait[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!read(wakeFd, &count, sizeof count);
        }
        return (wait[1].revents & POLLIN) != 0;
    }
    bool Stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }
};
Watchdog& TheWatchdog() {
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
}

// The watchdog's wake-up for the signal handler, which must not make the watchdog itself.
std::atomic<int> quitWakeFd{-1};

void OnQuitSignal(int) {
    quitSignalled = 1;
    const std::uint64_t one = 1;
    const int fd = quitWakeFd.load();
    if (fd >= 0) (void)!write(fd, &one, sizeof one);  // safe in a signal handler
}

// Without word of the service's name the watchdog looks at it once a second; with it, once
// a minute (against a word that never came), and every 20 ms for a second after a word, since
// the word comes a moment before the name is free.
constexpr int kServiceLookMs = 1000;
constexpr int kServiceGuardMs = 60000;
constexpr int kServiceRecheckMs = 20;
constexpr auto kServiceRecheckFor = std::chrono::seconds(1);

void ServiceWatchdogProc() {
    Watchdog& watchdog = TheWatchdog();
    // Made before the first look, so that no end of the service after it goes untold.
    os::NamedLockWatch serviceName(MakeUniqueObjectName(kServiceMutexName));
    auto recheckUntil = std::chrono::steady_clock::time_point();
    while (!watchdog.Stopping()) {
        if (ClientContext::Instance().quitting.load()) return;
        if (quitSignalled || !IsServiceRunning()) {
            // Before the frame exists there is no loop to end yet; try again shortly.
            HWND frame = MainWindowHandle.load();
            if (frame != nullptr && DuiLib::PostMessage(frame, WM_DESTROY, 0, 0)) return;
            watchdog.Sleep(100);
            continue;
        }
        // A quit signal wakes the watchdog at once; so does word of the service's name.
        int ms = kServiceLookMs;
        if (serviceName.valid()) {
            ms = std::chrono::steady_clock::now() < recheckUntil ? kServiceRecheckMs
                                                                 : kServiceGuardMs;
        }
        watchdog.Sleep(ms, serviceName.fd());
        if (serviceName.Drain()) {
            recheckUntil = std::chrono::steady_clock::now() + kServiceRecheckFor;
        }
    }
}

void ErrorBox(const std::string& text) {
    DuiLib::MessageBox(nullptr, text.c_str(), "ERROR", MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

void StartServiceWatchdog() {
    Watchdog& watchdog = TheWatchdog();
    // Registered once, after the client's context exists, so that at exit it runs before
    // the context's destructor.
    static const bool stopAtExit = [] {
        ClientContext::Instance();
        quitWakeFd = TheWatchdog().wakeFd;
        return std::atexit(StopServiceWatchdog) == 0;
    }();
    (void)stopAtExit;
    std::lock_guard lock(watchdog.mutex);
    if (watchdog.thread.joinable()) return;
    watchdog.stop = false;
    watchdog.thread = std::thread(ServiceWatchdogProc);
}

void StopServiceWatchdog() {
    Watchdog& watchdog = TheWatchdog();
    std::thread thread;
    {
        std::lock_guard lock(watchdog.mutex);
        watchdog.stop = true;
        thread = std::move(watchdog.thread);
    }
    watchdog.Wake();
    if (!thread.joinable()) return;
    // exit() called by the watchdog itself cannot wait for its own end.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool StopClientThreads(CClientFrameWnd* frame, unsigned processorLimitMs) {
    ClientContext::Instance().quitting = 1;
    if (frame) frame->setClosing();
    StopServiceWatchdog();
    // Modal windows on other threads end first, so nothing below waits for one of them.
    if (frame) frame->CloseChildWindows();
    const auto pump = [](unsigned ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // The reader of "browser_queue": stopped while the GUI thread still answers the windows
    // a handler may be waiting for.
    std::thread reader([] { QueueManager::Instance().StopQueueListener(kBrowserQueueName); });
    while (QueueManager::Instance().IsListening(kBrowserQueueName)) pump(10);
    reader.join();
    ClearClientPageCommands();
    // A kept page command that still runs ends before the frame goes.
    const auto keptEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(processorLimitMs);
    while (KeptPageCommandRunning() && std::chrono::steady_clock::now() < keptEnd) {
        if (frame) frame->CloseChildWindows();
        pump(10);
    }
    GetWebBrowser()->Close();
    CloseDownloaderBrowser(frame);
    bool stopped = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(processorLimitMs);
    while (!(stopped = ClientProcessor().StopWithin(20)) &&
           std::chrono::steady_clock::now() < end) {
        if (frame) frame->CloseChildWindows();
        pump(20);
    }
    return stopped && !KeptPageCommandRunning();
}

int RunClient(const std::string& commandLine) {
    // The session id is taken out of the environment before anything starts a child: the
    // service, the engine's helpers, xdg-open and the web browser it opens would inherit it.
    const char* environmentSession = std::getenv(os::kSessionIdEnvName);
    const std::optional<std::string> session =
        environmentSession ? std::optional<std::string>(environmentSession) : std::nullopt;
    unsetenv(os::kSessionIdEnvName);
    // 1. A client runs already: the service brings it forward.
    if (IsAnotherClientRunning()) {
        SendCommand(CodeOpen, "open", 5, kServiceQueueName);
        return -1;
    }
    // 2.
    CPaintManagerUI::SetInstance(nullptr);
    // 3. Without the service, start it; it starts a client of its own.
    if (!IsServiceRunning()) {
        const std::string service = GetServicePath();
        os::Process process;
        if (!service.empty()) process = os::StartProcess({service});
        if (!process.valid()) {
            ErrorBox(service + " Failed");
        } else {
            process.Detach();
        }
        return -1;
    }
    // 4. Crash reports go to the user files folder.
    static std::string reportDir = GetUserFilesDir();
    static std::string supportEmail = GetSettingValue("support_email");
    CrInstallInfo info;
    info.cb = kCrInstallInfoSize;
    info.application_name = "Brightvale";
    info.application_version = "1.0.0.1";
    info.email_to = supportEmail.c_str();
    info.email_subject = "Brightvale CrashReport";
    info.flags = 0x4000;
    info.error_report_save_dir = reportDir.c_str();
    if (!reportDir.empty() && crInstall(&info) != 0) {
        char error[256] = {};
        crGetLastErrorMsg(error, sizeof(error));
        DuiLib::MessageBox(nullptr, error, "crInstall error", MB_OK);
        return 0;
    }
    crAddScreenshot2(9, 95);
    CurlGlobalInit();
    // 5.
    std::signal(SIGTERM, OnQuitSignal);
    std::signal(SIGINT, OnQuitSignal);
    StartServiceWatchdog();
    // 8., begun here: the queue's memory is reserved (a fair while for its size) on a thread of
    // its own while the engine starts below; neither needs the other. The result is looked at
    // in its own step.
    std::future<bool> queueStarted = std::async(std::launch::async, [] {
        // Queues of programs that died would keep their memory.
        CXQueue::ReclaimDeadQueues();
        return StartQueueListener(kBrowserQueueName, ClientQueueCallback);
    });
    // 6. and 7.
    // The local "coming soon" page drives the client like the own web hosts; it is trusted
    // by the very text the info channels open.
    SetTrustedLocalPage(ComingSoonPageUrl());
    InitializeCef();
    // The engine itself starts with the first cookie store it opens, which takes longer than
    // anything else here: the store of the first page opens now, so that the engine's helper
    // processes come up while the frame and the splash are made.
    const ClientCommandLine line =
        ParseClientCommandLine(commandLine, session ? session->c_str() : nullptr);
    GetWebBrowser()->OpenStore(line.userName.c_str());
    GetWebBrowser()->RegisterCookieCallback(kSidCookie, OnSidCookie);
    GetWebBrowser()->RegisterCookieCallback(kCartCookie, OnCartCookie);
    // 14., moved before the first page: a command that page sends at once finds its handler
    // (which keeps it until the frame and the settings are there).
    if (RegisterClientScheme()) RegisterClientPageCommands();
    // The first page starts loading at once, in a browser that waits hidden for the frame:
    // the frame and the splash are made while it loads, and the frame's own request for its
    // browser (CreateCEFCommand below) takes this one in.
    StartStorePageAhead(line);
    auto endEarly = [](int result) {
        StopServiceWatchdog();
        QueueManager::Instance().StopAll();
        ShutdownCef();
        crUninstall();
        return result;
    };
    // 8.
    if (!queueStarted.get()) {
        DuiLib::MessageBox(nullptr, "启动失败", "ERROR", MB_OK | MB_ICONEXCLAMATION);
        return endEarly(-1);
    }
    // 9.
    const std::string folder =
        std::filesystem::path(os::RunningProgramPath()).parent_path().string();
    CPaintManagerUI::SetResourcePath((folder + "/skin").c_str());
    CPaintManagerUI::SetResourceZip("client.ui");
    // 10. and 11.
    if (FAILED(CoInitialize(nullptr))) return endEarly(0);
    ClientProcessor().Start();
    // 12.
    auto* frame = new CClientFrameWnd(commandLine, session ? session->c_str() : nullptr);
    MainFrame = frame;
    if (!frame->Create(nullptr, "Brightvale", 0x10CF0000, 0x300, 0, 0, 800, 572)) {
        MainFrame = nullptr;
        ClientProcessor().StopWithin(1000);
        return endEarly(0);
    }
    frame->SetIcon(102);
    frame->CenterWindow();
    frame->ShowWindow(true, true);
    SetForegroundWindow(frame->GetHWND());
    MainWindowHandle = frame->GetHWND();
    TellDriver(DriverMoment::kClientFrameShown, frame);
    PageCommandsFrameReady();
    // 13. No desktop composition here. 14. is done above.
    // 15. and 16.
    ClientProcessor().Post(new CreateCEFCommand(frame));
    frame->ShowLoading();
    // 17.
    if (!ClientContext::Instance().quitting.load()) CPaintManagerUI::MessageLoop();
    // 18.
    MainFrame = nullptr;
    const bool stopped = StopClientThreads(frame, 3000);
    const HWND hwnd = frame->GetHWND();
    if (hwnd != nullptr && IsWindow(hwnd)) DestroyWindow(hwnd);
    // A processor still inside a command keeps the frame it uses.
    if (stopped) delete frame;
    ShutdownCef();
    QueueManager::Instance().StopAll();
    CurlGlobalCleanup();
    crUninstall();
    CoUninitialize();
    return 0;
}
