// The service program qor: the start-up of every part of the service in its order, the
// message loop of its windows, and the shut-down that stops and joins every thread the
// service started before the objects those threads use go away.
#include <pthread.h>
#include <signal.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "core/single_instance.h"
#include "platform/crash/crash_rpt.h"
#include "platform/duilib/driver_hook.h"
#include "platform/duilib/duilib.h"
#include "platform/os/com.h"
#include "platform/os/dwm.h"
#include "platform/os/program_path.h"
#include "service/game_install.h"
#include "service/im_module.h"
#include "service/ping_thread.h"
#include "service/portal_api.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"
#include "service/torrent_service.h"
#include "service/ui/frame_window_wnd.h"
#include "service/ui/register_window_wnd.h"
#include "service/ui/remind_wnd.h"
#include "service/ui/service_processor.h"
#include "service/ui/service_tray.h"
#include "service/ui/upgrade_confirm_wnd.h"
#include "service/ui/window_service_ui.h"

using namespace DuiLib;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long shut-down waits for work it cannot cut short: a command handler or a login on
// its way, an installation's setup. What is still busy after that is left to the exit.
constexpr auto kReaderStopLimit = 5s;
constexpr unsigned kProcessorStopLimitMs = 5000;
constexpr int kExtractionStopLimitMs = 5000;
// How long the web requests still have once the service is asked to end (a signal, 退出): a
// stalled or silent server then holds nothing up, and the requests of the end itself (a
// game's play time) still go out where the network answers. What did not go out is kept
// for the next run.
constexpr auto kRequestEndLimit = 1s;
// How long the end waits for the ping thread's pass in hand; its requests end by the limit
// above.
constexpr auto kPingStopLimit = 3s;

// From now on, web requests end within kRequestEndLimit.
void EndRequestsSoon() { EndCurlTransfersBy(Clock::now() + kRequestEndLimit); }

// Progress lines for whoever watches the service (QOR_DEBUG_TRACE).
void Trace(const char* text) { DebugTrace("qor: %s\n", text); }

// Each command that reaches "service_queue" is traced by its id and length (never its
// payload, which may carry a password), then handled.
void HandleServiceFrame(const char* frame, uint32_t size) {
    static const bool tracing = [] {
        const char* value = std::getenv("QOR_DEBUG_TRACE");
        return value != nullptr && value[0] != '\0' && std::string(value) != "0";
    }();
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (tracing && UnpackCommandFrame(frame, size, &id, &payload, &length)) {
        DebugTrace("qor: service_queue %u %u\n", static_cast<unsigned>(id),
                   static_cast<unsigned>(length));
    }
    ServiceQueueCallback(frame, size);
}

std::string ProgramFolder() {
    std::string path = os::RunningProgramPath();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// --- SIGTERM and SIGINT post the quit to the message loop -----------------------------
//
// The signals are blocked in every thread (blocked before the first thread starts) and
// taken by one thread with sigwait, which may call into the framework, as a handler may
// not. SIGUSR2 (blocked too) wakes it at exit.
class QuitSignals {
public:
    QuitSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    ~QuitSignals() { Stop(); }

    void Start() {
        thread_ = std::thread([this] {
            for (;;) {
                int number = 0;
                if (sigwait(&set_, &number) != 0) continue;
                if (number == SIGUSR2) {
                    if (stop_) return;
                    continue;
                }
                Trace("quit signal");
                // Also start-up's own requests (the store's version) end soon.
                EndRequestsSoon();
                PostQuitMessage(0);
            }
        });
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }

private:
    sigset_t set_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Runs the GUI thread's events for a while: a thread being stopped may be waiting for a
// box or a window of the GUI thread.
void PumpEventsFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    do {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < end);
}

// Stops the reader of "service_queue" after the command in hand, the GUI thread answering
// meanwhile. A handler still busy after the limit keeps its reader to the end.
void StopServiceQueueReader() {
    std::atomic<bool> done{false};
    std::thread stopper([&done] {
        QueueManager::Instance().StopQueueListener(kServiceQueueName);
        done = true;
    });
    const auto end = Clock::now() + kReaderStopLimit;
    while (!done && Clock::now() < end) PumpEventsFor(10ms);
    if (done) {
        stopper.join();
        Trace("joined service_queue reader");
    } else {
        // The stopper waits for the handler without limit: it is left with it.
        stopper.detach();
        Trace("service_queue reader still busy; left");
    }
}

// Stops the service's command thread after the command in hand, the GUI thread answering
// meanwhile (a handler may be showing a box). One still busy after the limit is left.
void StopServiceCommandThread() {
    std::atomic<bool> done{false};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopped = StopServiceCommands(kReaderStopLimit);
        done = true;
    });
    while (!done) PumpEventsFor(10ms);
    stopper.join();
    Trace(stopped ? "joined service commands" : "service command still busy; left");
}

// Stops the command processor after the command in hand (a login may be on its way).
bool StopProcessor() {
    const auto end = Clock::now() + std::chrono::milliseconds(kProcessorStopLimitMs);
    bool stopped = false;
    while (!(stopped = ServiceProcessor().StopWithin(20)) && Clock::now() < end) {
        GetServiceUi().CloseAllWindows();
        PumpEventsFor(20ms);
    }
    Trace(stopped ? "joined processor" : "processor still busy; left");
    return stopped;
}

// The service's threads, stopped and joined before the database closes (StopService calls
// this). Without it they ended only with the process, some of them in the middle of a
// database write.
void StopServiceThreads() {
    Trace(StopPingThread(kPingStopLimit) ? "joined ping" : "ping still busy; left");
    StopServiceQueueReader();
    StopServiceCommandThread();
    StopProcessor();
    Trace(JoinExtractionJobs(kExtractionStopLimitMs) ? "joined extraction jobs"
                                                     : "extraction job still busy; left");
    GetTorrentHooks().StopTorrentService();
    Trace("joined torrent monitor");
}

// What an early end stops: the threads StartService started. The design lets the process
// exit take them; here a thread still running at exit would run on into destroyed objects.
int EndEarly(int result, QuitSignals& quit_signals) {
    ServiceContext::Instance().quit = true;
    EndRequestsSoon();
    StopPingThread(kPingStopLimit);
    QueueManager::Instance().StopAll();
    StopServiceCommands(kReaderStopLimit);
    quit_signals.Stop();
    return result;
}

// Ends what start-up made before a late failure: the windows' engine, the messaging
// module and crash reporting, then the threads.
int EndAfterEngine(int result, QuitSignals& quit_signals) {
    ShutdownCef();
    ImModule::Instance().Shutdown();
    crUninstall();
    return EndEarly(result, quit_signals);
}

// Mesa's software renderer (what a machine without a GPU driver draws with) starts a thread
// per core, twice, as the window system and the browser engine set up their drawing; they
// sit idle in a program whose few small windows are seldom shown. While the application and
// the engine are made, it is told to draw on the calling thread instead. Only for those
// moments: the client the service starts keeps the default. A value the user set is kept.
class OneRenderThread {
public:
    OneRenderThread() : set_(std::getenv(kName) == nullptr) {
        if (set_) setenv(kName, "0", 1);
    }
    ~OneRenderThread() {
        if (set_) unsetenv(kName);
    }
    OneRenderThread(const OneRenderThread&) = delete;
    OneRenderThread& operator=(const OneRenderThread&) = delete;

private:
    static constexpr char kName[] = "LP_NUM_THREADS";
    const bool set_;
};

}  // namespace

int main(int argc, char* argv[]) {
    QuitSignals quit_signals;
    CurlGlobalInit();
    const std::string folder = ProgramFolder();

    // 1. The window framework (it also makes the application object, so the quit below
    // has a loop to reach).
    {
        OneRenderThread one;
        CPaintManagerUI::SetInstance(nullptr);
    }
    quit_signals.Start();
    // Boxes and the login window's functions through the real windows from here on.
    static WindowServiceUi window_ui;
    SetServiceUi(&window_ui);

    // 2.
    ServiceStartHooks hooks;
    hooks.on_service_frame = HandleServiceFrame;
    hooks.start_ping = [] {
        StartPingThread();
        return ServiceContext::Instance().ping_thread_id.load();
    };
    const std::uint32_t started = StartService(folder, argc, argv, hooks);

    // 3. The messaging module with its popup; a missing library is told by the module.
    RemindUi remind_ui([](const std::string& page) { StartClientProcess(page); });
    ImModule::Instance().SetUi(&remind_ui);
    ImModule::Instance().Load();

    // 4.
    CPaintManagerUI::SetResourcePath((folder + "skin").c_str());
    CPaintManagerUI::SetResourceZip("service.ui");

    // 5. Crash reports go to the user files folder. A second instance only hands over to the
    // first below; settings that name no installation yet (the first instance writes them)
    // give it no folder, which is no reason to stop it with a box.
    static std::string report_folder = GetUserFilesDir();
    static std::string support_email = GetSettingValue("support_email");
    CrInstallInfo crash_info;
    crash_info.cb = kCrInstallInfoSize;
    crash_info.application_name = "Brightvale";
    crash_info.application_version = "1.0.0.1";
    crash_info.email_to = support_email.c_str();
    crash_info.email_subject = "Brightvale CrashReport";
    crash_info.flags = 0x4000;
    crash_info.error_report_save_dir = report_folder.c_str();
    if (crInstall(&crash_info) != 0 && started != kStartSecondInstance) {
        char error[256] = {};
        crGetLastErrorMsg(error, sizeof error);
        ShowServiceMessage(error, "crInstall error", MessageBoxIcon::kNone);
        ImModule::Instance().Shutdown();
        return EndEarly(0, quit_signals);
    }
    crAddScreenshot2(9, 95);

    // 6. A second instance: the running one opens or raises the client.
    if (started == kStartSecondInstance) {
        static const char kOpen[] = "open";
        SendCommand(CodeOpen, kOpen, sizeof kOpen, kServiceQueueName);
        ImModule::Instance().Shutdown();
        crUninstall();
        return EndEarly(-1, quit_signals);
    }
    // 7.
    if (started != kStartFirstInstance) {
        ShowServiceMessage(GetErrorText(), "ERROR", MessageBoxIcon::kExclamation);
        ImModule::Instance().Shutdown();
        crUninstall();
        return EndEarly(-1, quit_signals);
    }

    // 8. The engine, with the installation's folders and web hosts wired in first.
    SetBrowserFolderHooks(&GetCacheDir, &GetCacheSubDir);
    SetTrustedWebHosts(InstallationWebHosts());
    {
        OneRenderThread one;
        InitializeCef();
    }

    // 9. The client:// scheme and the registration page's seven commands.
    if (!RegisterClientScheme() || !RegisterRegistrationPageCommands()) {
        ShowServiceMessage("启动失败", "ERROR", MessageBoxIcon::kExclamation);
        return EndAfterEngine(-1, quit_signals);
    }

    // 10.
    const int torrent = GetTorrentHooks().StartTorrentService();
    if (ServiceContext::Instance().first_run) ReportInstall();
    if (torrent != kTorrentOk) return EndAfterEngine(-1, quit_signals);

    // 11.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        GetTorrentHooks().StopTorrentService();
        return EndAfterEngine(0, quit_signals);
    }

    // 12.
    ServiceProcessor().Start();

    // 13.
    std::string store_version = kServiceVersionText;
    const bool newer = CheckStoreVersion(StoreVersionUrl(), store_version);

    // What a failure past this point leaves running: the processor and the torrent session.
    auto end_without_loop = [&quit_signals] {
        ServiceProcessor().StopWithin(kProcessorStopLimitMs);
        GetTorrentHooks().StopTorrentService();
        CoUninitialize();
        return EndAfterEngine(0, quit_signals);
    };
    if (newer) {
        // 14. Only the upgrade window; its end ends the loop.
        CUpgradeConfirmWnd* upgrade = ShowUpgradeWindow(store_version);
        if (upgrade == nullptr) return end_without_loop();
        Trace("upgrade window");
        TellDriver(DriverMoment::kUpgradeWindowShown, upgrade);
    } else {
        // 15. The login window, hidden; it logs in at once when automatic login applies.
        CFrameWindowWnd* login = CreateLoginWindow();
        if (login == nullptr) return end_without_loop();
        // 16.
        if (ServiceContext::Instance().settings().auto_login == 0 &&
            !ServiceContext::Instance().silent) {
            StartClientProcess(std::nullopt);
        }
        // 17. Desktop composition, where the window system offers it (here it does not).
        if (const os::DwmApi* dwm = os::LoadDwmApi();
            dwm != nullptr && dwm->DwmIsCompositionEnabled != nullptr) {
            int enabled = 0;
            if (dwm->DwmIsCompositionEnabled(&enabled) >= 0 && enabled != 0) {
                const int policy = 2;
                const int margins[4] = {1, 0, 0, 0};
                if (dwm->DwmSetWindowAttribute != nullptr &&
                    dwm->DwmSetWindowAttribute(login->GetHWND(), 2, &policy, sizeof policy) >= 0 &&
                    dwm->DwmExtendFrameIntoClientArea != nullptr) {
                    dwm->DwmExtendFrameIntoClientArea(login->GetHWND(), margins);
                }
            }
        }
        // 18.
        if (!CreateServiceTray(login)) {
            ReleaseLoginWindow();
            return end_without_loop();
        }
        Trace("tray ready");
    }

    // 19.
    // A quit signalled before this point ends the loop at once.
    CPaintManagerUI::MessageLoop();
    Trace("message loop ended");
    EndRequestsSoon();

    // Shut-down.
    // 1.
    ImModule::Instance().Shutdown();
    // 2. The windows go first, with the browsers they hold; then the engine.
    ServiceTray().RemoveIcon();
    ReleaseLoginWindow();
    ShutdownCef();
    // 3. The threads are stopped and joined inside, before the database closes.
    SetServiceThreadsStop(&StopServiceThreads);
    StopService();
    Trace("database closed");
    // 4. and 5. (already done inside StopService; both are idempotent).
    ServiceProcessor().Stop();
    GetTorrentHooks().StopTorrentService();
    // 6.
    crUninstall();
    // 7.
    CoUninitialize();
    quit_signals.Stop();
    // No queue reader may outlive main.
    QueueManager::Instance().StopAll();
    CurlGlobalCleanup();
    Trace("shut down");
    return 0;
}
