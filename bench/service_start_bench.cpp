// The service program's start and idle cost, offscreen, in an installation of its own with
// the local portal and a real prosody (the qor program tests' harness):
//   1. process start to the tray icon, and SIGTERM to the process's end, over some rounds
//      of a silent start;
//   2. a signed-in qor (cached credentials, automatic login, messaging connected) left idle:
//      its CPU time over the given seconds, as a share of one core, per thread (the
//      scheduler's nanosecond account, so a thread that wakes briefly is not rounded to a
//      clock tick), its wake-ups, and its resident memory.
//   service_start_bench [rounds] [idle seconds]     (default 5 and 60)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/rsa.h"
#include "service/db/user_data.h"
#include "tests/peers/prosody_peer.h"
#include "tests/service/qor_program_harness.h"

using namespace qor_program_test;

namespace {

// User and system CPU time of a process (or of one task: "PID/task/TID"), in seconds.
double CpuSeconds(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t pos = text.rfind(')');
    if (pos == std::string::npos) return -1;
    pos += 2;
    for (int field = 3; field < 14; ++field) pos = text.find(' ', pos) + 1;
    const double utime = std::atof(text.c_str() + pos);
    pos = text.find(' ', pos) + 1;
    const double stime = std::atof(text.c_str() + pos);
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) { return CpuSeconds(std::to_string(pid)); }

struct ThreadUse {
    std::string name;
    double seconds = 0;      // on a CPU
    long long switches = 0;  // voluntary and forced: its wake-ups
};

// What each thread used, by thread id, from the scheduler's own account.
std::map<std::string, ThreadUse> ThreadCpu(pid_t pid) {
    std::map<std::string, ThreadUse> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        const std::string tid = task.path().filename().string();
        ThreadUse use;
        use.name = ReadFile(task.path() / "comm");
        if (!use.name.empty() && use.name.back() == '\n') use.name.pop_back();
        std::istringstream schedstat(ReadFile(task.path() / "schedstat"));
        long long ns = 0;
        schedstat >> ns;
        use.seconds = ns / 1e9;
        std::istringstream status(ReadFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                use.switches += std::atoll(line.c_str() + line.find(':') + 1);
            }
        }
        out[tid] = use;
    }
    return out;
}

// Resident memory of a process, in MB.
double ResidentMb(pid_t pid) {
    std::istringstream statm(ReadFile("/proc/" + std::to_string(pid) + "/statm"));
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

int Threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

void Report(const char* what, std::vector<long long> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("%-28s median %5lld ms   min %5lld ms   max %5lld ms   (n=%zu)\n", what,
                values[values.size() / 2], values.front(), values.back(), values.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;

    std::vector<long long> to_tray, to_exit;
    for (int round = 0; round < rounds; ++round) {
        QorWorld world;
        if (!world.ready()) return 2;
        QorRun& run = world.Start({"-s"});
        auto tray = run.WaitTrace("tray ready", 60s);
        if (!tray) {
            std::fprintf(stderr, "no tray:\n%s\n", run.Trace().c_str());
            return 3;
        }
        to_tray.push_back(tray->count());
        std::this_thread::sleep_for(500ms);
        const auto signalled = Clock::now();
        run.Signal(SIGTERM);
        if (run.ExitCode(30s) != 0) return 4;
        to_exit.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled)
                .count());
    }
    Report("start to tray ready", to_tray);
    Report("SIGTERM to exit", to_exit);
    if (idle_seconds <= 0) return 0;

    peers::ProsodyPeer prosody(
        std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}});
    QorWorld world;
    if (!prosody.ready() || !world.ready()) return 5;
    const fs::path bundle = world.root() / "ca.pem";
    std::ofstream(bundle) << ReadFile(world.portal().Address("ca_file"))
                          << ReadFile(prosody.ca_file());
    SetSettingValue("ca_file", bundle.string());
    SetSettingValue("im_server", prosody.server());
    world.portal().Control(R"({"op":"user","name":"alice","password":"secret-1"})");
    SetSettingValue("install_dir", world.install().string() + "/");
    RsaKeyPairText device_key;
    ServiceSettings settings;
    if (OpenUserDatabase() != 1 || SaveCredentials("alice", "secret-1") != 1 ||
        !RsaGenerateKeyPair(device_key)) {
        return 6;
    }
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    if (SaveServiceVersion("alice", settings) != 1) return 7;
    CloseUserDatabase();

    QorRun& run = world.Start();
    const fs::path client = world.install() / "qorclient";
    if (!WaitUntil([&] { return QorWorld::Noted(client, "ready"); }, 60s)) return 8;
    // Settled: the engine and the messaging connection are up.
    std::this_thread::sleep_for(5s);
    const double before = CpuSeconds(run.pid());
    const auto threads_before = ThreadCpu(run.pid());
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double after = CpuSeconds(run.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    double threads_spent = 0;
    for (const auto& [tid, use] : ThreadCpu(run.pid())) {
        auto it = threads_before.find(tid);
        const ThreadUse was = it == threads_before.end() ? ThreadUse{} : it->second;
        const double spent = use.seconds - was.seconds;
        const long long wakes = use.switches - was.switches;
        threads_spent += spent;
        if (spent > 0 || wakes > 0) {
            std::printf("  thread %-8s %-16s %7.2f ms  %6.1f wake-ups/s\n", tid.c_str(),
                        use.name.c_str(), spent * 1000, wakes / wall);
        }
    }
    if (std::getenv("QOR_BENCH_STACKS") != nullptr) {
        // Which thread is which: their stacks (gdb, when there is one).
        const std::string command = "gdb -batch -p " + std::to_string(run.pid()) +
                                    " -ex 'thread apply all bt 14' 2>/dev/null | grep -E "
                                    "'^Thread|^#([0-9]|1[0-3]) ' | cut -c1-150";
        if (std::system(command.c_str()) != 0) std::printf("  (no gdb)\n");
    }
    std::printf("signed-in idle qor: %.2f s CPU over %.1f s = %.3f%% of one core, %d threads\n",
                after - before, wall, 100.0 * (after - before) / wall, Threads(run.pid()));
    std::printf(
        "  its threads by the scheduler's account: %.1f ms = %.3f%% of one core "
        "(goal <= 0.2%%)\n",
        threads_spent * 1000, 100.0 * threads_spent / wall);
    std::printf("signed-in idle qor: resident memory %.1f MB\n", ResidentMb(run.pid()));
    run.Signal(SIGTERM);
    return run.ExitCode(30s) == 0 ? 0 : 9;
}
