// Memory of the running programs over a long session: the real qor signs in (cached
// credentials, the local portal, a real prosody) and starts the real qorclient (offscreen),
// whose pages ask for a running download's progress every second as the demo's pages do. Then
// rounds of a store page load (the store home, a game page and the library in turn) and a
// download: the page's own re-download command deletes the game's download and adds it again,
// so the service fetches its torrent and starts the file from the portal's web seed each
// round. Each program's resident memory (and its anonymous part: heap and stacks) is printed
// after sign-in, at the middle and at the end; the end should be within 10 % of the middle.
//   client_memory_bench [rounds]     (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "core/rsa.h"
#include "service/db/user_data.h"
#include "tests/peers/prosody_peer.h"
#include "tests/service/qor_program_harness.h"

using namespace qor_program_test;

namespace {

struct Memory {
    double resident = -1;  // MB
    double anonymous = -1;
};

Memory MemoryOf(pid_t pid) {
    Memory memory;
    for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status"))) {
        const double kb = std::atof(line.c_str() + line.find(':') + 1);
        if (line.starts_with("VmRSS:")) memory.resident = kb / 1024;
        if (line.starts_with("RssAnon:")) memory.anonymous = kb / 1024;
    }
    return memory;
}

std::string ExeName(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// One sample: qor, qorclient and the engine's helper processes together.
struct Sample {
    std::string when;
    Memory service, client, helpers;
};

Sample Take(const std::string& when, pid_t service) {
    Sample sample{when, MemoryOf(service), {}, {0, 0}};
    for (pid_t pid : Descendants(service)) {
        const std::string exe = ExeName(pid);
        if (exe == "qorclient") sample.client = MemoryOf(pid);
        if (exe == "QtWebEngineProcess") {
            const Memory m = MemoryOf(pid);
            sample.helpers.resident += std::max(0.0, m.resident);
            sample.helpers.anonymous += std::max(0.0, m.anonymous);
        }
    }
    return sample;
}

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

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    // The portal and the IM server end on their own after a while should the bench not end
    // them: long enough for every round (a few seconds each) and the sign-in, as otherwise the
    // service would rightly lose its session when the portal goes away mid-run.
    const int lifetime = 600 + rounds * 20;
    peers::ProsodyPeer prosody(
        std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}}, lifetime);
    // The store names the programs' own version: no update comes to end the client.
    QorWorld world(WorldOptions{
        .store_version = "", .portal_settings = {}, .portal_lifetime_seconds = lifetime});
    if (!prosody.ready() || !world.ready()) return 2;
    portal_peer::Portal& portal = world.portal();
    const fs::path root = world.root();

    fs::remove(world.install() / "qorclient");
    Place(QOR_CLIENT_PROGRAM, world.install() / "qorclient");
    Place(QOR_CLIENT_SKIN_ARCHIVE, world.install() / "skin" / "client.ui");
    const fs::path screens = root / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    const fs::path state = root / "client.state", downloads = root / "client.downloads",
                   control = root / "client.control";
    std::ofstream(control).close();
    world.SetProgramEnv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string());
    world.SetProgramEnv("QOR_CLIENT_STATE_FILE", state.string());
    world.SetProgramEnv("QOR_CLIENT_DOWNLOAD_STATE_FILE", downloads.string());
    world.SetProgramEnv("QOR_CLIENT_TEST_CONTROL", control.string());

    const fs::path bundle = root / "ca.pem";
    std::ofstream(bundle) << ReadFile(portal.Address("ca_file")) << ReadFile(prosody.ca_file());
    SetSettingValue("ca_file", bundle.string());
    SetSettingValue("im_server", prosody.server());
    portal.Control(R"({"op":"user","name":"alice","password":"secret-1"})");
    SetSettingValue("install_dir", world.install().string() + "/");
    RsaKeyPairText device_key;
    ServiceSettings settings;
    if (OpenUserDatabase() != 1 || SaveCredentials("alice", "secret-1") != 1 ||
        !RsaGenerateKeyPair(device_key)) {
        return 3;
    }
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    if (SaveServiceVersion("alice", settings) != 1) return 4;
    CloseUserDatabase();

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
