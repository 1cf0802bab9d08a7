#include "service/torrent_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "platform/torrent/torrent_session.h"
#include "service_fixture.h"
#include "tests/common/small_disk.h"
#include "tests/common/wait.h"
#include "tests/platform/torrent/loopback_sockets.h"
#include "tests/platform/torrent/seeder_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::LoggedRequest;
using torrent_test::NonLoopbackSockets;
using torrent_test::SeederProcess;
using Status = std::map<std::string, std::int64_t>;
using Clock = std::chrono::steady_clock;

constexpr int kMegabyte = 1024 * 1024;

Status StatusOf(const std::string& key) {
    Status status;
    GetTorrentStatus(key, status);
    return status;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_wait::WaitUntil(done, limit);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The client's queue, as a stand-in reader that keeps every frame.
class BrowserQueue {
public:
    BrowserQueue() {
        started_ = QueueManager::Instance().StartQueueListener(
            kBrowserQueueName, [this](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex_);
                frames_.emplace_back(id, std::string(payload.get(), length));
            });
    }
    ~BrowserQueue() { QueueManager::Instance().StopQueueListener(kBrowserQueueName); }
    bool started() const { return started_; }
    std::vector<std::string> Payloads(CommandCode code) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [id, payload] : frames_) {
            if (id == CommandIdForCode(code)) out.push_back(payload);
        }
        return out;
    }

private:
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

class TorrentServiceTest : public service_test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        ASSERT_TRUE(SetSettingValue(wintorrent::kTorrentListenSetting, "127.0.0.1:0"));
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            SetEnv(proxy, std::nullopt);
        }
        games_ = install() / "games";
        fs::create_directories(games_);
        ServiceContext& context = ServiceContext::Instance();
        context.set_user_name("alice");
        context.set_sid("s1");
    }

    void TearDown() override {
        StopTorrentService();
        ServiceTest::TearDown();
    }

    // A download row of the signed-in user.
    void AddRow(const std::string& uuid, const std::string& url) {
        GameRecord record{};
        std::snprintf(record.gd_uuid, sizeof record.gd_uuid, "%s", uuid.c_str());
        std::snprintf(record.http_url, sizeof record.http_url, "%s", url.c_str());
        std::snprintf(record.download_path, sizeof record.download_path, "%s",
                      games_.string().c_str());
        ASSERT_EQ(AddDownloadRow("alice", record), kDbOk);
    }

    std::vector<GameRecord> Rows() {
        std::vector<GameRecord> records;
        std::uint32_t count = 0;
        LoadDownloads("alice", records, count);
        records.resize(count);
        return records;
    }

    bool Completed(const std::string& uuid) {
        for (const GameRecord& row : Rows()) {
            if (uuid == row.gd_uuid) return row.is_completed != 0;
        }
        return false;
    }

    std::vector<LoggedRequest> DoneReports() {
        std::vector<LoggedRequest> out;
        for (LoggedRequest& log : Requests("platform_log")) {
            if (log.push["type"] == "don") out.push_back(log);
        }
        return out;
    }

    fs::path games_;
};

// A page names the download address: only the installation's own servers get the session id.
TEST_F(TorrentServiceTest, TheSessionIdGoesOnlyToTheInstallationsServers) {
    const std::string own = portal().Url("download_server", "/games/g.torrent") + "?uuid=g";
    EXPECT_EQ(TorrentKey(own, "s1"), own + "&sid=s1");
    for (const std::string& foreign : std::vector<std::string>{
             "http://127.0.0.1:1/games/g.torrent?uuid=g", "http://evil.example/g.torrent?uuid=g",
             "http://evil.example/?next=" + own}) {
        EXPECT_EQ(TorrentKey(foreign, "s1"), foreign);
    }
}

TEST_F(TorrentServiceTest, DownloadRisesCompletesOnceAndIsAnnouncedOnce) {
    SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(8 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    BrowserQueue client;
    ASSERT_TRUE(client.started());
    AddRow("g1", seeded.url);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const std::string key = TorrentKey(seeded.url, "s1");
    ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);

    std::vector<std::int64_t> progress;
    bool sockets_checked = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            const Status status = StatusOf(key);
            if (progress.empty() || progress.back() != status.at("progress")) {
                progress.push_back(status.at("progress"));
            }
            if (!sockets_checked && status.at("progress") > 20) {
                EXPECT_EQ(NonLoopbackSockets(), std::vector<std::string>{});
                sockets_checked = true;
            }
            return Completed("g1") && Requests("downloaded").size() == 1;
        },
        60s));
    // Several more passes: nothing is announced again.
    std::this_thread::sleep_for(600ms);

    EXPECT_TRUE(sockets_checked);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                            [](std::int64_t p) { return p > 0 && p < 100; }));
    const Status done = StatusOf(key);
    EXPECT_EQ(done.at("is_completed"), 1);
    EXPECT_EQ(done.at("progress"), 100);
    EXPECT_EQ(done.at("total"), seeded.size);
    EXPECT_EQ(done.at("downloaded"), seeded.size);
    EXPECT_TRUE(ReadFile(games_ / seeded.name) == ReadFile(seeded.path));

    const std::vector<LoggedRequest> don = DoneReports();
    ASSERT_EQ(don.size(), 1u);
    EXPECT_EQ(don[0].push.at("param1"), "g1");
    EXPECT_EQ(don[0].push.at("sid"), "s1");
    const std::vector<LoggedRequest> downloaded = Requests("downloaded");
    ASSERT_EQ(downloaded.size(), 1u);
    EXPECT_EQ(downloaded[0].args.at("sid"), "s1");
    EXPECT_EQ(downloaded[0].args.at("uuid"), "g1");
    const std::vector<std::string> finished = client.Payloads(CodeDownloadFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0], seeded.url + std::string(1, '\0'));
}

// The user deletes a finished game and downloads it again in the same run of the service:
// the second download is announced like the first.
TEST_F(TorrentServiceTest, AGameDownloadedAgainInTheSameRunIsAnnouncedAgain) {
    SeederProcess seeder({"--torrent", "again.zip:2"});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    BrowserQueue client;
    ASSERT_TRUE(client.started());
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const std::string key = TorrentKey(seeded.url, "s1");
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        AddRow("g1", seeded.url);
        ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
        ASSERT_TRUE(WaitFor(
            [&] {
                return Completed("g1") && client.Payloads(CodeDownloadFinished).size() == round;
            },
            60s));
        // What the delete command does: the download, its row and its files go.
        DeleteTorrent(key);
        GameRecord row{};
        std::snprintf(row.gd_uuid, sizeof row.gd_uuid, "%s", "g1");
        ASSERT_EQ(DeleteDownloadRow("alice", row, true), kDbOk);
        fs::remove(games_ / seeded.name);
    }
    // The portal hears the notice after the client does.
    EXPECT_TRUE(WaitFor([&] { return Requests("downloaded").size() == 3u; }, 10s))
        << Requests("downloaded").size();
}

// A game served only by the portal's web seed (no tracker, no peer).
struct WebSeeded {
    std::string url;      // the metadata address
    std::string seed;     // the web seed's path on the download server
    std::string content;  // what the download must hold
    std::string name;
};

// Letters from a small generator: the portal's control takes the body as text.
std::string Letters(std::size_t size, unsigned seed) {
    std::string out(size, 'a');
    for (char& c : out) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return out;
}

class WebSeedTest : public TorrentServiceTest {
protected:
    WebSeeded Serve(const std::string& id, std::size_t size) {
        WebSeeded game;
        game.name = id + ".zip";
        game.content = Letters(size, 7);
        game.seed = "/games/files/" + game.name;
        Control(R"({"op":"torrent","path":"/games/)" + id + R"(.torrent","name":")" + game.name +
                R"(","body":")" + game.content + R"(","piece_length":16384})");
        game.url = portal().Url("download_server", "/games/" + id + ".torrent") + "?uuid=" + id;
        return game;
    }
    // The web seed's requests the portal answered so far.
    std::size_t SeedRequests(const WebSeeded& game) { return Requests(game.seed).size(); }
    std::vector<std::string> Boxes() {
        std::lock_guard<std::mutex> guard(ui_.mutex);
        std::vector<std::string> texts;
        for (const MessageBoxRequest& box : ui_.boxes) texts.push_back(box.text);
        return texts;
    }
};

// The download server answers 500, or sends bytes that fail their check: the engine drops the
// web seed, and the service adds it again after a pause; meanwhile the download says it waits
// for the server, and it completes once the server is well again.
TEST_F(WebSeedTest, AFailingWebSeedIsTriedAgainWhileTheDownloadSaysItWaits) {
    const struct {
        const char* label;
        bool wrong_bytes;
    } cases[] = {{"HTTP 500", false}, {"wrong bytes", true}};
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "w" + std::to_string(++round);
        const WebSeeded game = Serve(id, 512 * 1024);
        if (c.wrong_bytes) {
            Control(R"({"op":"file","server":"download","path":")" + game.seed + R"(","body":")" +
                    Letters(game.content.size(), 99) + R"("})");
        } else {
            Script("download", game.seed, R"({"status":500,"times":2})");
        }
        AddRow(id, game.url);
        const std::string key = TorrentKey(game.url, "s1");
        ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
        ASSERT_TRUE(
            WaitFor([&] { return StatusOf(key).at("trouble") == kTroubleWaitingForServer; }, 30s))
            << SeedRequests(game);
        EXPECT_EQ(StatusOf(key).at("is_paused"), 0);
        const std::size_t failed = SeedRequests(game);
        if (c.wrong_bytes) {
            // The server is mended: the seed comes back by itself and is asked again.
            Control(R"({"op":"file","server":"download","path":")" + game.seed + R"(","body":")" +
                    game.content + R"("})");
        }
        ASSERT_TRUE(WaitFor([&] { return Completed(id); }, 60s))
            << "trouble " << StatusOf(key).at("trouble") << ", seed requests "
            << SeedRequests(game);
        EXPECT_GT(SeedRequests(game), failed);
        EXPECT_EQ(StatusOf(key).at("trouble"), kTroubleNone);
        EXPECT_TRUE(ReadFile(games_ / game.name) == game.content);
    }
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

// A web seed whose server cuts its replies (headers and then the end, or the connection ended
// before any answer) brings no data: each such connection is a failed try, asked again after a
// pause that grows, while the download says it waits for its server; once the server answers
// again the download completes by itself.
TEST_F(WebSeedTest, AWebSeedThatCutsItsRepliesIsAskedAgainAfterAGrowingPause) {
    const struct {
        const char* label;
        const char* reply;
    } cases[] = {{"headers, then closed", R"({"drop_after":0,"times":-1})"},
                 {"accepted and closed", R"({"action":"close","times":-1})"}};
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "cut" + std::to_string(++round);
        const WebSeeded game = Serve(id, 512 * 1024);
        Script("download", game.seed, c.reply);
        AddRow(id, game.url);
        const std::string key = TorrentKey(game.url, "s1");
        ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
        ASSERT_TRUE(
            WaitFor([&] { return StatusOf(key).at("trouble") == kTroubleWaitingForServer; }, 30s))
            << "seed requests " << SeedRequests(game);
        EXPECT_EQ(StatusOf(key).at("is_paused"), 0);

        // The next tries: when each began (requests less than a second apart are one try), and
        // how many requests they made.
        const std::size_t first = SeedRequests(game);
        std::vector<Clock::time_point> tries;
        Clock::time_point last{};
        std::size_t seen = first;
        WaitFor(
            [&] {
                const std::size_t now = SeedRequests(game);
                if (now > seen) {
                    if (tries.empty() || Clock::now() - last > 1s) tries.push_back(Clock::now());
                    last = Clock::now();
                }
                seen = now;
                return tries.size() >= 3;
            },
            45s);
        ASSERT_EQ(tries.size(), 3u) << "seed requests " << seen;
        // Tries 2 s, 4 s and 8 s after their failures, nothing between them: the requests of a
        // try's moment (the seed is taken out at the next pass), where the engine alone asks
        // about a hundred times a second, well over a thousand times in this while.
        EXPECT_LE(seen - first, 100u);
        EXPECT_GT(tries[2] - tries[1], (tries[1] - tries[0]) * 3 / 2);
        EXPECT_EQ(StatusOf(key).at("trouble"), kTroubleWaitingForServer);
        if (round == 1) {
            DeleteTorrent(key);
            continue;
        }

        // The server answers again: no click, the download goes on to its end.
        Control(R"({"op":"clear_scripts"})");
        ASSERT_TRUE(WaitFor([&] { return Completed(id); }, 60s))
            << "trouble " << StatusOf(key).at("trouble") << ", seed requests "
            << SeedRequests(game);
        EXPECT_TRUE(ReadFile(games_ / game.name) == game.content);
        EXPECT_EQ(StatusOf(key).at("trouble"), kTroubleNone);
    }
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
}

// A server that keeps failing: after the stall limit the person is told once that the server
// does not answer and that the download goes on by itself; it is not paused, its server is
// still asked, and once the server is well the download completes without a click. A pause by
// hand stops the clock.
TEST_F(WebSeedTest, AServerThatKeepsFailingIsToldOnceAndTheDownloadGoesOnByItself) {
    const WebSeeded game = Serve("down", 256 * 1024);
    Script("download", game.seed, R"({"status":500,"times":-1})");
    ASSERT_EQ(StartTorrentService(5s), kTorrentOk);
    AddRow("down", game.url);
    const std::string key = TorrentKey(game.url, "s1");
    ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
    ASSERT_TRUE(
        WaitFor([&] { return StatusOf(key).at("trouble") == kTroubleWaitingForServer; }, 30s));
    // A pause by hand stops the clock; its resume starts it again.
    PauseTorrent(key);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("is_paused") == 1; }, 5s));
    // Longer than the stall limit: paused, nothing is told.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(Boxes(), std::vector<std::string>{});
    EXPECT_NE(StatusOf(key).at("trouble"), kTroubleServerSilent);
    ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);

    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("trouble") == kTroubleServerSilent; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return !Boxes().empty(); }, 5s));
    EXPECT_EQ(StatusOf(key).at("is_paused"), 0);
    // Still asked: the server's next try comes by itself.
    const std::size_t asked = SeedRequests(game);
    ASSERT_TRUE(WaitFor([&] { return SeedRequests(game) > asked; }, 60s));
    EXPECT_EQ(StatusOf(key).at("is_paused"), 0);

    Control(R"({"op":"clear_scripts"})");
    ASSERT_TRUE(WaitFor([&] { return Completed("down"); }, 90s))
        << "trouble " << StatusOf(key).at("trouble") << ", seed requests " << SeedRequests(game);
    EXPECT_TRUE(ReadFile(games_ / game.name) == game.content);
    EXPECT_EQ(StatusOf(key).at("trouble"), kTroubleNone);
    EXPECT_EQ(Boxes(), std::vector<std::string>{
                           "下载服务器长时间没有响应。游戏下载没有暂停，服务器恢复后会自动继续。"});
}

// The disk of the download folder fills up: the download stops, one message in the user's
// words names the full disk's folder (no engine text), the row says so, and once there is
// room a resume goes on to the end.
TEST_F(WebSeedTest, AFullDiskStopsTheDownloadWithOneMessageNamingTheFolder) {
    test_disk::SmallDisk disk(install() / "small-disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "a small disk (tmpfs) can be mounted only as root";
    const fs::path folder = install() / "small-disk" / "games";
    fs::create_directories(folder);
    const WebSeeded game = Serve("big", 3 * 1024 * 1024);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    AddRow("big", game.url);
    const std::string key = TorrentKey(game.url, "s1");
    ASSERT_EQ(AddTorrent(key, folder.string()), kTorrentOk);
    ASSERT_TRUE(WaitFor(
        [&] {
            const Status status = StatusOf(key);
            return status.at("trouble") == kTroubleDiskFull && status.at("is_paused") == 1;
        },
        60s))
        << "trouble " << StatusOf(key).at("trouble");
    ASSERT_TRUE(WaitFor([&] { return !Boxes().empty(); }, 10s));
    // Every report of the engine about it has come by now: still one message.
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("磁盘空间不足"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("“" + folder.string() + "”"), std::string::npos) << boxes[0];
    EXPECT_EQ(boxes[0].find("Bad address"), std::string::npos) << boxes[0];
    EXPECT_FALSE(Completed("big"));

    ASSERT_TRUE(disk.Resize("16m"));
    ASSERT_EQ(AddTorrent(key, folder.string()), kTorrentOk);
    EXPECT_EQ(StatusOf(key).at("trouble"), kTroubleNone);
    ASSERT_TRUE(WaitFor([&] { return Completed("big"); }, 60s));
    EXPECT_TRUE(ReadFile(folder / game.name) == game.content);
    EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(TorrentServiceTest, PauseHoldsResumeContinuesDeleteKeepsThePayload) {
    SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(3 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const std::string key = TorrentKey(seeded.url, "s1");
    ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("progress") >= 5; }, 30s));

    PauseTorrent(key);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("is_paused") == 1; }, 5s));
    const std::int64_t held = StatusOf(key).at("downloaded");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(StatusOf(key).at("downloaded"), held);
    EXPECT_LT(held, seeded.size);

    ASSERT_EQ(AddTorrent(key, games_.string()), kTorrentOk);
    EXPECT_EQ(StatusOf(key).at("is_paused"), 0);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("downloaded") > held; }, 20s));

    // A restart takes the download out and adds it again; it goes on where it was.
    ASSERT_EQ(RestartTorrent(key, games_.string()), kTorrentOk);
    EXPECT_TRUE(WaitFor([&] { return StatusOf(key).at("downloaded") >= held; }, 10s));

    DeleteTorrent(key);
    const Status gone = StatusOf(key);
    for (const auto& [name, value] : gone) EXPECT_EQ(value, 0) << name;
    EXPECT_TRUE(fs::exists(games_ / seeded.name));
}

TEST_F(TorrentServiceTest, LogoutRemovesAndReLoginReAddsWithoutHashingButNotDeletedRows) {
    SeederProcess seeder({"--torrent", "kept.zip:20", "--torrent", "gone.zip:2"});
    ASSERT_TRUE(seeder.ok());
    const auto& kept = seeder.torrent(0);
    const auto& gone = seeder.torrent(1);
    // The seeder stands for the installation's download server: its keys carry the session.
    const std::string authority = kept.url.substr(kept.url.find("://") + 3);
    ASSERT_TRUE(SetSettingValue("download_server", authority.substr(0, authority.find('/'))));
    AddRow("g-kept", kept.url);
    AddRow("g-gone", gone.url);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);

    ResumeUserTorrents();
    const std::string kept_s1 = TorrentKey(kept.url, "s1");
    const std::string gone_s1 = TorrentKey(gone.url, "s1");
    ASSERT_TRUE(WaitFor([&] { return Completed("g-kept") && Completed("g-gone"); }, 60s))
        << StatusOf(kept_s1).at("downloaded") << " " << StatusOf(gone_s1).at("downloaded");
    // The user deletes one (the row stays, marked), then logs out.
    DeleteTorrent(gone_s1);
    GameRecord deleted{};
    std::strcpy(deleted.gd_uuid, "g-gone");
    ASSERT_EQ(DeleteDownloadRow("alice", deleted, false), kDbOk);
    ServiceContext& context = ServiceContext::Instance();
    {
        std::lock_guard<std::mutex> guard(context.lock);
        RemoveUserTorrents();
        context.set_sid("");
    }
    EXPECT_EQ(StatusOf(kept_s1).at("total"), 0);

    // Without its seeder and with a byte changed on disk, only the stored resume data can
    // make it finished again: a re-hash would find the piece wrong.
    ASSERT_TRUE(seeder.Command("stop"));
    const fs::path payload = games_ / kept.name;
    {
        std::fstream file(payload, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(kept.size / 2);
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(kept.size / 2);
        byte = static_cast<char>(~byte);
        file.write(&byte, 1);
    }
    const std::string changed = ReadFile(payload);

    context.set_sid("s2");
    ResumeUserTorrents();
    const std::string kept_s2 = TorrentKey(kept.url, "s2");
    ASSERT_TRUE(WaitFor([&] { return StatusOf(kept_s2).at("is_completed") == 1; }, 10s));
    EXPECT_EQ(StatusOf(kept_s2).at("downloaded"), kept.size);
    EXPECT_TRUE(ReadFile(payload) == changed);
    EXPECT_EQ(StatusOf(TorrentKey(gone.url, "s2")).at("total"), 0);
    EXPECT_EQ(StatusOf(kept_s1).at("total"), 0);
    // Each finished once, in the first session only.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(DoneReports().size(), 2u);
}

TEST_F(TorrentServiceTest, CallsWithoutASessionFailOrReadZeros) {
    const std::string key = "http://127.0.0.1:9/games/g.torrent?uuid=g&sid=s1";
    auto check_without_session = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(AddTorrent(key, games_.string()), kTorrentAddFailed);
        EXPECT_EQ(RestartTorrent(key, games_.string()), kTorrentAddFailed);
        PauseTorrent(key);
        DeleteTorrent(key);
        const Status status = StatusOf(key);
        EXPECT_EQ(status.size(), 7u);
        for (const auto& [name, value] : status) EXPECT_EQ(value, 0) << name;
        ResumeUserTorrents();
        RemoveUserTorrents();
        TorrentMonitorPass();
    };
    check_without_session("before the start");
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    EXPECT_EQ(StartTorrentService(), kTorrentSessionFailed);
    // Metadata addresses that are not http or https are refused.
    for (const char* refused : {"ftp://127.0.0.1/g.torrent?x=1", "file:///etc/passwd?x=1",
                                "/games/g.torrent?uuid=g", ""}) {
        EXPECT_EQ(AddTorrent(TorrentKey(refused, "s1"), games_.string()), kTorrentAddFailed)
            << refused;
    }
    StopTorrentService();
    check_without_session("after the stop");
    StopTorrentService();
}

// A box the user has not answered yet: it holds its caller until released.
class HeldBoxUi : public service_test::RecordingUi {
public:
    MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
        std::unique_lock<std::mutex> held(hold_mutex);
        shown.push_back(request.text);
        changed.notify_all();
        changed.wait_for(held, 30s, [&] { return released; });
        return MessageBoxAnswer::kOk;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(hold_mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex hold_mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
    bool released = false;
};

TEST_F(TorrentServiceTest, ErrorBoxesNeverHoldTheEngineOrShutDown) {
    HeldBoxUi ui;
    SetServiceUi(&ui);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    ServiceContext& context = ServiceContext::Instance();
    // The engine reports inside a monitor pass, under the context's lock.
    const auto reported = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(context.lock);
        for (int i = 0; i < 20; ++i) TorrentErrorCallback(5, "disk full");
        TorrentErrorCallback(6, "no route");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - reported, 500ms);
    {
        std::unique_lock<std::mutex> held(ui.hold_mutex);
        ASSERT_TRUE(ui.changed.wait_for(held, 5s, [&] { return !ui.shown.empty(); }));
        EXPECT_EQ(ui.shown, std::vector<std::string>{"disk full"});
    }
    // Shut-down while the box is still up.
    const auto stopping = std::chrono::steady_clock::now();
    StopTorrentService();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    ui.Release();
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> guard(ui.hold_mutex);
        EXPECT_EQ(ui.shown, std::vector<std::string>{"disk full"});
    }
    SetServiceUi(&ui_);
}

TEST_F(TorrentServiceTest, AtLoginOnlyAnUnfinishedDownloadTellsThatItsServerIsGone) {
    // Nothing listens on the discard port: the metadata of either cannot be fetched.
    const std::string finished = "http://127.0.0.1:9/games/done.torrent?uuid=g-done";
    const std::string unfinished = "http://127.0.0.1:9/games/half.torrent?uuid=g-half";
    AddRow("g-done", finished);
    ASSERT_EQ(MarkDownloadCompleted("alice", finished), kDbOk);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    const auto boxes = [&] {
        std::lock_guard<std::mutex> guard(ui_.mutex);
        return ui_.boxes.size();
    };
    ResumeUserTorrents();
    AddRow("g-half", unfinished);
    ResumeUserTorrents();
    // The boxes come in order: the second's box is up once the first's would have been.
    ASSERT_TRUE(WaitFor([&] { return boxes() > 0; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(boxes(), 1u);
    std::lock_guard<std::mutex> guard(ui_.mutex);
    EXPECT_NE(ui_.boxes[0].text.find("无法连接下载服务器"), std::string::npos) << ui_.boxes[0].text;
}

TEST_F(TorrentServiceTest, StalledPortalHoldsNeitherLogoutNorShutDown) {
    SeederProcess seeder({"--torrent", "game.zip:20"});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    BrowserQueue client;
    ASSERT_TRUE(client.started());
    AddRow("g1", seeded.url);
    Mode("api", "stall");
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    ASSERT_EQ(AddTorrent(TorrentKey(seeded.url, "s1"), games_.string()), kTorrentOk);
    ASSERT_TRUE(WaitFor([&] { return Completed("g1"); }, 60s));
    ASSERT_TRUE(WaitFor([&] { return !client.Payloads(CodeDownloadFinished).empty(); }, 5s));

    // The pass now waits for the portal; the lock is free for a logout meanwhile.
    ServiceContext& context = ServiceContext::Instance();
    const auto logout = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(context.lock);
        EXPECT_LT(std::chrono::steady_clock::now() - logout, 1s);
    }
    const auto stopping = std::chrono::steady_clock::now();
    StopTorrentService();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(client.Payloads(CodeDownloadFinished).size(), 1u);
    Mode("api", "normal");
}

TEST_F(TorrentServiceTest, ShutDownDuringDownloadAndPassesEndsQuickly) {
    SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(2 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    AddRow("g1", seeded.url);
    ASSERT_EQ(StartTorrentService(), kTorrentOk);
    ResumeUserTorrents();
    const std::string key = TorrentKey(seeded.url, "s1");
    ASSERT_TRUE(WaitFor([&] { return StatusOf(key).at("downloaded") > 0; }, 30s));
    // Handlers keep calling on other threads while the service stops.
    std::atomic<bool> done{false};
    std::vector<std::thread> handlers;
    for (int i = 0; i < 3; ++i) {
        handlers.emplace_back([&] {
            while (!done) {
                StatusOf(key);
                PauseTorrent(key);
                AddTorrent(key, games_.string());
                TorrentMonitorPass();
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    const auto stopping = std::chrono::steady_clock::now();
    StopTorrentService();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
    done = true;
    for (auto& handler : handlers) handler.join();
    EXPECT_EQ(StatusOf(key).at("total"), 0);
}

}  // namespace
