// Page floods against the real qorclient, started by the real qor signed in (the local portal,
// a real prosody), offscreen. For each flood: the client's resident memory and its engine
// helpers' before, at the peak and after the flood's page is left (a click on the store's home
// button), the longest the client's window took to take an input while the flood ran (inputs
// are taken every 100 ms), and the seconds from the click until the store page runs again.
//   client_flood_bench [seconds]     (default 10: how long the foreign flood lasts)
// Floods:
//   foreign-client   the store page goes to a foreign page (the portal's download server, no
//                    installation page) that adds 50 frames every 10 ms, each to a client://
//                    address; three times
//   trusted-1000     the store's game page sends 1,000 command frames at once (its download
//                    progress), and 10,000
#include <cstdio>
#include <thread>

#include "signed_in_client.h"

using namespace qor_program_test;
using namespace bench_client;

namespace {

struct Figures {
    double before = 0, peak = 0, after = 0;  // qorclient RSS, MB
    double helpers_before = 0, helpers_peak = 0, helpers_after = 0;
    double longest_input_ms = 0;
    double answered_s = -1;
};

// Lines for the client's window, taken by its test input every 100 ms.
class WindowInput {
public:
    WindowInput(fs::path input, fs::path state)
        : input_(std::move(input)), state_(std::move(state)) {
        std::ofstream(input_).close();
    }
    // Appends the line; the milliseconds until the window took it (-1: not within the limit).
    double Send(const std::string& line, std::chrono::milliseconds limit) {
        const auto sent = Clock::now();
        std::ofstream(input_, std::ios::app) << line << "\n";
        const std::string taken = "processed=" + std::to_string(++sent_) + "\n";
        if (!WaitUntil([&] { return ReadFile(state_).find(taken) != std::string::npos; }, limit)) {
            return -1;
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    }

private:
    fs::path input_, state_;
    int sent_ = 0;
};

}  // namespace

static int Run(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    ClientWorld client_world(1800);
    if (!client_world.ready()) return 2;
    QorWorld& world = client_world.world;
    portal_peer::Portal& portal = world.portal();
    ClientFiles files;
    if (!PrepareSignedInClient(world, client_world.prosody, files)) return 3;
    const fs::path input = world.root() / "client.input", nav = world.root() / "client.nav";
    world.SetProgramEnv("QOR_CLIENT_INPUT", input.string());
    world.SetProgramEnv("QOR_CLIENT_NAV_STATE", nav.string());
    WindowInput window(input, nav);

    // The foreign page, served as a page by the portal's download server.
    const std::string flood =
        "<html><body><script>var k = 0, until = Date.now() + " + std::to_string(seconds * 1000) +
        "; var t = setInterval(() => { if (Date.now() > until) { clearInterval(t); return; }"
        " for (let i = 0; i < 50; ++i) { const f = document.createElement('iframe');"
        " f.hidden = true; f.src = 'client://download-game/x' + (++k);"
        " document.body.appendChild(f); } }, 10);</script></body></html>";
    portal.Control(R"({"op":"script","server":"download","endpoint":"/flood.html","replies":[)"
                   R"({"status":200,"content_type":"text/html; charset=utf-8","times":-1,)"
                   R"("body":)" +
                   portal_peer::Portal::Quoted(flood) + "}]}");

    QorRun& run = world.Start();
    if (!WaitUntil([&] { return ReadFile(files.state).find("logged_in=1") != std::string::npos; },
                   60s)) {
        std::fprintf(stderr, "no sign-in:\n%s\n", run.Trace().c_str());
        return 6;
    }
    const std::string store = portal.Url("store_server", "/");
    if (!portal.Navigate(store)) return 7;
    std::this_thread::sleep_for(10s);

    // Runs the flood begun by start for the given time, then clicks home and measures.
    auto measure = [&](const std::function<bool()>& start, std::chrono::seconds lasting) {
        Figures f;
        Sample s = Take("", run.pid());
        f.before = f.peak = s.client.resident;
        f.helpers_before = f.helpers_peak = s.helpers.resident;
        if (!start()) return f;
        const auto until = Clock::now() + lasting;
        while (Clock::now() < until) {
            f.longest_input_ms = std::max(f.longest_input_ms, window.Send("noop", 600s));
            s = Take("", run.pid());
            f.peak = std::max(f.peak, s.client.resident);
            f.helpers_peak = std::max(f.helpers_peak, s.helpers.resident);
            std::this_thread::sleep_for(200ms);
        }
        const auto leave = Clock::now();
        window.Send("click home", 600s);
        if (portal.Evaluate("store", "'back'", 600s) == "back") {
            f.answered_s = std::chrono::duration<double>(Clock::now() - leave).count();
        }
        std::this_thread::sleep_for(10s);
        s = Take("", run.pid());
        f.after = s.client.resident;
        f.helpers_after = s.helpers.resident;
        return f;
    };
    auto print = [](const char* name, const Figures& f) {
        std::printf("| %s | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.0f | %.1f |\n", name,
                    f.before, f.peak, f.after, f.helpers_before, f.helpers_peak, f.helpers_after,
                    f.longest_input_ms, f.answered_s);
        std::fflush(stdout);
    };
    std::printf(
        "| flood | qorclient RSS MB before / peak / after | engine helpers RSS MB | longest "
        "input wait ms | answered after s |\n|---|---|---|---|---|\n");
    // Three times over: what stays after a flood stays once, not again with each flood.
    const std::string go =
        "(location.href = " +
        portal_peer::Portal::Quoted(portal.Url("download_server", "/flood.html")) + ", 'going')";
    for (int round = 1; round <= 3; ++round) {
        print(("foreign-client #" + std::to_string(round)).c_str(),
              measure([&] { return portal.Evaluate("store", go, 20s) == "going"; },
                      std::chrono::seconds(seconds + 1)));
    }
    for (const char* count : {"1000", "10000"}) {
        const std::string burst =
            "(function () { for (let i = 0; i < " + std::string(count) +
            "; ++i) { const f = document.createElement('iframe'); f.hidden = true;"
            " f.src = 'client://download-update/'; document.body.appendChild(f); }"
            " return 'sent'; })()";
        print((std::string("trusted-") + count).c_str(),
              measure(
                  [&] {
                      return portal.Navigate(portal.Url("store_server", "/game/show/id/g1001"),
                                             20s) &&
                             portal.Evaluate("game", burst, 20s) == "sent";
                  },
                  5s));
    }
    run.Signal(SIGTERM);
    run.ExitCode(30s);
    return 0;
}

int main(int argc, char** argv) {
    return RunBench([&] { return Run(argc, argv); });
}
