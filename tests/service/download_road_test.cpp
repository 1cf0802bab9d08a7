// The service's half of a game's whole road, with every part real: the client's commands
// go through "service_queue" to the service's handlers, the game is downloaded by the
// torrent session from the local seeder, extracted by our archive layer, its setup from the
// archive runs, and the game program (a stand-in process started by the service) takes its
// lock, reads its own queue, sends its statistics and ends. The client's side is a reader
// of "browser_queue" in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "platform/image/cx_image.h"
#include "platform/torrent/torrent_session.h"
#include "service/db/user_data.h"
#include "service/game_install.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/torrent_service.h"
#include "tests/platform/sevenzip/archive_maker.h"
#include "tests/platform/torrent/seeder_process.h"
#include "tests/service/frame_log.h"
#include "tests/service/play_time_rows.h"
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sevenzip_test::Kind;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a file that another process appends to.
std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool HasLine(const fs::path& path, const std::string& line) {
    for (const auto& l : Lines(path)) {
        if (l == line) return true;
    }
    return false;
}

// The records of a list message up to its terminating record (empty key).
std::vector<GameRecord> Records(const std::string& payload) {
    std::vector<GameRecord> out;
    for (std::size_t at = 0; at + sizeof(GameRecord) <= payload.size(); at += sizeof(GameRecord)) {
        GameRecord record{};
        std::memcpy(&record, payload.data() + at, sizeof record);
        if (record.gd_uuid[0] == '\0') break;
        out.push_back(record);
    }
    return out;
}

class DownloadRoadTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Qt takes the first thread that uses it for its main thread; as in the program, that
        // is this one, not the queue reader that converts the icon (its end would leave Qt's
        // plugins with a freed thread at exit).
        CxImage().Load("", kCxImageJpg);
        scratch_ = install().parent_path();
        SetEnv("HOME", scratch_.string());
        SetEnv("XDG_CONFIG_HOME", (scratch_ / "config").string());
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            SetEnv(proxy, std::nullopt);
        fs::create_directories(scratch_ / "Desktop");
        ASSERT_TRUE(SetSettingValue(wintorrent::kTorrentListenSetting, "127.0.0.1:0"));
        JsonDoc session(portal().Control(R"({"op":"session","user":"alice"})"));
        sid_ = session.Text({"sid"});
        ASSERT_FALSE(sid_.empty());
        ServiceContext::Instance().set_user_name("alice");
        ServiceContext::Instance().set_sid(sid_);
        ASSERT_TRUE(
            QueueManager::Instance().StartQueueListener(kServiceQueueName, ServiceQueueCallback));
    }
    void TearDown() override {
        QueueManager::Instance().StopQueueListener(kServiceQueueName);
        EXPECT_TRUE(StopServiceCommands(std::chrono::seconds(10)));
        EXPECT_TRUE(WaitForInstallsForTesting(10000));
        StopTorrentService();
        ServiceTest::TearDown();
    }

    fs::path scratch_;
    std::string sid_;
};

TEST_F(DownloadRoadTest, DownloadInstallPlayAndTheGamesEnd) {
    const std::string key = "g7001";
    const fs::path seeds = scratch_ / "seeds";
    const fs::path game_log = scratch_ / "game.log";
    const fs::path go = scratch_ / "game.go";
    fs::create_directories(seeds);

    // The game's archive: its setup, the program that starts the game, and some data that
    // spans several torrent pieces.
    std::string data(700 * 1024, '\0');
    std::mt19937 noise(7);
    for (char& c : data) c = static_cast<char>(noise());
    const std::string setup =
        "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo installed > setup.marker\n";
    const std::string program = "#!/bin/sh\nexec '" + std::string(QOR_FAKE_GAME) + "' " + key +
                                " '" + game_log.string() + "' '" + go.string() + "' 42\n";
    ASSERT_TRUE(sevenzip_test::WriteArchive((seeds / "game.zip").string(),
                                            sevenzip_test::Format::Zip,
                                            {{"setup/", "", Kind::Dir, 0755},
                                             {"setup/setup.sh", setup, Kind::File, 0755},
                                             {"bin/", "", Kind::Dir, 0755},
                                             {"bin/game.sh", program, Kind::File, 0755},
                                             {"data/level1.pak", data}}));
    // The seeder keeps a payload whose size it is told; a size in megabytes that is a
    // multiple of 2^-20 reads back exactly.
    char megabytes[64];
    std::snprintf(megabytes, sizeof megabytes, "%.20f",
                  static_cast<double>(fs::file_size(seeds / "game.zip")) / (1024.0 * 1024.0));
    torrent_test::SeederProcess seeder(
        {"--dir", seeds.string(), "--torrent", std::string("game.zip:") + megabytes});
    ASSERT_TRUE(seeder.ok());
    const std::string url = seeder.torrent().url;
    ASSERT_EQ(Slurp(seeder.torrent().path), Slurp(seeds / "game.zip"));

    ASSERT_NE(
        portal().Control(
            R"({"op":"game","game":{"uuid":")" + key +
            R"(","name_cn":"Road Game","exe_logo":"logo.jpg","install_name":"setup\\setup.sh",)"
            R"("zip_name":"game.zip","reg_key":"","reg_path":"","exe_name":"bin\\game.sh"}})"),
        "");
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    ASSERT_EQ(StartTorrentService(), kTorrentOk);

    // The client adds the download into the user's download folder; the service makes the
    // game's folder there.
    const fs::path folder = scratch_ / "downloads" / key;
    fs::create_directories(folder.parent_path());
    GameRecord add{};
    SetRecordText(add.gd_uuid, key);
    SetRecordText(add.gd_name, "Road Game");
    SetRecordText(add.http_url, url);
    SetRecordText(add.download_path, folder.string());
    ASSERT_TRUE(SendCommand(CodeAddDownload, &add, sizeof add, kServiceQueueName));
    const auto lists = client.Wait(CodeDownloadList, 1);
    ASSERT_EQ(lists.size(), 1u);
    const auto listed = Records(lists[0]);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(RecordText(listed[0].gd_uuid), key);
    EXPECT_EQ(RecordText(listed[0].download_path), folder.string());

    // The torrent completes; the client hears of it once, by the download's address.
    const auto finished = client.Wait(CodeDownloadFinished, 1, 20s);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], url + '\0');
    EXPECT_EQ(Slurp(folder / "game.zip"), Slurp(seeds / "game.zip"));
    ASSERT_TRUE(SendCommand(CodeDownloadStatus, "status", 7, kServiceQueueName));
    const auto progress = client.Wait(CodeDownloadProgress, 1);
    ASSERT_EQ(progress.size(), 1u);
    const auto rows = Records(progress[0]);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].is_completed, 1u);
    EXPECT_EQ(rows[0].progress, 100u);

    // Installed: extracted beside the archive, the setup ran, the client told.
    ASSERT_TRUE(SendCommand(CodeInstallGame, key.c_str(), key.size() + 1, kServiceQueueName));
    const auto installed = client.Wait(CodeGameInstalled, 1, 10s);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0], key + '\0');
    EXPECT_TRUE(client.Payloads(CodeInstallFailed).empty());
    EXPECT_EQ(Slurp(folder / "setup" / "setup.marker"), "installed\n");
    EXPECT_EQ(Slurp(folder / "data" / "level1.pak"), data);
    GameRecord row{};
    ASSERT_EQ(LoadDownload("alice", key, row), kDbOk);
    EXPECT_EQ(row.is_installed, 1u);
    EXPECT_TRUE(fs::exists(scratch_ / "Desktop" / "Road Game.desktop"));

    // Launched: the game holds its lock, listens on its queue and reports.
    const auto launched = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(SendCommand(CodeLaunchGame, key.c_str(), key.size() + 1, kServiceQueueName));
    ASSERT_TRUE(WaitUntil([&] { return HasLine(game_log, "reported"); }, 10s)) << Slurp(game_log);
    EXPECT_TRUE(IsGameRunning());
    const RunningGame game = ServiceContext::Instance().running_game();
    EXPECT_EQ(game.game_id, key);
    EXPECT_EQ(game.game_name, "Road Game");
    EXPECT_NE(game.game_row_id, 0u);
    // The game's statistics reach the portal while it runs: key, value and time.
    std::vector<LoggedRequest> statistics;
    ASSERT_TRUE(WaitUntil(
        [&] {
            statistics = Requests("/");
            return !statistics.empty();
        },
        5s));
    ASSERT_EQ(statistics.size(), 1u);
    EXPECT_EQ(statistics[0].raw_query.rfind(key + "&level-up&", 0), 0u) << statistics[0].raw_query;
    ASSERT_TRUE(WaitUntil(
        [] { return ServiceContext::Instance().running_game().online_seconds == 42u; }, 5s));

    // The game ends: its play time is kept and the client told once.
    std::ofstream(go) << "go";
    const auto shutdown = client.Wait(CodeGameShutdown, 1, 10s);
    ASSERT_EQ(shutdown.size(), 1u);
    EXPECT_EQ(shutdown[0], std::string("Game Shutdown") + '\0');
    EXPECT_TRUE(WaitUntil([&] { return HasLine(game_log, "ended"); }, 5s));
    EXPECT_EQ(Lines(game_log),
              (std::vector<std::string>{"held", "listening", "reported", "ended"}));
    EXPECT_FALSE(ServiceContext::Instance().running_game().running());
    EXPECT_EQ(PlayTimeRows(), (std::vector<std::vector<std::string>>{{key, "play-time", "42"}}));
    GameRecord library{};
    ASSERT_TRUE(LoadGame("alice", key, library));
    EXPECT_GE(library.last_play_time, launched);
    EXPECT_EQ(library.is_local, 0u);
    EXPECT_TRUE(client.Payloads(CodeLocateGame).empty());
    EXPECT_TRUE(ui_.boxes.empty());
}

// The demo portal's own games, as a person meets them: downloadable from the start, the
// archive's setup and program match the game's details, and the demo game program does what
// a game does (lock, queue, statistics) and ends when the service tells it to.
class DemoGameRoadTest : public DownloadRoadTest {
protected:
    std::vector<std::string> PortalArguments() const override {
        return {"--game-program", QOR_DEMO_GAME};
    }
};

TEST_F(DemoGameRoadTest, EveryDemoGameDownloadsAndOneInstallsPlaysAndEndsWhenTold) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    ASSERT_EQ(StartTorrentService(), kTorrentOk);

    // Each demo game's torrent is there from the start, at the pages' download address.
    for (const char* game : {"g1001", "g1002", "g1003", "g1004", "g1005", "g1006"}) {
        char* reply = nullptr;
        const std::string torrent = portal().Url(
            "download_server", std::string("/games/") + game + ".torrent?uuid=" + game);
        const uint32_t size = CurlGet(torrent.c_str(), &reply);
        EXPECT_NE(reply, nullptr) << game;
        EXPECT_NE(std::string(reply ? reply : "", size).find(std::string(game) + ".zip"),
                  std::string::npos)
            << game;
        std::free(reply);
    }

    const std::string key = "g1004";
    const std::string url =
        portal().Url("download_server", "/games/" + key + ".torrent?uuid=" + key);
    const fs::path folder = scratch_ / "downloads" / key;
    fs::create_directories(folder);
    GameRecord add{};
    SetRecordText(add.gd_uuid, key);
    SetRecordText(add.http_url, url);
    SetRecordText(add.download_path, folder.string());
    ASSERT_TRUE(SendCommand(CodeAddDownload, &add, sizeof add, kServiceQueueName));
    ASSERT_EQ(client.Wait(CodeDownloadFinished, 1, 30s).size(), 1u);

    // Installed with the details the portal gives: the setup ran, the program can run.
    ASSERT_TRUE(SendCommand(CodeInstallGame, key.c_str(), key.size() + 1, kServiceQueueName));
    ASSERT_EQ(client.Wait(CodeGameInstalled, 1, 20s).size(), 1u);
    EXPECT_TRUE(client.Payloads(CodeInstallFailed).empty());
    EXPECT_TRUE(fs::exists(folder / "installed.txt"));
    EXPECT_EQ(fs::status(folder / "bin" / "game").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_NE(Slurp(folder / "bin" / "game.ini").find("key=" + key + "\n"), std::string::npos);

    // Started: it holds the game lock and reports its start to the portal.
    ASSERT_TRUE(SendCommand(CodeLaunchGame, key.c_str(), key.size() + 1, kServiceQueueName));
    ASSERT_TRUE(WaitUntil([] { return IsGameRunning(); }, 20s));
    EXPECT_EQ(ServiceContext::Instance().running_game().game_name, "方块农场");
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const LoggedRequest& request : Requests("/"))
                if (request.raw_query.rfind(key + "&start&", 0) == 0) return true;
            return false;
        },
        10s));
    EXPECT_TRUE(client.Payloads(CodeLocateGame).empty());
    EXPECT_TRUE(ui_.boxes.empty());

    // Told to end on its own queue, it ends, and the client hears that the game ended.
    static const char kEnd[] = "账号已退出，请稍后重试";
    ASSERT_TRUE(WaitUntil(
        [&] { return SendCommand(CodeShutdownGame, kEnd, sizeof kEnd, key.c_str()); }, 10s));
    EXPECT_EQ(client.Wait(CodeGameShutdown, 1, 10s).size(), 1u);
    EXPECT_TRUE(WaitUntil([] { return !IsGameRunning(); }, 10s));
    GameRecord library{};
    ASSERT_TRUE(LoadGame("alice", key, library));
    EXPECT_NE(library.last_play_time, 0u);
}

// A download that cannot start says why in a box, leaves no folder (which alone would make
// every later click "already downloading") and no row; the next try goes ahead.
// A portal that holds a request does not hold the queue's reader: while the launch waits
// for the game's detail, more commands than the queue has room for are sent, and every one
// is handled afterwards, in the order sent.
TEST_F(DownloadRoadTest, ASlowPortalRequestDropsNoCommandAndKeepsTheirOrder) {
    portal().Control(
        R"({"op":"script","server":"api","endpoint":"get_game_detail","replies":[{"action":"stall"}]})");
    const std::string slow = "g7101";
    ASSERT_TRUE(SendCommand(CodeLaunchGame, slow.c_str(), static_cast<uint32_t>(slow.size() + 1),
                            kServiceQueueName));
    ASSERT_TRUE(WaitUntil([&] { return !Requests("get_game_detail").empty(); }, 5s));

    // More frames than the queue's 1,024 blocks: new games, then one game renamed in turn.
    constexpr int kGames = 1000;
    constexpr int kRenames = 100;
    auto send = [](const std::string& key, const std::string& name) {
        GameRecord record{};
        SetRecordText(record.gd_uuid, key);
        SetRecordText(record.gd_name, name);
        SetRecordText(record.gd_exe, "/opt/" + key + "/run");
        record.gd_type = 2;
        return SendCommand(CodeUpdateGame, &record, sizeof record, kServiceQueueName);
    };
    for (int i = 0; i < kGames; ++i) ASSERT_TRUE(send("g8" + std::to_string(10000 + i), "n"));
    for (int i = 0; i < kRenames; ++i) ASSERT_TRUE(send("g79999", "v" + std::to_string(i)));
    auto stored = [] {
        std::vector<GameRecord> records;
        std::uint32_t count = 0;
        if (LoadGames("alice", records, count) != kDbOk) return 0u;
        return count;
    };
    // The reader drained the queue while the request was held: the frames wait with the
    // command thread, none handled yet.
    EXPECT_EQ(stored(), 0u);
    portal().Control(R"({"op":"release"})");
    ASSERT_TRUE(WaitUntil([&] { return stored() >= kGames + 1u; }, 60s, 50ms));
    GameRecord renamed{};
    ASSERT_TRUE(WaitUntil(
        [&] {
            return LoadGame("alice", "g79999", renamed) && RecordText(renamed.gd_name) == "v99";
        },
        10s));
    EXPECT_EQ(stored(), kGames + 1u);
    // The held launch ended as a failed detail does.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            return !ui_.boxes.empty();
        },
        10s));
    std::lock_guard<std::mutex> guard(ui_.mutex);
    EXPECT_EQ(ui_.boxes[0].text, slow);
}

TEST_F(DownloadRoadTest, ADownloadThatCannotStartSaysWhyAndLeavesNothingBehind) {
    const std::string key = "g7002";
    const fs::path seeds = scratch_ / "seeds";
    fs::create_directories(seeds);
    torrent_test::SeederProcess seeder({"--dir", seeds.string(), "--torrent", "game.zip:0.25"});
    ASSERT_TRUE(seeder.ok());
    const std::string good = seeder.torrent().url;
    const std::string base = good.substr(0, good.find("/torrents/"));
    // A port that nobody listens on any more.
    std::string closed;
    {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(probe, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
        close(probe);
        closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                 "/torrents/game.torrent";
    }
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const fs::path folder = scratch_ / "downloads" / key;
    // The user's download folder holds the game's folder: only there is one removed.
    ServiceContext::Instance().UpdateSettings(
        [&](ServiceSettings& s) { s.download_path = (scratch_ / "downloads").string() + "/"; });
    auto add = [&](const std::string& url) {
        fs::create_directories(folder.parent_path());
        GameRecord record{};
        SetRecordText(record.gd_uuid, key);
        SetRecordText(record.http_url, url);
        SetRecordText(record.download_path, folder.string());
        return SendCommand(CodeAddDownload, &record, sizeof record, kServiceQueueName);
    };
    struct Case {
        const char* what;
        std::string url;
        std::string says;
    } cases[] = {
        {"no torrent (404)", base + "/torrents/missing.torrent", "（HTTP 404）"},
        {"server down", closed, "无法连接下载服务器"},
        {"not a torrent", base + "/files/game.zip?as=torrent", "种子文件已损坏"},
    };
    std::size_t tries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(add(c.url));
        ++tries;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(ui_.mutex);
                return ui_.boxes.size() == tries;
            },
            20s));
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            const std::string text = ui_.boxes.back().text;
            EXPECT_EQ(text.rfind("游戏下载无法开始：", 0), 0u) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder); }, 5s));
        GameRecord row{};
        EXPECT_NE(LoadDownload("alice", key, row), kDbOk);
    }
    // Nothing was listed (an empty list is not sent).
    EXPECT_TRUE(client.Payloads(CodeDownloadList).empty());
    // The torrent is there now: the same game downloads.
    ASSERT_TRUE(add(good));
    const auto replies = client.Wait(CodeDownloadList, 1, 20s);
    ASSERT_EQ(replies.size(), 1u);
    const auto listed = Records(replies.back());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(RecordText(listed[0].gd_uuid), key);
    EXPECT_EQ(client.Wait(CodeDownloadFinished, 1, 20s).size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "game.zip"));
    std::lock_guard<std::mutex> guard(ui_.mutex);
    EXPECT_EQ(ui_.boxes.size(), std::size(cases));
}

// A download folder that other accounts may write to, or a game's folder another account made
// first, is refused before anything is written, with the reason in a box; the other
// account's folder is left as it was.
TEST_F(DownloadRoadTest, FoldersOtherAccountsCouldChangeAreRefusedWithTheReason) {
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const fs::path downloads = scratch_ / "shared";
    fs::create_directories(downloads);
    ServiceContext::Instance().UpdateSettings(
        [&](ServiceSettings& s) { s.download_path = downloads.string() + "/"; });
    struct Case {
        const char* what;
        mode_t mode;
        bool planted;  // another account made the game's folder first (needs root)
        const char* says;
    } cases[] = {
        {"a download folder everyone may write to", 0777, false, "其他用户可以写入下载文件夹"},
        {"a game's folder planted in a sticky folder", 01777, true, "属于其他用户"},
    };
    std::size_t boxes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.planted && geteuid() != 0) {
            std::printf("skipped: %s (giving a folder to another account needs root)\n", c.what);
            continue;
        }
        ASSERT_EQ(chmod(downloads.c_str(), c.mode), 0);
        const fs::path folder = downloads / "g7100";
        if (c.planted) {
            fs::create_directories(folder);
            ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
            ASSERT_EQ(chown(folder.c_str(), 54321, 54321), 0);
        }
        GameRecord record{};
        SetRecordText(record.gd_uuid, "g7100");
        SetRecordText(record.http_url, "http://127.0.0.1:1/torrents/game.torrent");
        SetRecordText(record.download_path, folder.string());
        ASSERT_TRUE(SendCommand(CodeAddDownload, &record, sizeof record, kServiceQueueName));
        ++boxes;
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(ui_.mutex);
                return ui_.boxes.size() == boxes;
            },
            20s));
        {
            std::lock_guard<std::mutex> guard(ui_.mutex);
            const std::string text = ui_.boxes.back().text;
            EXPECT_EQ(text.rfind("游戏下载无法开始：", 0), 0u) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
        GameRecord row{};
        EXPECT_NE(LoadDownload("alice", "g7100", row), kDbOk);
        struct stat st {};
        if (c.planted) {
            ASSERT_EQ(lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 54321u);
        } else {
            EXPECT_NE(lstat(folder.c_str(), &st), 0);
        }
    }
}

}  // namespace
}  // namespace service_test
