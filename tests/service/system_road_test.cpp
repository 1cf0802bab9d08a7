// The whole system on one road: the real qor signs in with cached credentials and starts the
// real qorclient from its installation folder; the client's store pages (local portal, real
// browser engine) download a game by torrent, install it, start it; the library page shows
// it, an announcement from prosody reaches the message page, the user logs out and SIGTERM
// ends the service with every thread joined. Each step is checked where the user would see
// it (page calls, files) and where the portal would (its request log).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/command_catalogue.h"
#include "core/rsa.h"
#include "core/single_instance.h"
#include "platform/os/registry_store.h"
#include "service/db/user_data.h"
#include "tests/peers/prosody_peer.h"
#include "tests/platform/sevenzip/archive_maker.h"
#include "tests/service/play_time_rows.h"
#include "tests/service/qor_program_harness.h"

namespace qor_program_test {
namespace {

using portal_peer::JsonDoc;

constexpr auto kStartBound = 25s;
constexpr auto kStepBound = 15s;

// Waits, bounded, for a portal log entry whose fields equal the given ones (a JSON object).
bool PortalSaw(portal_peer::Portal& portal, const std::string& match,
               std::chrono::seconds limit = kStepBound) {
    JsonDoc reply(portal.Control(R"({"op":"wait","match":)" + match + R"(,"timeout":)" +
                                 test_wait::Seconds(static_cast<int>(limit.count())) + "}"));
    return reply.Text({"ok"}) == "true" || reply.Text({"ok"}) == "1";
}

// The arguments of each call of fn on a page.
std::vector<std::vector<std::string>> Calls(portal_peer::Portal& portal, const std::string& page,
                                            const std::string& fn) {
    std::vector<std::vector<std::string>> calls;
    JsonDoc log(portal.Control(R"({"op":"log"})"));
    for (JsonNode* entry : log.Items({"entries"})) {
        if (JsonDoc::Text(JsonDoc::Find(entry, {"kind"})) != "call" ||
            JsonDoc::Text(JsonDoc::Find(entry, {"page"})) != page ||
            JsonDoc::Text(JsonDoc::Find(entry, {"fn"})) != fn)
            continue;
        std::vector<std::string> args;
        if (JsonNode* list = JsonDoc::Find(entry, {"args"})) {
            for (JsonIterator it = JsonBegin(list); it != nullptr && it != JsonEnd(list); ++it)
                args.push_back(JsonDoc::Text(*it));
        }
        calls.push_back(args);
    }
    return calls;
}

// The portal's log in short, for failure messages.
std::string LogSummary(portal_peer::Portal& portal) {
    std::string out;
    JsonDoc log(portal.Control(R"({"op":"log"})"));
    for (JsonNode* entry : log.Items({"entries"})) {
        for (const char* field : {"kind", "server", "page", "fn", "path", "query"})
            out += JsonDoc::Text(JsonDoc::Find(entry, {field})) + " ";
        if (JsonNode* args = JsonDoc::Find(entry, {"args"})) {
            char* text = JsonAsString(args);
            if (text) out += std::string(text).substr(0, 200);
            JsonFree(text);
        }
        out += "\n";
    }
    return out;
}

bool HasLine(const fs::path& file, const std::string& line) {
    const std::vector<std::string> lines = Lines(ReadFile(file));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasRequest(portal_peer::Portal& portal, const std::string& path, const std::string& query) {
    JsonDoc log(portal.Control(R"({"op":"log"})"));
    for (JsonNode* entry : log.Items({"entries"})) {
        if (JsonDoc::Text(JsonDoc::Find(entry, {"kind"})) == "request" &&
            JsonDoc::Text(JsonDoc::Find(entry, {"path"})) == path &&
            JsonDoc::Text(JsonDoc::Find(entry, {"query"})).find(query) != std::string::npos)
            return true;
    }
    return false;
}

TEST(SystemRoadTest, LoginDownloadInstallPlayLibraryMessageLogoutAndShutDown) {
    const auto began = Clock::now();
    peers::ProsodyPeer prosody(
        std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}});
    ASSERT_TRUE(prosody.ready());
    QorWorld world;
    ASSERT_TRUE(world.ready());
    portal_peer::Portal& portal = world.portal();
    const fs::path root = world.root();
    const fs::path shots = QOR_SYSTEM_ROAD_ARTEFACTS;
    fs::create_directories(shots);

    // The real client (and its skin) in the installation folder instead of the stand-in.
    fs::remove(world.install() / "qorclient");
    Place(QOR_CLIENT_PROGRAM, world.install() / "qorclient");
    Place(QOR_CLIENT_SKIN_ARCHIVE, world.install() / "skin" / "client.ui");
    const fs::path screens = root / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    const fs::path state = root / "client.state";
    const fs::path control = root / "client.control";
    std::ofstream(control).close();
    world.SetProgramEnv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string());
    world.SetProgramEnv("QOR_CLIENT_STATE_FILE", state.string());
    world.SetProgramEnv("QOR_CLIENT_TEST_CONTROL", control.string());
    fs::create_directories(root / "driver");
    world.SetProgramEnv("QOR_CLIENT_DRIVER", (root / "driver").string());
    world.SetProgramEnv("QOR_CLIENT_SNAPSHOT", (shots / "last-page.png").string());
    auto snapshot = [&](const std::string& name) {
        std::ofstream(control, std::ios::app)
            << "frame-snapshot " << (shots / (name + ".png")).string() << "\n";
    };

    // One CA file for the portal's passport and prosody; the account exists on both.
    const fs::path bundle = root / "ca.pem";
    std::ofstream(bundle) << ReadFile(portal.Address("ca_file")) << ReadFile(prosody.ca_file());
    ASSERT_TRUE(SetSettingValue("ca_file", bundle.string()));
    ASSERT_TRUE(SetSettingValue("im_server", prosody.server()));
    portal.Control(R"({"op":"user","name":"alice","password":"secret-1"})");

    // A former run kept the credentials with automatic login on.
    ASSERT_TRUE(SetSettingValue("install_dir", world.install().string() + "/"));
    ASSERT_EQ(OpenUserDatabase(), 1);
    ASSERT_EQ(SaveCredentials("alice", "secret-1"), 1);
    RsaKeyPairText device_key;
    ASSERT_TRUE(RsaGenerateKeyPair(device_key));
    ServiceSettings settings;
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    ASSERT_EQ(SaveServiceVersion("alice", settings), 1);
    CloseUserDatabase();

    // The game: a zip with its setup (writes a marker) and a program that runs the fake game,
    // served as a torrent whose web seed is the portal's download server.
    const std::string key = "g7001";
    const fs::path game_log = root / "game.log";
    const fs::path go = root / "game.go";
    const fs::path zip = root / "game.zip";
    std::string data(300 * 1024, '\0');
    std::mt19937 noise(11);
    for (char& c : data) c = static_cast<char>(noise());
    const std::string setup =
        "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo installed > setup.marker\n";
    const std::string program = "#!/bin/sh\nexec '" + std::string(QOR_FAKE_GAME) + "' " + key +
                                " '" + game_log.string() + "' '" + go.string() + "' 42\n";
    using sevenzip_test::Kind;
    ASSERT_TRUE(sevenzip_test::WriteArchive(zip.string(), sevenzip_test::Format::Zip,
                                            {{"setup/", "", Kind::Dir, 0755},
                                             {"setup/setup.sh", setup, Kind::File, 0755},
                                             {"bin/", "", Kind::Dir, 0755},
                                             {"bin/game.sh", program, Kind::File, 0755},
                                             {"data/level1.pak", data}}));
    const std::string torrent_path = "/games/" + key + ".torrent";
    JsonDoc torrent(portal.Control(R"({"op":"torrent","path":")" + torrent_path +
                                   R"(","name":"game.zip","source":")" + zip.string() + R"("})"));
    ASSERT_FALSE(torrent.Text({"info_hash"}).empty());
    ASSERT_NE(
        portal.Control(
            R"({"op":"game","game":{"uuid":")" + key +
            R"(","name_cn":"Road Game","exe_logo":"logo.jpg","install_name":"setup\\setup.sh",)"
            R"("zip_name":"game.zip","reg_key":"","reg_path":"","exe_name":"bin\\game.sh"}})"),
        "");

    // Login: passport, portal, messaging; the service starts the real client signed in.
    QorRun& run = world.Start();
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(state).find("logged_in=1") != std::string::npos; },
                          kStartBound))
        << run.Trace() << ReadFile(state);
    EXPECT_TRUE(HasRequest(portal, "/sso/gettoken", "username=alice"));
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/user/login.do"})"));
    snapshot("1-signed-in");

    // The store page, then its download link for the game.
    const std::string download_url = portal.Url("download_server", torrent_path) + "?uuid=" + key;
    ASSERT_TRUE(portal.Navigate(portal.Url("store_server", "/"))) << run.Trace();
    // The client refuses a download until the service's settings (the download folder) have
    // reached it; like a person whose first click did nothing, the page clicks again.
    const std::string add_line =
        "qor: service_queue " + std::to_string(CommandIdForCode(CodeAddDownload)) + " 3312";
    auto added = [&] {
        const auto lines = Lines(run.Trace());
        return std::count(lines.begin(), lines.end(), add_line);
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            portal.Control(
                R"({"op":"next","page":"store","action":{"command":"client://download-game/)" +
                key + "@" + download_url + R"("}})");
            return WaitUntil([&] { return added() > 0; }, 2s);
        },
        kStepBound))
        << run.Trace() << LogSummary(portal);
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"call","page":"store","fn":"__command"})"));
    snapshot("2-store");

    // The torrent completes: the whole archive in the game's download folder.
    // (The account's default download folder: the file cache.)
    const fs::path folder = world.install() / "user_files" / "file_cache" / key;
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder / "game.zip") == ReadFile(zip); }, 20s))
        << run.Trace() << LogSummary(portal) << [&] {
               std::string found;
               for (const auto& e : fs::recursive_directory_iterator(root))
                   if (e.path().filename() == "game.zip") found += e.path().string() + "\n";
               return found;
           }();
    EXPECT_TRUE(HasRequest(portal, torrent_path, "uuid=" + key));
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/games/files/game.zip"})"));

    // Installed from the page: extracted, the setup from the archive wrote its marker.
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://install-game/)" + key +
                   R"("}})");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(folder / "setup" / "setup.marker") == "installed\n"; }, kStepBound))
        << run.Trace();
    EXPECT_EQ(ReadFile(folder / "data" / "level1.pak"), data);

    // Started from the page: the fake game takes its lock, reports, and ends when told.
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://start-game/)" + key +
                   R"("}})");
    ASSERT_TRUE(WaitUntil([&] { return HasLine(game_log, "reported"); }, kStepBound))
        << run.Trace() << ReadFile(game_log);
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/"})"));
    EXPECT_TRUE(WaitUntil([&] { return HasRequest(portal, "/", key + "&level-up&"); }, kStepBound));
    std::ofstream(go) << "go";
    ASSERT_TRUE(WaitUntil([&] { return HasLine(game_log, "ended"); }, kStepBound))
        << ReadFile(game_log);

    // The library page lists the game as downloaded whole.
    ASSERT_TRUE(portal.Navigate(portal.Url("user_web_host", "/user/game/active.do")))
        << run.Trace();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& call : Calls(portal, "library", "SetGameInfo"))
                if (call.size() >= 2 && call[0] == key && call[1] == "100") return true;
            return false;
        },
        kStepBound))
        << run.Trace();
    snapshot("3-library");

    // An announcement from the system reaches the message file and the message page.
    const fs::path messages = world.install() / "user_files" / "alice" / "MyMessage.xml";
    EXPECT_TRUE(WaitUntil(
        [&] {
            prosody.Announce("1##Greeting##Hello from the portal##");
            return ReadFile(messages).find("Greeting") != std::string::npos;
        },
        kStepBound));
    ASSERT_TRUE(portal.Navigate(portal.Url("user_web_host", "/user/message.do"))) << run.Trace();
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& call : Calls(portal, "message", "AddMessage"))
                for (const std::string& arg : call)
                    if (arg.find("Greeting") != std::string::npos) return true;
            return false;
        },
        kStepBound))
        << run.Trace();
    snapshot("4-messages");
    std::this_thread::sleep_for(300ms);

    // Logout from the page, confirmed in the client's question window: the client tells the
    // service, the service asks it to finish, its logout page takes the portal session away
    // and the second logout signs the service out for good.
    const fs::path driver = root / "driver";
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://logout/"}})");
    int seq = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto answers = Lines(ReadFile(driver / "answers"));
            if (std::find(answers.begin(), answers.end(), std::to_string(seq) + " ok") !=
                answers.end())
                return true;
            if (seq == 0 || std::any_of(answers.begin(), answers.end(), [&](const auto& line) {
                    return line.starts_with(std::to_string(seq) + " ");
                }))
                std::ofstream(driver / "commands", std::ios::app)
                    << ++seq << " click confirmtext:okbtn\n";
            return false;
        },
        kStepBound))
        << ReadFile(driver / "answers");
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/user/logout.do"})"));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(state).find("logged_in=0") != std::string::npos; },
                          kStepBound))
        << ReadFile(state);
    const std::string logout_line =
        "qor: service_queue " + std::to_string(CommandIdForCode(CodeLogout)) + " 7";
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto lines = Lines(run.Trace());
            return std::count(lines.begin(), lines.end(), logout_line) == 2;
        },
        kStepBound))
        << run.Trace();
    snapshot("5-signed-out");
    std::this_thread::sleep_for(300ms);

    // Shut-down: every thread joined before the database closed, exit 0.
    run.Signal(SIGTERM);
    EXPECT_EQ(run.ExitCode(10s), 0) << run.Trace();
    const std::vector<std::string> trace = Lines(run.Trace());
    auto at = [&](const std::string& line) {
        return std::find(trace.begin(), trace.end(), "qor: " + line) - trace.begin();
    };
    const std::ptrdiff_t closed = at("database closed");
    ASSERT_LT(closed, static_cast<std::ptrdiff_t>(trace.size())) << run.Trace();
    for (const char* joined :
         {"joined ping", "joined service_queue reader", "joined service commands",
          "joined processor", "joined extraction jobs", "joined torrent monitor"}) {
        EXPECT_LT(at(joined), closed) << joined;
    }
    // The game's play time is in the database.
    bool played = false;
    for (const auto& row : service_test::PlayTimeRows()) played |= !row.empty() && row[0] == key;
    EXPECT_TRUE(played);
    // Signed out for good: the cached credentials are gone.
    ASSERT_EQ(OpenUserDatabase(), 1);
    std::string cached_name, cached_password;
    LoadCachedCredentials(cached_name, cached_password);
    EXPECT_EQ(cached_name, "");
    CloseUserDatabase();
    std::cout << "system road: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
              << " ms\n";
}

}  // namespace
}  // namespace qor_program_test
