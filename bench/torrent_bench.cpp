// Download rate of one archive from one loopback seeder, through TorrentSession and through
// a bare libtorrent session with the very settings TorrentSession runs with, alternating, in
// one run. Each download starts in fresh folders and is timed from the metadata request to
// the finish. An untimed download first warms the seeder (it checks each piece the first
// time it sends it, and reads its file into the page cache), so every timed round meets the
// same seeder. The process's resident memory is sampled during each download.
//
//   torrent_bench [--rounds N] [--mb SIZE]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/settings_key.h"
#include "platform/torrent/torrent_session.h"
#include "seeder_process.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory of this process, in MB.
double ResidentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// The most resident memory seen during the current download.
double g_peak_mb = 0;
void SampleMemory() { g_peak_mb = std::max(g_peak_mb, ResidentMb()); }

// The settings TorrentSession runs with (listen address, no DHT and the like, its
// reconnect and tracker time-outs), for the bare session.
lt::settings_pack g_layer_settings;

// Seconds to download through the layer, as the service drives it: update() ten times a
// second, status asked often.
double ThroughLayer(const std::string& key, const fs::path& root) {
    wintorrent::TorrentSession session(
        {"-s", (root / "save").string(), "-m", (root / "meta").string(), "-X"}, nullptr, nullptr,
        6881);
    if (!session.is_open()) return -1;
    const auto start = Clock::now();
    if (!session.add(key, (root / "save").string())) return -1;
    auto next_update = start;
    while (Clock::now() - start < kLimit) {
        if (Clock::now() >= next_update) {
            session.update();
            next_update += 100ms;
        }
        wintorrent::TorrentStatus status;
        if (session.get_status(key, status) && status.state == wintorrent::TORRENT_STATE_FINISHED) {
            return Seconds(Clock::now() - start);
        }
        SampleMemory();
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

double ThroughBareSession(const std::string& key, const fs::path& root) {
    lt::session session(lt::session_params{g_layer_settings});
    const auto start = Clock::now();
    char* reply = nullptr;
    const uint32_t size = CurlGet(key.c_str(), &reply);
    if (size == 0) return -1;
    lt::add_torrent_params params;
    params.ti =
        std::make_shared<lt::torrent_info>(lt::span<char const>(reply, size), lt::from_span);
    std::free(reply);
    params.save_path = (root / "save").string();
    // As TorrentSession adds: no web seeds, running at once.
    params.ti->clear_web_seeds();
    params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                      lt::torrent_flags::stop_when_ready | lt::torrent_flags::upload_mode);
    lt::torrent_handle handle = session.add_torrent(std::move(params));
    while (Clock::now() - start < kLimit) {
        const auto state = handle.status({}).state;
        if (state == lt::torrent_status::finished || state == lt::torrent_status::seeding) {
            return Seconds(Clock::now() - start);
        }
        SampleMemory();
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int megabytes = 48;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) megabytes = std::atoi(argv[++i]);
    }
    char pattern[] = "/tmp/qor-torrent-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    setenv("QOR_REGISTRY_DIR", (root / "registry").c_str(), 1);
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        unsetenv(proxy);
    }
    SetSettingValue(wintorrent::kTorrentListenSetting, "127.0.0.1:0");

    torrent_test::SeederProcess seeder(
        {"--torrent", "game.zip:" + std::to_string(megabytes), "--dir", (root / "seed").string()});
    if (!seeder.ok()) {
        std::fprintf(stderr, "the seeder did not start\n");
        return 1;
    }
    const double bytes = static_cast<double>(seeder.torrent().size);
    {
        wintorrent::TorrentSession probe(
            {"-s", (root / "probe").string(), "-m", (root / "probe-meta").string(), "-X"}, nullptr,
            nullptr, 6881);
        if (!probe.get_settings(g_layer_settings)) {
            std::fprintf(stderr, "no session\n");
            return 1;
        }
    }
    // The probe held no download; with one in it the session ticks at the engine's default.
    g_layer_settings.set_int(lt::settings_pack::tick_interval, 500);
    fs::remove_all(root / "probe");
    fs::remove_all(root / "probe-meta");
    // Untimed: the seeder checks and caches every piece once.
    if (ThroughBareSession(seeder.torrent().url + "&sid=warm", root / "warm") <= 0) {
        std::fprintf(stderr, "the warm-up download did not finish\n");
        return 1;
    }
    fs::remove_all(root / "warm");
    const double idle_mb = ResidentMb();

    std::vector<double> layer;
    std::vector<double> bare;
    std::vector<double> layer_mb;
    std::vector<double> bare_mb;
    std::printf("| round | TorrentSession MB/s | bare libtorrent MB/s |\n|---|---|---|\n");
    for (int round = 0; round < rounds; ++round) {
        double times[2] = {0, 0};
        // Alternate which goes first, so neither always meets a warm seeder.
        for (int turn = 0; turn < 2; ++turn) {
            const bool layer_turn = (turn == 0) == (round % 2 == 0);
            const fs::path dir =
                root / ("run" + std::to_string(round) + "_" + std::to_string(turn));
            const std::string key =
                seeder.torrent().url + "&sid=bench" + std::to_string(round * 2 + turn);
            g_peak_mb = ResidentMb();
            const double t = layer_turn ? ThroughLayer(key, dir) : ThroughBareSession(key, dir);
            (layer_turn ? layer_mb : bare_mb).push_back(g_peak_mb);
            if (t <= 0) {
                std::fprintf(stderr, "a download did not finish\n");
                return 1;
            }
            times[layer_turn ? 0 : 1] = t;
            fs::remove_all(dir);
        }
        layer.push_back(bytes / times[0] / 1e6);
        bare.push_back(bytes / times[1] / 1e6);
        std::printf("| %d | %.1f | %.1f |\n", round + 1, layer.back(), bare.back());
        std::fflush(stdout);
    }
    const double a = Median(layer);
    const double b = Median(bare);
    const auto spread = [](const std::vector<double>& v) {
        const auto [low, high] = std::minmax_element(v.begin(), v.end());
        return *low > 0 ? *high / *low : 0;
    };
    std::printf("| median | %.1f | %.1f |\n\n", a, b);
    std::printf("rounds' spread (fastest / slowest): TorrentSession %.2f, bare %.2f (goal < 2)\n",
                spread(layer), spread(bare));
    std::printf("ratio (TorrentSession / bare): %.2fx (goal >= 0.95x)\n", b > 0 ? a / b : 0);
    std::printf(
        "resident memory of the process: %.1f MB between downloads; during one, median peak "
        "%.1f MB through TorrentSession, %.1f MB through the bare session: %.2fx\n",
        idle_mb, Median(layer_mb), Median(bare_mb),
        Median(bare_mb) > 0 ? Median(layer_mb) / Median(bare_mb) : 0);
    fs::remove_all(root);
    return 0;
}
