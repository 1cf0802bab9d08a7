// Download rate of one archive from one loopback seeder, through TorrentSession and through
// a bare libtorrent session with the very settings TorrentSession runs with, in one run.
//
// Both sides meet the same conditions, so that a busy machine slows both alike:
// - one seeder for the whole run, without upload limit; one untimed download per side
//   first (the seeder checks each piece the first time it sends it and its file enters the
//   page cache), so every timed round meets the same warm seeder;
// - every download goes into fresh folders on one filesystem, tmpfs (/dev/shm) unless --dir
//   names another place, the seeder's file beside them; each is removed after its round;
// - each session is made before the clock starts and ended after it stops; a round is
//   timed from the metadata request to the finished state, polled every 5 ms on both sides;
// - the sides alternate within rounds (A B, B A, A B, ...) and the answer is each side's
//   median, so a machine growing busier or calmer during the run weighs on both.
// Each round shows its start (metadata, tracker, peer connection, first piece) apart from
// the whole, the CPU time this process spent on it (the engine's threads included), and the
// UDP packets the system dropped for full receive buffers meanwhile (uTP runs over UDP: a drop
// costs it a window cut or a time-out). The process's resident memory is sampled during each
// download. The transfer is CPU-bound: on a machine shared with builds, the CPU figures say
// more steadily than the rates what the layer itself costs.
//
//   torrent_bench [--rounds N] [--mb SIZE] [--dir FOLDER]
#include <sched.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <sstream>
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
constexpr auto kPoll = 5ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this process (every thread, the engine's too), in seconds.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory of this process, in MB.
double ResidentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// UDP packets the system dropped because a socket's receive buffer was full (every process
// of this network namespace counts).
long long UdpReceiveDrops() {
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::atoll(value.c_str());
        }
    }
    return 0;
}

std::string FilesystemOf(const fs::path& path) {
    struct statfs st {};
    if (statfs(path.c_str(), &st) != 0) return "unknown filesystem";
    switch (static_cast<unsigned long>(st.f_type)) {
        case 0x01021994:
            return "tmpfs";
        case 0xEF53:
            return "disk (ext4)";
        case 0x58465342:
            return "disk (xfs)";
        case 0x9123683E:
            return "disk (btrfs)";
        default:
            return "filesystem type " + std::to_string(st.f_type);
    }
}

std::string AllowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!out.empty()) out += ",";
        out += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out;
}

// One timed download.
struct Round {
    double seconds = -1;      // metadata request to finished
    double first_bytes = -1;  // metadata request to the first verified piece
    double peak_mb = 0;       // resident memory
    double cpu_seconds = 0;   // of this process, while timed
    long long udp_drops = 0;  // system-wide, during the download
};

// Calls poll(bytes) until it answers finished, and times the round.
template <typename Poll>
Round Timed(Clock::time_point start, Poll poll) {
    Round round;
    round.peak_mb = ResidentMb();
    const double cpu = CpuSeconds();
    while (Clock::now() - start < kLimit) {
        long long bytes = 0;
        const bool finished = poll(bytes);
        if (bytes > 0 && round.first_bytes < 0) round.first_bytes = Seconds(Clock::now() - start);
        if (finished) {
            round.seconds = Seconds(Clock::now() - start);
            round.cpu_seconds = CpuSeconds() - cpu;
            return round;
        }
        round.peak_mb = std::max(round.peak_mb, ResidentMb());
        std::this_thread::sleep_for(kPoll);
    }
    return round;
}

// The settings TorrentSession runs with (listen address, no DHT and the like, its
// reconnect and tracker time-outs, socket buffers), for the bare session.
lt::settings_pack g_layer_settings;

// Through the layer, as the service drives it: update() ten times a second, status asked
// often.
Round ThroughLayer(const std::string& key, const fs::path& root) {
    wintorrent::TorrentSession session(
        {"-s", (root / "save").string(), "-m", (root / "meta").string(), "-X"}, nullptr, nullptr,
        6881);
    if (!session.is_open()) return {};
    const auto start = Clock::now();
    if (!session.add(key, (root / "save").string())) return {};
    auto next_update = start;
    return Timed(start, [&](long long& bytes) {
        if (Clock::now() >= next_update) {
            session.update();
            next_update += 100ms;
        }
        wintorrent::TorrentStatus status;
        if (!session.get_status(key, status)) return false;
        bytes = status.downloaded;
        return status.state == wintorrent::TORRENT_STATE_FINISHED;
    });
}

Round ThroughBareSession(const std::string& key, const fs::path& root) {
    lt::session session(lt::session_params{g_layer_settings});
    const auto start = Clock::now();
    char* reply = nullptr;
    const uint32_t size = CurlGet(key.c_str(), &reply);
    if (size == 0) return {};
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
    return Timed(start, [&](long long& bytes) {
        const lt::torrent_status status = handle.status({});
        bytes = status.total_wanted_done;
        return status.state == lt::torrent_status::finished ||
               status.state == lt::torrent_status::seeding;
    });
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Spread(const std::vector<double>& values) {
    if (values.empty()) return 0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *low > 0 ? *high / *low : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    int megabytes = 256;
    fs::path parent =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) megabytes = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) parent = argv[++i];
    }
    std::string pattern = (parent / "qor-torrent-bench-XXXXXX").string();
    if (rounds < 1 || megabytes < 1 || !mkdtemp(pattern.data())) return 1;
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
        fs::remove_all(root);
        return 1;
    }
    const double bytes = static_cast<double>(seeder.torrent().size);
    {
        wintorrent::TorrentSession probe(
            {"-s", (root / "probe").string(), "-m", (root / "probe-meta").string(), "-X"}, nullptr,
            nullptr, 6881);
        if (!probe.get_settings(g_layer_settings)) {
            std::fprintf(stderr, "no session\n");
            fs::remove_all(root);
            return 1;
        }
    }
    // The probe held no download; with one in it the session ticks at the engine's default.
    g_layer_settings.set_int(lt::settings_pack::tick_interval, 500);
    fs::remove_all(root / "probe");
    fs::remove_all(root / "probe-meta");

    std::printf(
        "%d MB in 256 KB pieces from one seeder on 127.0.0.1, no rate limits; files on %s "
        "(%s); CPUs %s; %d rounds a side after one untimed download each\n\n",
        megabytes, FilesystemOf(root).c_str(), root.c_str(), AllowedCpus().c_str(), rounds);
    for (int side = 0; side < 2; ++side) {
        const fs::path dir = root / ("warm" + std::to_string(side));
        const std::string key = seeder.torrent().url + "&sid=warm" + std::to_string(side);
        const Round warm = side == 0 ? ThroughBareSession(key, dir) : ThroughLayer(key, dir);
        fs::remove_all(dir);
        if (warm.seconds <= 0) {
            std::fprintf(stderr, "the warm-up download did not finish\n");
            fs::remove_all(root);
            return 1;
        }
    }
    const double idle_mb = ResidentMb();

    std::vector<double> layer;
    std::vector<double> bare;
    std::vector<double> pair_ratios;
    std::vector<double> layer_mb;
    std::vector<double> bare_mb;
    std::vector<double> layer_cpu;
    std::vector<double> bare_cpu;
    std::printf(
        "| round | first | TorrentSession MB/s | start s | CPU s | UDP drops | bare libtorrent "
        "MB/s "
        "| start s | CPU s | UDP drops |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int round = 0; round < rounds; ++round) {
        Round results[2];  // [0] the layer, [1] the bare session
        const bool layer_first = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool layer_turn = (turn == 0) == layer_first;
            const fs::path dir =
                root / ("run" + std::to_string(round) + "_" + std::to_string(turn));
            const std::string key =
                seeder.torrent().url + "&sid=bench" + std::to_string(round * 2 + turn);
            const long long drops = UdpReceiveDrops();
            Round r = layer_turn ? ThroughLayer(key, dir) : ThroughBareSession(key, dir);
            r.udp_drops = UdpReceiveDrops() - drops;
            fs::remove_all(dir);
            if (r.seconds <= 0) {
                std::fprintf(stderr, "a download did not finish\n");
                fs::remove_all(root);
                return 1;
            }
            results[layer_turn ? 0 : 1] = r;
        }
        layer.push_back(bytes / results[0].seconds / 1e6);
        bare.push_back(bytes / results[1].seconds / 1e6);
        pair_ratios.push_back(layer.back() / bare.back());
        layer_mb.push_back(results[0].peak_mb);
        bare_mb.push_back(results[1].peak_mb);
        layer_cpu.push_back(results[0].cpu_seconds);
        bare_cpu.push_back(results[1].cpu_seconds);
        std::printf("| %d | %s | %.1f | %.2f | %.2f | %lld | %.1f | %.2f | %.2f | %lld |\n",
                    round + 1, layer_first ? "layer" : "bare", layer.back(), results[0].first_bytes,
                    results[0].cpu_seconds, results[0].udp_drops, bare.back(),
                    results[1].first_bytes, results[1].cpu_seconds, results[1].udp_drops);
        std::fflush(stdout);
    }
    const double a = Median(layer);
    const double b = Median(bare);
    std::printf("| median | | %.1f | | %.2f | | %.1f | | %.2f | |\n\n", a, Median(layer_cpu), b,
                Median(bare_cpu));
    std::printf("rounds' spread (fastest / slowest): TorrentSession %.2f, bare %.2f (goal < 2)\n",
                Spread(layer), Spread(bare));
    std::printf(
        "ratio (TorrentSession / bare, of the medians): %.2fx (goal >= 0.95x); median of the "
        "rounds' own ratios %.2fx\n",
        b > 0 ? a / b : 0, Median(pair_ratios));
    std::printf(
        "CPU time of this process per download (TorrentSession / bare, of the medians): "
        "%.2fx\n",
        Median(bare_cpu) > 0 ? Median(layer_cpu) / Median(bare_cpu) : 0);
    std::printf(
        "resident memory of the process: %.1f MB between downloads; during one, median peak "
        "%.1f MB through TorrentSession, %.1f MB through the bare session: %.2fx\n",
        idle_mb, Median(layer_mb), Median(bare_mb),
        Median(bare_mb) > 0 ? Median(layer_mb) / Median(bare_mb) : 0);
    fs::remove_all(root);
    return 0;
}
