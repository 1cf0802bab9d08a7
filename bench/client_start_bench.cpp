// Time from process start to the first store page on screen: qorclient (splash closed on the
// first page load) against a bare Qt WebEngine view loading the same page. Also the memory of
// each with its page open: the proportional set size of the program and of its engine helpers
// (renderer, zygotes), so pages they share are counted once.
//
// A busy machine scatters single starts widely, so the answer is built to hold still: each round
// starts both programs one right after the other (which one goes first alternates), a first
// round of each warms the disk caches and the client's profile folder and is not counted, and
// the result is the median over the rounds of each round's own ratio, with the spread of those
// ratios (quartiles) beside it.
//   client_start_bench [rounds]     (default 25; offscreen, with the local portal)
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_key.h"
#include "foundation_env_client.h"
#include "platform/os/process.h"
#include "portal_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long long MillisecondsSinceStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t pos = text.rfind(')') + 2;
    for (int field = 3; field < 22; ++field) pos = text.find(' ', pos) + 1;
    const long long ticks = std::atoll(text.c_str() + pos);
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    return static_cast<long long>(up * 1000.0) - ticks * 1000 / sysconf(_SC_CLK_TCK);
}

int Bare(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1000, 475);
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) {
        std::ofstream(argv[3]) << MillisecondsSinceStart() << "\n";
        // Open a moment longer, for its memory to be measured.
        QTimer::singleShot(1500, &app, &QApplication::quit);
    });
    view.load(QUrl(QString::fromUtf8(argv[2])));
    view.show();
    return app.exec();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long WaitForNumber(const fs::path& path, const std::string& key) {
    for (int i = 0; i < 3000; ++i) {
        const std::string text = ReadFile(path);
        if (key.empty()) {
            if (!text.empty() && text.back() == '\n') return std::atoll(text.c_str());
        } else {
            const std::size_t at = text.find(key + "=");
            if (at != std::string::npos) {
                const long long v = std::atoll(text.c_str() + at + key.size() + 1);
                if (v > 0) return v;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Proportional set size, in MB, of a process and every process below it.
double TreePssMb(pid_t pid) {
    double kb = 0;
    std::istringstream rollup(ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) kb += std::atof(line.c_str() + 4);
    }
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream children(ReadFile(task.path() / "children"));
        for (pid_t child; children >> child;) kb += TreePssMb(child) * 1000;
    }
    return kb / 1000;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

double Median(const std::vector<long long>& v) {
    return Median(std::vector<double>(v.begin(), v.end()));
}

// The value below which a share q of the values lies (linear between neighbours).
double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const double at = q * static_cast<double>(v.size() - 1);
    const std::size_t low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--bare") return Bare(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    client_test::Scratch scratch;
    portal_peer::Portal portal(portal_peer::Options{
        .registry = scratch.registry().string(), .state_dir = "", .extra = {}});
    if (!portal.ready()) return 1;
    SetSettingValue("install_dir", (scratch.root() / "install").string());
    const std::string page = portal.Url("store_server", "/");
    const fs::path log = scratch.root() / "service.log", control = scratch.root() / "control",
                   status = scratch.root() / "status";
    os::Process service = os::StartProcess({QOR_FAKE_SERVICE, log, control, status});
    for (int i = 0; i < 500 && ReadFile(status).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
    std::vector<long long> client, bare;
    std::vector<double> client_mb, bare_mb, ratios;
    // Round -1 warms up and is not counted.
    for (int round = -1; round < rounds; ++round) {
        long long round_client = -1, round_bare = -1;
        for (int turn = 0; turn < 2; ++turn) {
            const bool clientTurn = (turn + round) % 2 == 0;
            const fs::path out =
                scratch.root() / ("out-" + std::to_string(round) + "-" + std::to_string(turn));
            os::ProcessOptions options;
            options.environment = env;
            if (clientTurn) {
                options.environment.emplace_back("QOR_CLIENT_STATE_FILE", out.string());
                os::Process p =
                    os::StartProcess({std::string(QOR_BIN_DIR) + "/qorclient"}, options);
                const long long ms = WaitForNumber(out, "splash_closed_ms");
                round_client = ms;
                if (ms > 0 && round >= 0) client_mb.push_back(TreePssMb(p.pid()));
                std::ofstream(control, std::ios::app) << "send 16 shutdown\n";
                if (!p.WaitFor(10s)) {
                    p.Kill(SIGKILL);
                    p.Wait();
                }
            } else {
                os::Process p = os::StartProcess({argv[0], "--bare", page, out.string()}, options);
                const long long ms = WaitForNumber(out, "");
                round_bare = ms;
                if (ms > 0 && round >= 0) bare_mb.push_back(TreePssMb(p.pid()));
                if (!p.WaitFor(10s)) {
                    p.Kill(SIGKILL);
                    p.Wait();
                }
            }
        }
        if (round < 0 && round_client <= 0) {
            std::fprintf(stderr,
                         "qorclient told nothing of its start: run this bench from a build "
                         "configured with -DQOR_BUILD_TESTS=ON (its client reports through the "
                         "test driver)\n");
            return 1;
        }
        // Only rounds in which both started count: a ratio needs its pair.
        if (round < 0 || round_client <= 0 || round_bare <= 0) continue;
        client.push_back(round_client);
        bare.push_back(round_bare);
        ratios.push_back(static_cast<double>(round_client) / static_cast<double>(round_bare));
    }
    std::printf("rounds %d (after one warm-up round), %zu with both starts\n", rounds,
                ratios.size());
    std::printf(
        "qorclient: process start to splash closed on the first page, median %.0f ms "
        "(%zu runs)\n",
        Median(client), client.size());
    std::printf(
        "bare QWebEngineView: process start to the same page loaded, median %.0f ms "
        "(%zu runs)\n",
        Median(bare), bare.size());
    std::printf(
        "start: qorclient / bare view = %.2fx, median of the rounds' ratios (goal <= 1.15x); "
        "quartiles %.2fx to %.2fx; ratio of the medians %.2fx\n",
        Median(ratios), Quantile(ratios, 0.25), Quantile(ratios, 0.75),
        Median(bare) > 0 ? Median(client) / Median(bare) : 0);
    std::printf(
        "memory with the page open (PSS of the program and its engine helpers): qorclient "
        "%.1f MB, bare view %.1f MB: %.2fx\n",
        Median(client_mb), Median(bare_mb),
        Median(bare_mb) > 0 ? Median(client_mb) / Median(bare_mb) : 0);
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        std::printf("round %zu: client %lld ms, bare %lld ms, %.2fx\n", i + 1, client[i], bare[i],
                    ratios[i]);
    }
    std::ofstream(control, std::ios::app) << "quit\n";
    service.WaitFor(3s);
    return 0;
}
