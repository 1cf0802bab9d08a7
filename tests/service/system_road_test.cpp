// The whole system on one road, as a person clicks it: the real qor signs in with cached
// credentials and starts the real qorclient from its installation folder; on the demo store's
// own pages (local portal, real browser engine) the store home's download button fetches a
// game by torrent, the game page and the downloader show it running, the downloader's buttons
// pause and resume it, the library page's button installs and starts it; an announcement
// from prosody reaches the message page, the frame's logout button signs out and SIGTERM
// ends the service with every thread joined. The pages' buttons are found by selector and
// clicked in the page; the client's own buttons are clicked through its window. Each step
// is checked where the user would see it (page texts, files) and where the portal would (its
// request log), and pictures of the client's windows are kept in the test's output folder.
// The same road runs again as a normal user, with the engine's sandbox on.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>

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

// An element of a page, found by a CSS selector, as JavaScript.
std::string Element(const std::string& selector) {
    return "document.querySelector(" + portal_peer::Portal::Quoted(selector) + ")";
}

// Clicks what the selector finds in the page named `page`, as a person's click would reach
// the page's own handlers; false when the page or the element is not there.
bool Click(portal_peer::Portal& portal, const std::string& page, const std::string& selector) {
    return portal.Evaluate(page,
                           "(function (e) { if (!e || e.disabled) return 'missing'; e.click(); "
                           "return 'clicked'; })(" +
                               Element(selector) + ")",
                           5s) == "clicked";
}

// The text the element shows: "" while it or a holder is hidden, "missing" without it.
std::string TextOf(portal_peer::Portal& portal, const std::string& page,
                   const std::string& selector) {
    return portal
        .Evaluate(page,
                  "(function (e) { return !e ? 'missing' : e.closest('[hidden]') ? '' : "
                  "e.textContent.trim(); })(" +
                      Element(selector) + ")",
                  5s)
        .value_or("(no page " + page + ")");
}

// Waits until the element's text passes `good`; the last text seen goes to *seen.
bool WaitText(portal_peer::Portal& portal, const std::string& page, const std::string& selector,
              const std::function<bool(const std::string&)>& good, std::string* seen,
              std::chrono::seconds limit = kStepBound) {
    return WaitUntil(
        [&] {
            *seen = TextOf(portal, page, selector);
            return good(*seen);
        },
        limit);
}

std::function<bool(const std::string&)> Is(const std::string& text) {
    return [text](const std::string& seen) { return seen == text; };
}
std::function<bool(const std::string&)> StartsWith(const std::string& text) {
    return [text](const std::string& seen) { return seen.starts_with(text); };
}

// The client's window driver (its files in a folder): a command is sent again while its
// control is not shown yet, until the client answers that it ran.
class WindowDriver {
public:
    explicit WindowDriver(fs::path folder) : folder_(std::move(folder)) {}
    bool Run(const std::string& command, std::chrono::seconds limit = kStepBound) {
        return WaitUntil(
            [&] {
                const std::string mine = std::to_string(++seq_);
                std::ofstream(folder_ / "commands", std::ios::app)
                    << mine << " " << command << "\n";
                std::string answer;
                WaitUntil(
                    [&] {
                        for (const std::string& line : Lines(ReadFile(folder_ / "answers")))
                            if (line.starts_with(mine + " ")) answer = line.substr(mine.size() + 1);
                        return !answer.empty();
                    },
                    5s);
                return answer == "ok";
            },
            limit);
    }
    std::string Answers() const { return ReadFile(folder_ / "answers"); }

private:
    fs::path folder_;
    int seq_ = 0;
};

std::string CommandLine(pid_t pid) {
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

uid_t RealUid(pid_t pid) {
    for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
}

std::string UserNamespace(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/user", error).string();
}

struct RoadUser {
    bool unprivileged = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The road; pictures go to the output folder below `shots`.
void RunRoad(const RoadUser& user, const fs::path& shots) {
    const auto began = Clock::now();
    peers::ProsodyPeer prosody(
        std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}});
    ASSERT_TRUE(prosody.ready());
    QorWorld world;
    ASSERT_TRUE(world.ready());
    portal_peer::Portal& portal = world.portal();
    const fs::path root = world.root();
    fs::create_directories(shots);
    for (const auto& entry : fs::directory_iterator(shots))
        if (entry.path().extension() == ".png") fs::remove(entry.path());
    // The client draws its pictures into the world (owned by whoever runs the programs);
    // they are copied out when the road ends, also when it ends early.
    const fs::path pictures = root / "pictures";
    fs::create_directories(pictures);
    struct CopyOut {
        fs::path from, to;
        ~CopyOut() {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(from, ignored))
                if (entry.path().extension() == ".png")
                    fs::copy_file(entry.path(), to / entry.path().filename(),
                                  fs::copy_options::overwrite_existing, ignored);
        }
    } copy_out{pictures, shots};

    // The real client (and its skin) in the installation folder instead of the stand-in.
    fs::remove(world.install() / "qorclient");
    Place(QOR_CLIENT_PROGRAM, world.install() / "qorclient");
    Place(QOR_CLIENT_SKIN_ARCHIVE, world.install() / "skin" / "client.ui");
    const fs::path screens = root / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    const fs::path state = root / "client.state";
    const fs::path download_state = root / "client.downloads";
    const fs::path control = root / "client.control";
    std::ofstream(control).close();
    world.SetProgramEnv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string());
    world.SetProgramEnv("QOR_CLIENT_STATE_FILE", state.string());
    world.SetProgramEnv("QOR_CLIENT_DOWNLOAD_STATE_FILE", download_state.string());
    world.SetProgramEnv("QOR_CLIENT_TEST_CONTROL", control.string());
    fs::create_directories(root / "driver");
    world.SetProgramEnv("QOR_CLIENT_DRIVER", (root / "driver").string());
    world.SetProgramEnv("QOR_CLIENT_SNAPSHOT", (pictures / "last-page.png").string());
    WindowDriver driver(root / "driver");
    // A picture of the frame (or of the downloader), once the client wrote it; the test
    // mode's panel of raw command links is hidden first, so the page shows what a person sees.
    auto snapshot = [&](const std::string& name, const char* verb = "frame-snapshot",
                        const std::string& page = "") {
        if (!page.empty()) {
            portal.Evaluate(page,
                            "document.querySelectorAll('.test-panel').forEach(function (e) { "
                            "e.hidden = true; })",
                            5s);
            // One more round trip: the page has drawn itself without the panel by then.
            portal.Evaluate(page, "0", 5s);
        }
        const fs::path file = pictures / (name + ".png");
        std::ofstream(control, std::ios::app) << verb << " " << file.string() << "\n";
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(file); }, kStepBound)) << name;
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

    // The store's first game, as the portal describes it (setup.sh, bin/game in g1001.zip):
    // its setup writes a marker, its program runs the fake game. Served as a torrent whose web
    // seed is the portal's download server, large enough to be seen downloading while the
    // server is slow.
    const std::string key = "g1001";
    const std::string name = "星际远征";
    const fs::path game_log = root / "game.log";
    const fs::path go = root / "game.go";
    const fs::path zip = root / "g1001.zip";
    std::string data(4 * 1024 * 1024, '\0');
    std::mt19937 noise(11);
    for (char& c : data) c = static_cast<char>(noise());
    const std::string setup =
        "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo installed > setup.marker\n";
    const std::string program = "#!/bin/sh\nexec '" + std::string(QOR_FAKE_GAME) + "' " + key +
                                " '" + game_log.string() + "' '" + go.string() + "' 42\n";
    using sevenzip_test::Kind;
    ASSERT_TRUE(sevenzip_test::WriteArchive(zip.string(), sevenzip_test::Format::Zip,
                                            {{"setup.sh", setup, Kind::File, 0755},
                                             {"bin/", "", Kind::Dir, 0755},
                                             {"bin/game", program, Kind::File, 0755},
                                             {"data/", "", Kind::Dir, 0755},
                                             {"data/level1.pak", data}}));
    const std::string torrent_path = "/games/" + key + ".torrent";
    JsonDoc torrent(portal.Control(R"({"op":"torrent","path":")" + torrent_path +
                                   R"(","name":"g1001.zip","piece_length":65536,"source":")" +
                                   zip.string() + R"("})"));
    ASSERT_FALSE(torrent.Text({"info_hash"}).empty());
    // Test pages ask the client for progress while a download runs, as the demo's pages do.
    portal.Control(R"({"op":"set","page_polling":true})");

    if (user.unprivileged) world.RunAs(user.uid, user.gid);

    // How long each leg took, printed at the end.
    std::string legs;
    auto leg = [&, last = Clock::now()](const char* name) mutable {
        const auto now = Clock::now();
        legs += std::string(" ") + name + "=" +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
        last = now;
    };
    // Login: passport, portal, messaging; the service starts the real client signed in.
    QorRun& run = world.Start();
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(state).find("logged_in=1") != std::string::npos; },
                          kStartBound))
        << run.Trace() << ReadFile(state);
    EXPECT_TRUE(HasRequest(portal, "/sso/gettoken", "username=alice"));
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/user/login.do"})"));
    snapshot("1-signed-in");
    leg("sign-in");

    std::string seen;
    // The store home: the demo games as cards, the first one with its name and button.
    const std::string store = portal.Url("store_server", "/");
    ASSERT_TRUE(portal.Navigate(store)) << run.Trace();
    const std::string card = ".card[data-game=\"" + key + "\"]";
    EXPECT_EQ(TextOf(portal, "store", card + " .name"), name);
    EXPECT_EQ(TextOf(portal, "store", "#download-" + key), "免费下载");
    EXPECT_GE(std::atoi(portal.Evaluate("store", "document.querySelectorAll('.card').length")
                            .value_or("0")
                            .c_str()),
              6);
    snapshot("2-store-home", "frame-snapshot", "store");

    // Its card's download button, clicked once: the client keeps a download until the
    // service's settings (the download folder) have reached it, then runs it once.
    portal.Control(R"({"op":"mode","server":"download","mode":"slow","rate":131072})");
    const auto queued = [&](CommandCode code) {
        const std::string prefix =
            "qor: service_queue " + std::to_string(CommandIdForCode(code)) + " ";
        const auto lines = Lines(run.Trace());
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    };
    ASSERT_TRUE(Click(portal, "store", "#download-" + key)) << run.Trace();
    ASSERT_TRUE(WaitUntil([&] { return queued(CodeAddDownload) > 0; }, kStepBound))
        << run.Trace() << LogSummary(portal);
    EXPECT_TRUE(WaitText(portal, "store", "#toast", Is("已加入下载队列：" + name), &seen)) << seen;
    EXPECT_TRUE(
        WaitUntil([&] { return HasRequest(portal, torrent_path, "uuid=" + key); }, kStepBound));
    EXPECT_EQ(queued(CodeAddDownload), 1) << "one click, one download";

    // The card's name leads to the game page, whose button follows the download.
    ASSERT_TRUE(Click(portal, "store", card + " a.name"));
    const std::string game_page = portal.Url("store_server", "/game/show/id/" + key);
    ASSERT_TRUE(portal.WaitForPage(R"("url":")" + game_page + R"(")", "game")) << run.Trace();
    EXPECT_TRUE(WaitText(portal, "game", "#game-button", StartsWith("下载中"), &seen)) << seen;
    leg("store");
    snapshot("3-game-page", "frame-snapshot", "game");

    leg("game-page");
    // The frame's download counter opens the downloader, whose page lists the running
    // download with its progress; its buttons pause and resume it.
    ASSERT_TRUE(driver.Run("click downloadstatus")) << driver.Answers();
    ASSERT_TRUE(portal.WaitForPage(R"("page":"download")", "download")) << run.Trace();
    const std::string row = ".download-row[data-game=\"" + key + "\"]";
    EXPECT_EQ(TextOf(portal, "download", row + " .name"), name);
    EXPECT_TRUE(WaitText(
        portal, "download", row + " .percent",
        [](const std::string& text) {
            const int percent = std::atoi(text.c_str());
            return text.ends_with("%") && percent > 0 && percent < 100;
        },
        &seen))
        << seen << run.Trace();
    EXPECT_EQ(TextOf(portal, "download", "#download-count"), "1 个任务，1 个下载中");
    snapshot("4-downloader-running", "downloader-snapshot", "download");
    ASSERT_TRUE(Click(portal, "download", "#pause-" + key));
    EXPECT_TRUE(WaitUntil([&] { return queued(CodePauseDownload) > 0; }, kStepBound))
        << run.Trace();
    EXPECT_TRUE(WaitText(portal, "download", row + " .speed", Is("已暂停"), &seen)) << seen;
    // A paused torrent lets its web seed go; it comes back at full speed.
    portal.Control(R"({"op":"mode","server":"download","mode":"normal"})");
    ASSERT_TRUE(Click(portal, "download", "#resume-" + key));
    EXPECT_TRUE(WaitUntil([&] { return queued(CodeResumeDownload) > 0; }, kStepBound))
        << run.Trace();

    leg("downloader");
    // The torrent completes: the whole archive in the game's download folder
    // (the account's default download folder: the file cache), the downloader says so and
    // offers to install.
    const fs::path folder = world.install() / "user_files" / "file_cache" / key;
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(folder / "g1001.zip") == ReadFile(zip); }, 60s))
        << run.Trace() << LogSummary(portal);
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/games/files/g1001.zip"})"));
    EXPECT_TRUE(WaitText(portal, "download", row + " .speed", Is("下载完成"), &seen)) << seen;
    EXPECT_EQ(TextOf(portal, "download", "#install-" + key), "安装");
    leg("download-done");
    // The downloader closes by its own close button.
    ASSERT_TRUE(driver.Run("click pagearea:closebtn")) << driver.Answers();
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(download_state).find("downloader_open=0") != std::string::npos; },
        kStepBound))
        << ReadFile(download_state);

    // The library: the header's link, then the game in the list; its button installs the
    // downloaded game (the archive's setup writes its marker), then starts it.
    ASSERT_TRUE(Click(portal, "game", "#nav-library"));
    const std::string library = portal.Url("user_web_host", "/user/game/active.do");
    ASSERT_TRUE(portal.WaitForPage(R"("url":")" + library + R"(")", "library")) << run.Trace();
    ASSERT_TRUE(Click(portal, "library", "#library-" + key));
    const std::string chosen = library + "?game_id=" + key;
    ASSERT_TRUE(portal.WaitForPage(R"("url":")" + chosen + R"(")", "library")) << run.Trace();
    ASSERT_TRUE(WaitText(portal, "library", "#game-button", Is("安装游戏"), &seen))
        << seen << run.Trace();
    ASSERT_TRUE(Click(portal, "library", "#game-button"));
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(folder / "setup.marker") == "installed\n"; }, kStepBound))
        << run.Trace();
    EXPECT_EQ(ReadFile(folder / "data" / "level1.pak"), data);
    ASSERT_TRUE(WaitText(portal, "library", "#game-button", Is("开始游戏"), &seen))
        << seen << run.Trace();
    EXPECT_EQ(TextOf(portal, "library", ".library-item[data-game=\"" + key + "\"] .name"), name);
    snapshot("5-library-installed", "frame-snapshot", "library");

    leg("library-install");
    // Started from the same button: the fake game takes its lock, reports, and ends when
    // told.
    ASSERT_TRUE(Click(portal, "library", "#game-button"));
    ASSERT_TRUE(WaitUntil([&] { return HasLine(game_log, "reported"); }, kStepBound))
        << run.Trace() << ReadFile(game_log);
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/"})"));
    EXPECT_TRUE(WaitUntil([&] { return HasRequest(portal, "/", key + "&level-up&"); }, kStepBound));
    std::ofstream(go) << "go";
    ASSERT_TRUE(WaitUntil([&] { return HasLine(game_log, "ended"); }, kStepBound))
        << ReadFile(game_log);

    leg("play");
    // An announcement from the system reaches the message file and the message page, which
    // lists it with its date; its delete button takes it away.
    const fs::path messages = world.install() / "user_files" / "alice" / "MyMessage.xml";
    EXPECT_TRUE(WaitUntil(
        [&] {
            prosody.Announce("1##Greeting##Hello from the portal##");
            return ReadFile(messages).find("Greeting") != std::string::npos;
        },
        kStepBound));
    ASSERT_TRUE(portal.Navigate(portal.Url("user_web_host", "/user/message.do"))) << run.Trace();
    EXPECT_TRUE(WaitText(portal, "message", "#message-list .message .title", Is("Greeting"), &seen))
        << seen << run.Trace();
    EXPECT_EQ(TextOf(portal, "message", "#message-list .message .content"),
              "Hello from the portal");
    EXPECT_TRUE(WaitText(
        portal, "message", "#message-list .message .time",
        [](const std::string& text) { return text.size() >= 10 && text[4] == '-'; }, &seen))
        << seen;
    EXPECT_EQ(TextOf(portal, "message", "#message-empty"), "");
    snapshot("6-messages", "frame-snapshot", "message");
    ASSERT_TRUE(Click(portal, "message", "#message-list .message .remove"));
    EXPECT_TRUE(WaitUntil([&] { return queued(CodeDeleteMessage) > 0; }, kStepBound))
        << run.Trace();
    EXPECT_TRUE(WaitText(portal, "message", "#message-empty", Is("暂无消息"), &seen)) << seen;

    leg("messages");
    if (user.unprivileged) {
        // The programs run as the user, and the engine's pages in a sandbox of their own.
        EXPECT_EQ(RealUid(run.pid()), user.uid);
        // The engine's pages are forked from its sandboxed zygote and keep its command
        // line; they and that zygote live in a user namespace of their own.
        auto listing = [&] {
            std::string all;
            for (pid_t pid : Descendants(run.pid()))
                all +=
                    std::to_string(pid) + " " + UserNamespace(pid) + " " + CommandLine(pid) + "\n";
            return all;
        };
        int sandboxed = 0;
        for (pid_t pid : Descendants(run.pid())) {
            const std::string line = CommandLine(pid);
            if (line.find("QtWebEngineProcess") == std::string::npos) {
                EXPECT_EQ(RealUid(pid), user.uid) << line;
                continue;
            }
            EXPECT_EQ(line.find("--no-sandbox"), std::string::npos) << line;
            sandboxed += UserNamespace(pid) != UserNamespace(getpid());
        }
        EXPECT_GE(sandboxed, 2) << listing();
    }

    // Logout by the frame's button, confirmed in the client's question window: the client
    // tells the service, the service asks it to finish, its logout page takes the portal
    // session away and the second logout signs the service out for good.
    ASSERT_TRUE(driver.Run("click logout")) << driver.Answers();
    EXPECT_TRUE(driver.Run("click confirmtext:okbtn")) << driver.Answers();
    EXPECT_TRUE(PortalSaw(portal, R"({"kind":"request","path":"/user/logout.do"})"));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(state).find("logged_in=0") != std::string::npos; },
                          kStepBound))
        << ReadFile(state);
    EXPECT_TRUE(WaitUntil([&] { return queued(CodeLogout) == 2; }, kStepBound)) << run.Trace();

    leg("logout");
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
    // The user's database, read here as its owner.
    if (user.unprivileged) world.GiveTo(geteuid(), getegid());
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
              << " ms;" << legs << "\n";
}

TEST(SystemRoadTest, LoginDownloadInstallPlayLibraryMessageLogoutAndShutDown) {
    RunRoad({}, QOR_SYSTEM_ROAD_ARTEFACTS);
}

// The same road as a normal user: the programs run under an unprivileged uid and the browser
// engine keeps its sandbox on (its pages in user and pid namespaces of their own).
TEST(SystemRoadTest, SameRoadAsANormalUserWithTheEngineSandboxOn) {
    if (geteuid() != 0) GTEST_SKIP() << "starting the programs as another user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "this machine has no user \"nobody\" to run as";
    if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "setpriv or unshare is not installed";
    const std::string probe = "/usr/bin/setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                              " --regid=" + std::to_string(nobody->pw_gid) +
                              " --clear-groups /usr/bin/unshare --user --pid --net --fork true" +
                              " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
        GTEST_SKIP() << "a normal user cannot make user, pid and network namespaces here "
                        "(the kernel or container forbids unprivileged user namespaces), so "
                        "the browser engine could not sandbox its pages";
    }
    RunRoad({true, nobody->pw_uid, nobody->pw_gid},
            fs::path(QOR_SYSTEM_ROAD_ARTEFACTS) / "normal-user");
}

}  // namespace
}  // namespace qor_program_test
