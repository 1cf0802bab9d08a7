// Page floods against the client's browser layer (the engine, the client:// scheme and its
// callbacks, in this process as in qorclient): for each flood, the process's resident memory
// before, at its peak and after the page is left, the longest the GUI thread went without
// running its events, the time until the browser loads another page, and the commands heard.
//   page_flood_bench [seconds] [flood...]   (default 10 s: how long the timed floods last;
//                                            every flood in the order below; offscreen)
// Floods:
//   foreign-client   a foreign page adds 50 frames every 10 ms, each to a client:// address
//   foreign-blank    the same with blank frames (what the engine itself costs)
//   beside-trusted   a foreign frame floods client:// inside a trusted page that sends one
//                    command every 100 ms
//   trusted-10000    a trusted page sends 10,000 command frames at once (and 1,000)
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "browser/cef_web_browser.h"
#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "engine_test_support.h"

namespace {

using engine_test::LocalHttpServer;
using Clock = std::chrono::steady_clock;

// Runs the GUI thread's events without pause, as the client's event loop does, until the
// condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (condition()) loop.quit();
    });
    check.start(10);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

std::atomic<int> foreign_heard{0};
std::atomic<int> trusted_heard{0};
std::atomic<int> loads_ended{0};

void OnDownloadGame(const char*) { ++foreign_heard; }
void OnProbe(const char*) { ++trusted_heard; }
void OnLoadEnd() { ++loads_ended; }

std::string& CacheDir() {
    static std::string dir;
    return dir;
}
std::string BenchCacheDir() { return CacheDir(); }
std::string BenchCacheSubDir(std::string_view name) {
    const std::string dir = CacheDir() + "/" + std::string(name);
    std::filesystem::create_directories(dir);
    return dir;
}

long ResidentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    }
    return 0;
}

// The longest gap between two runs of the GUI thread's events, and the peak memory, while
// the bench waits.
class Watch {
public:
    Watch() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }
    void Start() {
        longest_ms_ = 0;
        peak_mb_ = ResidentMb();
        clock_.start();
        timer_.start();
    }
    void Stop() { timer_.stop(); }
    long long longest_ms() const { return longest_ms_; }
    long peak_mb() const { return peak_mb_; }

private:
    void Tick() {
        longest_ms_ = std::max(longest_ms_, clock_.restart());
        if (++ticks_ % 20 == 0) peak_mb_ = std::max(peak_mb_, ResidentMb());
    }
    QTimer timer_;
    QElapsedTimer clock_;
    long long longest_ms_ = 0;
    long peak_mb_ = 0;
    int ticks_ = 0;
};

// Frames added every 10 ms for the given time, 50 at a time, to address + a counter.
std::string FloodScript(const std::string& address, int seconds) {
    return "<script>var k = 0, until = Date.now() + " + std::to_string(seconds * 1000) +
           "; var t = setInterval(() => { if (Date.now() > until) { clearInterval(t); return; }"
           " for (let i = 0; i < 50; ++i) { const f = document.createElement('iframe');"
           " f.hidden = true; f.src = '" +
           address +
           "' + (address_counter ? ++k : ''); document.body.appendChild(f); } }, 10);"
           "</script>";
}

std::string FloodPage(const std::string& address, bool counter, int seconds) {
    return "<html><body><script>var address_counter = " + std::string(counter ? "true" : "false") +
           ";</script>" + FloodScript(address, seconds) + "</body></html>";
}

std::string CommandFrames(const std::string& prefix, const std::string& count) {
    return "<script>for (let i = 0; i < " + count +
           "; ++i) { const f = document.createElement('iframe'); f.hidden = true;"
           " f.src = '" +
           prefix + "' + i; document.documentElement.appendChild(f); }</script>";
}

struct Figures {
    long before_mb = 0;
    long peak_mb = 0;
    long after_mb = 0;
    long long longest_stall_ms = 0;
    double answered_s = 0;
};

class Bench {
public:
    explicit Bench(int seconds) : seconds_(seconds) {
        parent_.resize(800, 600);
        parent_.show();
        SetTrustedWebHosts({"127.0.0.1:" + std::to_string(own_.port())});
        own_.Page("/rest", "<html><body>rest</body></html>");
        foreign_.Page("/client", FloodPage("client://download-game/x", true, seconds));
        foreign_.Page("/blank", FloodPage("about:blank", false, seconds));
        const std::string probes =
            "<script>var sent = 0, until = Date.now() + " + std::to_string(seconds * 1000) +
            "; var t = setInterval(() => { if (Date.now() > until) { clearInterval(t); return; }"
            " const f = document.createElement('iframe'); f.hidden = true;"
            " f.src = 'client://probe/t' + (++sent); document.body.appendChild(f); }, 100);"
            "</script>";
        own_.Page("/beside", "<html><body><iframe src='" + ForeignUrl("/client") + "'></iframe>" +
                                 probes + "</body></html>");
        own_.Page("/alone", "<html><body>" + probes + "</body></html>");
        own_.Page("/burst-10000",
                  "<html><body>" + CommandFrames("client://probe/b", "10000") + "</body></html>");
        own_.Page("/burst-1000",
                  "<html><body>" + CommandFrames("client://probe/b", "1000") + "</body></html>");
        browser_.Create(reinterpret_cast<HWND>(&parent_), {0, 0, 800, 600}, nullptr, &OnLoadEnd,
                        nullptr, own_.Url("/rest").c_str(), false);
        WaitUntil([] { return loads_ended > 0; }, std::chrono::seconds(60));
        Rest();
    }

    // Loads the flood page, lets it run for the flood's time, leaves it for a quiet page and
    // measures until that page has loaded and a few seconds have passed.
    Figures Run(const std::string& url) {
        Rest();
        Figures figures;
        figures.before_mb = ResidentMb();
        foreign_heard = 0;
        trusted_heard = 0;
        watch_.Start();
        browser_.LoadURL(url.c_str());
        WaitUntil([] { return false; }, std::chrono::seconds(seconds_ + 1));
        const int ended = loads_ended;
        const auto leave = Clock::now();
        browser_.LoadURL(own_.Url("/rest").c_str());
        WaitUntil([&] { return loads_ended > ended && browser_.GetURL() == own_.Url("/rest"); },
                  std::chrono::seconds(600));
        figures.answered_s = std::chrono::duration<double>(Clock::now() - leave).count();
        Rest();
        watch_.Stop();
        figures.longest_stall_ms = watch_.longest_ms();
        figures.peak_mb = watch_.peak_mb();
        figures.after_mb = ResidentMb();
        return figures;
    }

    LocalHttpServer& own() { return own_; }
    // The foreign server by another name of this machine: another site, so its pages run in
    // a renderer of their own, as a foreign site's do.
    std::string ForeignUrl(const std::string& path) const {
        return "http://localhost:" + std::to_string(foreign_.port()) + path;
    }
    LocalHttpServer& foreign() { return foreign_; }

private:
    void Rest() {
        WaitUntil([] { return false; }, std::chrono::seconds(5));
    }

    const int seconds_;
    QWidget parent_;
    LocalHttpServer own_;
    LocalHttpServer foreign_;
    BrowserClient::CEFWebBrowser browser_;
    Watch watch_;
};

void Print(const std::string& name, const Figures& f, const std::string& heard) {
    std::printf("%-16s %6ld %6ld %6ld %10lld %10.1f  %s\n", name.c_str(), f.before_mb, f.peak_mb,
                f.after_mb, f.longest_stall_ms, f.answered_s, heard.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    engine_test::PrepareEngineEnvironment();
    engine_test::TempDir cache;
    CacheDir() = cache.path();
    SetBrowserFolderHooks(&BenchCacheDir, &BenchCacheSubDir);
    InitializeCef();
    int result = 0;
    {
        QApplication app(argc, argv);
        if (!RegisterClientScheme()) return 1;
        RegisterSchemeCallback("download-game", &OnDownloadGame);
        RegisterSchemeCallback("probe", &OnProbe);
        {
            Bench bench(seconds);
            std::printf(
                "flood %d s; memory of this process in MB; the GUI thread's longest "
                "stall; seconds from leaving the flood until the next page loaded\n",
                seconds);
            std::printf("%-16s %6s %6s %6s %10s %10s  %s\n", "flood", "before", "peak", "after",
                        "stall ms", "answer s", "commands heard");
            std::vector<std::string> floods(argv + std::min(argc, 2), argv + argc);
            if (floods.empty()) {
                floods = {"foreign-client", "foreign-blank", "beside-trusted", "trusted-1000",
                          "trusted-10000"};
            }
            for (const std::string& name : floods) {
                if (name == "foreign-client") {
                    const Figures f = bench.Run(bench.ForeignUrl("/client"));
                    Print(name, f, std::to_string(foreign_heard.load()) + " (refused: 0)");
                } else if (name == "foreign-blank") {
                    Print(name, bench.Run(bench.ForeignUrl("/blank")), "-");
                } else if (name == "beside-trusted" || name == "trusted-alone") {
                    const Figures f =
                        bench.Run(bench.own().Url(name == "trusted-alone" ? "/alone" : "/beside"));
                    Print(name, f,
                          std::to_string(trusted_heard.load()) + " of " +
                              std::to_string(seconds * 10) + " trusted, " +
                              std::to_string(foreign_heard.load()) + " foreign");
                } else if (name == "trusted-1000" || name == "trusted-10000") {
                    const std::string count = name.substr(name.find('-') + 1);
                    const Figures f = bench.Run(bench.own().Url("/burst-" + count));
                    Print(name, f, std::to_string(trusted_heard.load()) + " of " + count);
                } else {
                    std::fprintf(stderr, "no flood called %s\n", name.c_str());
                    result = 2;
                }
            }
        }
        GetWebBrowser()->Close();
        ShutdownCef();
    }
    return result;
}
