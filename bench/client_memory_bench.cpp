// Memory of the running programs over a long session: the real qor signs in (cached
// credentials, the local portal, a real prosody) and starts the real qorclient (offscreen),
// whose pages ask for a running download's progress every second as the demo's pages do. Then
// rounds of a store page load (the store home, a game page and the library in turn) and a
// download: the page's own re-download command deletes the game's download and adds it again,
// so the service fetches its torrent and starts the file from the portal's web seed each
// round. Each program's resident memory (and its anonymous part: heap and stacks) is printed
// after sign-in, at the middle and at the end; the end should be within 10 % of the middle.
//   client_memory_bench [rounds]     (default 200)
#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "signed_in_client.h"

using namespace qor_program_test;
using namespace bench_client;

namespace {

bool HasRequest(portal_peer::Portal& portal, const std::string& path, const std::string& query,
                long long since) {
    portal_peer::JsonDoc log(
        portal.Control(R"({"op":"log","since":)" + std::to_string(since) + "}"));
    for (JsonNode* entry : log.Items({"entries"})) {
        if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"kind"})) == "request" &&
            portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"path"})) == path &&
            portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"query"})).find(query) !=
                std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

static int Run(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    // Long enough for every round (a few seconds each) and the sign-in, as otherwise the
    // service would rightly lose its session when the portal goes away mid-run.
    ClientWorld client_world(600 + rounds * 20);
    if (!client_world.ready()) return 2;
    QorWorld& world = client_world.world;
    portal_peer::Portal& portal = world.portal();
    ClientFiles files;
    if (!PrepareSignedInClient(world, client_world.prosody, files)) return 3;
    const fs::path root = world.root();
    const fs::path& state = files.state;

    // The store's first game as a torrent whose web seed is the portal, served slowly: each
    // round's download is still running when the next round starts it again (a finished one
    // would go on to its installation).
    const std::string key = "g1001";
    const fs::path file = root / "g1001.zip";
    std::string data(8 * 1024 * 1024, '\0');
    std::mt19937 noise(7);
    for (char& c : data) c = static_cast<char>(noise());
    std::ofstream(file, std::ios::binary) << data;
    portal_peer::JsonDoc torrent(
        portal.Control(R"({"op":"torrent","path":"/games/g1001.torrent","name":"g1001.zip",)"
                       R"("piece_length":65536,"source":")" +
                       file.string() + R"("})"));
    if (torrent.Text({"info_hash"}).empty()) return 5;
    portal.Control(R"({"op":"set","page_polling":true})");
    portal.Control(R"({"op":"mode","server":"download","mode":"slow","rate":32768})");

    QorRun& run = world.Start();
    if (!WaitUntil([&] { return ReadFile(state).find("logged_in=1") != std::string::npos; }, 60s)) {
        std::fprintf(stderr, "no sign-in:\n%s\n", run.Trace().c_str());
        return 6;
    }
    const std::string store = portal.Url("store_server", "/");
    if (!portal.Navigate(store)) return 7;
    // The first download; while one runs the pages ask for its progress every second.
    const std::string redownload =
        "(portal.redownload(" + portal_peer::Portal::Quoted(key) + "), 'sent')";
    if (portal.Evaluate("store", redownload, 20s) != "sent") return 8;
    const std::vector<std::string> pages = {store,
                                            portal.Url("store_server", "/game/show/id/" + key),
                                            portal.Url("user_web_host", "/user/game/active.do")};
    const std::vector<std::string> names = {"store", "game", "library"};
    const std::string torrent_path = "/games/" + key + ".torrent";
    std::this_thread::sleep_for(10s);

    std::vector<Sample> samples = {Take("signed in", run.pid())};
    int loads = 0, fetched = 0;
    const auto began = Clock::now();
    for (int round = 1; round <= rounds; ++round) {
        const std::size_t now = static_cast<std::size_t>(round) % pages.size();
        // Whichever page is shown takes the navigation; the wait ends once the new page runs
        // actions (an action queued for the old page's name would wait for ever).
        if (portal.Navigate(pages[now], 20s)) ++loads;
        // A download of the game from the start, its torrent fetched anew.
        const long long since = portal.LastSeq();
        if (portal.Evaluate(names[now], redownload, 10s) == "sent" &&
            WaitUntil([&] { return HasRequest(portal, torrent_path, "uuid=" + key, since); },
                      10s)) {
            ++fetched;
        }
        if (Take("", run.pid()).client.resident < 0) {
            // The service ended the client (it lost the session, or quit): no figures.
            std::fprintf(stderr, "round %d: qorclient has ended\n%s\n", round, run.Trace().c_str());
            return 10;
        }
        if (round == rounds / 2) samples.push_back(Take("middle", run.pid()));
        if (round % 20 == 0) {
            std::fprintf(stderr, "round %d: %d pages, %d downloads, %.0f s\n", round, loads,
                         fetched, std::chrono::duration<double>(Clock::now() - began).count());
        }
    }
    // Settled: the last download ends and the pages are idle again.
    std::this_thread::sleep_for(10s);
    samples.push_back(Take("end", run.pid()));

    std::printf("%d rounds: %d page loads, %d downloads (torrent fetched), %.0f s\n", rounds, loads,
                fetched, std::chrono::duration<double>(Clock::now() - began).count());
    std::printf(
        "| when | qor RSS MB | qor anon MB | qorclient RSS MB | qorclient anon MB | "
        "engine helpers RSS MB |\n|---|---|---|---|---|---|\n");
    for (const Sample& s : samples) {
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f |\n", s.when.c_str(),
                    s.service.resident, s.service.anonymous, s.client.resident, s.client.anonymous,
                    s.helpers.resident);
    }
    const Sample &middle = samples[1], &end = samples[2];
    auto within = [](double from, double to) { return to <= from * 1.10; };
    const bool ok = within(middle.service.resident, end.service.resident) &&
                    within(middle.client.resident, end.client.resident);
    std::printf("end within 10 %% of the middle: qor %+.1f %%, qorclient %+.1f %% -> %s\n",
                100 * (end.service.resident / middle.service.resident - 1),
                100 * (end.client.resident / middle.client.resident - 1), ok ? "yes" : "NO");
    run.Signal(SIGTERM);
    run.ExitCode(30s);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    return RunBench([&] { return Run(argc, argv); });
}
