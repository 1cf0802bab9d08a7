// The download road through the real qorclient, offscreen, against the fake service (frames
// the client sends), the test itself as the service's sender on "browser_queue", and the local
// portal's pages (every page call reported with its arguments).
#include <sys/stat.h>

#include <QImage>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/web_api.h"
#include "client_world.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/os/process.h"
#include "tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using portal_peer::JsonDoc;

using client_test::Frame;
using client_test::ReadFile;
using test_wait::WaitUntil;

GameRecord Game(const std::string& uuid, uint32_t progress = 0, uint32_t completed = 0,
                uint32_t paused = 0) {
    GameRecord record;
    std::memset(&record, 0, sizeof(record));
    record.game_dlc_id = 1;
    SetRecordText(record.gd_uuid, uuid);
    record.progress = progress;
    record.total = 200ull * 1048576;
    record.rate = 2 * 1048576;
    record.is_completed = completed;
    record.is_paused = paused;
    record.add_time = 1700000000;
    SetRecordText(record.http_url, "http://127.0.0.1:9/games/" + uuid + ".torrent");
    return record;
}

GameRecord RecordOf(const Frame& frame) {
    GameRecord record;
    std::memset(&record, 0, sizeof(record));
    if (frame.payload.size() == sizeof(record)) {
        std::memcpy(&record, frame.payload.data(), sizeof(record));
    }
    return record;
}

// The client's world (client_world.h) with its download state and test hooks, and the test
// itself as the service's sender.
class DownloadWorld : public client_test::ProgramWorld {
public:
    DownloadWorld() {
        fs::create_directories(downloads());
        std::ofstream(control_file_).close();
    }
    ~DownloadWorld() {
        if (started_) {
            client().Kill(SIGKILL);
            client().Wait();
        }
        StopService();
        QueueManager::Instance().StopAll();
    }

    fs::path downloads() const { return root() / "downloads"; }
    std::string opened() const { return Opened(); }
    std::string openerSession() const { return OpenerSession(); }

    // beforeClient runs once the service is up, before the client starts.
    void Start(const std::function<void()>& beforeClient = {}) {
        StartService();
        const std::string sid = Sid("alice");
        ASSERT_FALSE(sid.empty());
        if (beforeClient) beforeClient();
        started_ = StartClient({"-", "alice"}, sid,
                               {{"QOR_CLIENT_DOWNLOAD_STATE_FILE", download_state_.string()},
                                {"QOR_CLIENT_TEST_CONTROL", control_file_.string()}})
                       .valid();
        ASSERT_TRUE(started_);
        ASSERT_TRUE(WaitForFile(root() / "client.state", "first_page=1"));
        ASSERT_TRUE(WaitForFile(root() / "client.state", "logged_in=1"));
        // The login burst ends with the level request; the client's queue is up by then.
        ASSERT_TRUE(WaitForFrame(CmdGetLevel));
    }
    bool WaitForFrame(unsigned id, std::size_t count = 1, std::chrono::milliseconds limit = 20s) {
        return service().WaitForFrames(id, count, limit);
    }

    // What the service would send.
    void Send(CommandCode code, const void* data, std::size_t length) {
        ASSERT_TRUE(SendCommand(code, data, static_cast<uint32_t>(length), kBrowserQueueName));
    }
    void SendText(CommandCode code, const std::string& text) {
        Send(code, text.c_str(), text.size() + 1);
    }
    void SendGames(CommandCode code, const std::vector<GameRecord>& records) {
        ASSERT_TRUE(SendGameRecordList(code, records.data(), static_cast<uint32_t>(records.size()),
                                       kBrowserQueueName));
    }

    // The client's download state.
    std::map<std::string, std::string> State() const {
        return client_test::ReadState(download_state_);
    }
    bool WaitForState(const std::string& key, const std::string& value,
                      std::chrono::milliseconds limit = 10s) {
        return WaitUntil(
            [&] {
                const auto state = State();
                const auto found = state.find(key);
                return found != state.end() && found->second == value;
            },
            limit);
    }
    static bool WaitForFile(const fs::path& path, const std::string& text) {
        return WaitUntil([&] { return ReadFile(path).find(text) != std::string::npos; }, 20s);
    }

    void Hook(const std::string& line) {
        std::ofstream(control_file_, std::ios::app) << line << "\n";
    }
    void PageCommand(const std::string& page, const std::string& url) {
        PageAction(page, R"({"command":")" + url + R"("})");
    }
    void Navigate(const std::string& url) {
        EXPECT_TRUE(portal().Navigate(url)) << "no page at " << url << " that runs actions";
    }

    // Page calls of fn on page, each as its argument texts.
    std::vector<std::vector<std::string>> Calls(const std::string& page,
                                                const std::string& fn) const {
        return ProgramWorld::Calls(fn, page);
    }
    bool WaitForCall(const std::string& page, const std::string& fn, std::size_t count,
                     std::chrono::milliseconds limit = 10s) const {
        return WaitUntil([&] { return Calls(page, fn).size() > count; }, limit);
    }
    bool HasCall(const std::string& page, const std::string& fn,
                 const std::vector<std::string>& args) const {
        for (const auto& call : Calls(page, fn))
            if (call == args) return true;
        return false;
    }
    bool WaitForCallWith(const std::string& page, const std::string& fn,
                         const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = 10s) const {
        return WaitUntil([&] { return HasCall(page, fn, args); }, limit);
    }

private:
    fs::path download_state_ = root() / "download.state";
    fs::path control_file_ = root() / "client.control";
    bool started_ = false;
};

SettingsRecord Settings(const std::string& folder) {
    SettingsRecord record;
    std::memset(&record, 0, sizeof(record));
    SetRecordText(record.download_path, folder);
    return record;
}

}  // namespace

// A download the first page asks for in its first moment (before the frame shows, before the
// service sent the download folder) is kept, and runs once when the folder comes: one click.
TEST(ProgramDownloadTest, ADownloadTheFirstPageAsksForAtOnceRunsOnce) {
    DownloadWorld world;
    std::string download;
    world.Start([&] {
        download = world.portal().Url("download_server", "/games/g1001.torrent") + "?uuid=g1001";
        // Taken by the first page that asks for an action, as soon as it has loaded.
        world.PageCommand("*", "client://download-game/g1001@" + download);
    });
    // The page sent it (any page: "").
    ASSERT_TRUE(world.WaitForCall("", "__command", 0, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(world.Frames(CmdAddDownload).empty()) << "no folder to download to yet";

    const SettingsRecord settings = Settings(world.downloads().string());
    world.Send(CodeSettings, &settings, sizeof(settings));
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 1));
    const GameRecord sent = RecordOf(world.Frames(CmdAddDownload)[0]);
    EXPECT_EQ(RecordText(sent.gd_uuid), "g1001");
    EXPECT_EQ(RecordText(sent.http_url), download);
    EXPECT_EQ(RecordText(sent.download_path), (world.downloads() / "g1001").string());
    // Once: a second settings message runs nothing again.
    world.Send(CodeSettings, &settings, sizeof(settings));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(world.Frames(CmdAddDownload).size(), 1u);
}

// A store page's download-game reaches the service as the whole record; keys and folders that
// would point the service's later delete anywhere else are refused; a listed game only tells
// the page; the game status answers from the list.
TEST(ProgramDownloadTest, DownloadGameRecordsRefusalsAndStatus) {
    DownloadWorld world;
    world.Start();
    const std::string download =
        world.portal().Url("download_server", "/games/g1001.torrent") + "?uuid=g1001";
    // No download folder from the service yet: nothing is sent until it comes.
    world.PageCommand("*", "client://download-game/g0900@" + download);
    ASSERT_TRUE(world.WaitForCall("logged-in", "__command", 0));
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(world.Frames(CmdAddDownload).empty());

    const SettingsRecord settings = Settings(world.downloads().string());
    world.Send(CodeSettings, &settings, sizeof(settings));
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 1));
    // Refused: an empty key, no key and no game page shown, a key that is no plain name, a
    // key with a blank, and an argument whose key could run to a second "@" (a link's id that
    // carries its own address).
    for (const std::string& bad :
         {"client://download-game/@" + download, "client://download-game/" + download,
          "client://download-game/..@" + download, "client://download-game/a/b@" + download,
          "client://download-game/g 3003@" + download,
          "client://download-game/g1001@http://127.0.0.1:9/evil.torrent@" + download}) {
        world.PageCommand("*", bad);
    }
    // Kept whole: an address of 700 characters.
    const std::string longUrl = download + "&pad=" + std::string(700 - download.size() - 5, 'p');
    world.PageCommand("*", "client://download-game/g1001@" + download);
    world.PageCommand("*", "client://download-game/g2002@" + longUrl);
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 3));
    std::this_thread::sleep_for(700ms);
    const std::vector<Frame> adds = world.Frames(CmdAddDownload);
    std::string keys;
    for (const Frame& frame : adds) keys += RecordText(RecordOf(frame).gd_uuid) + " ";
    ASSERT_EQ(adds.size(), 3u) << "a refused key reached the service: " << keys;
    EXPECT_EQ(RecordText(RecordOf(adds[0]).gd_uuid), "g0900") << "the kept one runs first";
    std::map<std::string, GameRecord> sent;
    for (const Frame& frame : adds) {
        EXPECT_EQ(frame.length, 3312u);
        const GameRecord record = RecordOf(frame);
        sent[RecordText(record.gd_uuid)] = record;
    }
    ASSERT_EQ(sent.count("g1001"), 1u);
    ASSERT_EQ(sent.count("g2002"), 1u);
    EXPECT_EQ(RecordText(sent["g1001"].http_url), download);
    EXPECT_EQ(RecordText(sent["g2002"].http_url), longUrl);
    EXPECT_EQ(RecordText(sent["g1001"].download_path), (world.downloads() / "g1001").string());
    // The service makes the game's folder (and refuses one it cannot trust), not the client.
    EXPECT_FALSE(fs::exists(world.downloads() / "g1001"));
    // Nothing else in the record: it started all zero.
    GameRecord expected;
    std::memset(&expected, 0, sizeof(expected));
    SetRecordText(expected.gd_uuid, "g1001");
    SetRecordText(expected.http_url, download);
    SetRecordText(expected.download_path, (world.downloads() / "g1001").string());
    EXPECT_EQ(std::memcmp(&expected, &sent["g1001"], sizeof(expected)), 0);

    // A folder left without a download (a crash, or made by hand) is no download: it starts.
    fs::create_directories(world.install() / "user_files" / "file_cache" / "g3003");
    fs::create_directories(world.downloads() / "g3003");
    world.PageCommand("*", "client://download-game/g3003@" + download);
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 4));
    EXPECT_EQ(RecordText(RecordOf(world.Frames(CmdAddDownload).back()).gd_uuid), "g3003");
    EXPECT_TRUE(world.Calls("logged-in", "DownloadExist").empty());

    // Once listed (its folder made by the service), a download-game only tells the page.
    fs::create_directories(world.downloads() / "g1001");
    GameRecord listed = Game("g1001", 10);
    SetRecordText(listed.download_path, (world.downloads() / "g1001").string());
    world.SendGames(CodeDownloadList, {listed, Game("g4004", 100, 1)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中 "));
    const std::size_t exists = world.Calls("logged-in", "DownloadExist").size();
    world.PageCommand("*", "client://download-game/g1001@" + download);
    ASSERT_TRUE(world.WaitForCall("logged-in", "DownloadExist", exists));
    const struct {
        const char* key;
        const char* state;
    } statuses[] = {{"g1001", "downloading"}, {"g4004", "normal"}, {"g9", "download"}};
    for (const auto& s : statuses) {
        world.PageCommand("*", std::string("client://check-game-status/") + s.key);
        EXPECT_TRUE(world.WaitForCallWith("logged-in", "SwitchStatus", {s.key, s.state})) << s.key;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.Frames(CmdAddDownload).size(), 4u);
    // Its folder opens; a key not listed opens nothing.
    world.PageCommand("*", "client://open-download-dir/g9");
    world.PageCommand("*", "client://open-download-dir/g1001");
    ASSERT_TRUE(WaitUntil([&] { return !world.opened().empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.opened(), (world.downloads() / "g1001").string() + "\n");
    EXPECT_EQ(world.openerSession(), "<unset>\n");

    // A new download of a listed game drops the listed one (files and all) first; of an
    // unlisted one, any leftovers of that key.
    const std::size_t deletesBefore = world.Frames(CmdDeleteDownload).size();
    world.PageCommand("*", "client://re-download-game/g1001@" + download);
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 5));
    world.PageCommand("*", "client://re-download-game/g7007@" + download);
    ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, 6));
    const auto again = world.Frames();
    std::vector<std::pair<unsigned, GameRecord>> tail;
    for (const Frame& frame : again) {
        if (frame.id == CmdDeleteDownload || frame.id == CmdAddDownload) {
            tail.emplace_back(frame.id, RecordOf(frame));
        }
    }
    ASSERT_EQ(world.Frames(CmdDeleteDownload).size(), deletesBefore + 2);
    const struct {
        unsigned id;
        const char* key;
        uint32_t purge;
        uint32_t progress;
    } expectedTail[] = {{CmdDeleteDownload, "g1001", 1, 10},
                        {CmdAddDownload, "g1001", 0, 0},
                        {CmdDeleteDownload, "g7007", 1, 0},
                        {CmdAddDownload, "g7007", 1, 0}};
    ASSERT_GE(tail.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& [id, record] = tail[tail.size() - 4 + i];
        EXPECT_EQ(id, expectedTail[i].id) << i;
        EXPECT_EQ(RecordText(record.gd_uuid), expectedTail[i].key) << i;
        EXPECT_EQ(record.purge, expectedTail[i].purge) << i;
        EXPECT_EQ(record.progress, expectedTail[i].progress) << "the listed copy is sent: " << i;
    }
    world.PageCommand("*", "client://check-game-status/g1001");
    EXPECT_TRUE(world.WaitForCallWith("logged-in", "SwitchStatus", {"g1001", "download"}));

    // download-update and document-ready: the status request; only the message history page.
    world.PageCommand("*", "client://document-ready/other-page");
    world.PageCommand("*", "client://download-update/");
    ASSERT_TRUE(world.WaitForFrame(CmdDownloadStatus));
    EXPECT_EQ(world.Frames(CmdDownloadStatus)[0].payload, std::string("status", 7));
    EXPECT_TRUE(world.Frames(CmdGetMessages).empty());

    // install-game hands the key to the service.
    world.PageCommand("*", "client://install-game/g4004");
    ASSERT_TRUE(world.WaitForFrame(CmdInstallGame));
    EXPECT_EQ(world.Frames(CmdInstallGame)[0].payload, std::string("g4004", 6));
}

// The download list and its progress in the library page and the downloader's page, the
// title bar's counters, the actions on downloads, a finished download, and the archive-error
// window's new download.
TEST(ProgramDownloadTest, DownloaderPageProgressActionsAndFinish) {
    DownloadWorld world;
    world.Start();
    // A finished download whose folder exists, and one whose "folder" is a program file.
    fs::create_directories(world.downloads() / "g4004");
    const fs::path program = world.downloads() / "run.sh";
    std::ofstream(program) << "#!/bin/sh\ntouch \"" << (world.root() / "ran").string() << "\"\n";
    fs::permissions(program, fs::perms::owner_all);
    GameRecord finished = Game("g4004", 100, 1);
    SetRecordText(finished.download_path, (world.downloads() / "g4004").string());
    GameRecord trap = Game("g5005", 100, 1);
    SetRecordText(trap.download_path, program.string());
    world.SendGames(CodeDownloadList, {Game("g1001", 50), Game("g3003", 20, 0, 1), finished, trap,
                                       Game("g-start-6", 5)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  2个任务下载中  1个任务暂停中 "));
    EXPECT_EQ(world.State()["download_visible"], "1");
    EXPECT_EQ(world.State()["nodownload_visible"], "0");
    // A second list with a listed key keeps the old copy (the counters do not move).
    world.SendGames(CodeDownloadList, {Game("g1001", 99, 0, 1)});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.State()["downloadstatus"], "  2个任务下载中  1个任务暂停中 ");

    // The library page reports itself ready and asks for the status.
    world.Navigate(world.portal().Url("user_web_host", "/user/game/active.do"));
    ASSERT_TRUE(world.WaitForFrame(CmdDownloadStatus));
    EXPECT_EQ(world.Frames(CmdDownloadStatus)[0].payload, std::string("status", 7));
    world.SendGames(CodeDownloadProgress, {Game("g1001", 50), Game("g3003", 0, 0, 1)});
    const std::vector<std::string> g1001Info = {
        "g1001",    "50",      FormatLocalTime(1700000000), "50秒", "100.00MB/200.00MB", "2048K/S",
        "100.00MB", "200.00MB"};
    ASSERT_TRUE(world.WaitForCallWith("library", "SetGameInfo", g1001Info));
    ASSERT_TRUE(world.WaitForCall("library", "SetGameInfo", 1));
    const auto libraryInfo = world.Calls("library", "SetGameInfo");
    ASSERT_EQ(libraryInfo.size(), 2u);
    EXPECT_EQ(libraryInfo[1].size(), 8u);
    EXPECT_EQ(libraryInfo[1][4], "0.00MB/200.00MB");

    // The downloader window: its page fills itself from the list (deleted ones left out).
    world.Hook("click downloadstatus");
    ASSERT_TRUE(world.WaitForState("downloader_open", "1"));
    ASSERT_TRUE(world.WaitForCall("download", "AddGame", 4, 20s));
    std::this_thread::sleep_for(300ms);
    const auto added = world.Calls("download", "AddGame");
    const std::vector<std::vector<std::string>> expectedAdds = {
        {"g1001", "0"}, {"g3003", "0"}, {"g4004", "1"}, {"g5005", "1"}, {"g-start-6", "0"}};
    EXPECT_EQ(added, expectedAdds);
    EXPECT_TRUE(world.Calls("download", "ShowPanel").empty());
    // Opening it again while open does nothing.
    world.Hook("click gamedownload");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(world.Calls("download", "AddGame").size(), expectedAdds.size());

    // Progress now goes to both pages, with the status switch in the download page. The
    // paused one's server gave no data for long: its row says so.
    GameRecord silent = Game("g3003", 20, 0, 1);
    silent.trouble = kTroubleServerSilent;
    world.SendGames(CodeDownloadProgress, {Game("g1001", 50), silent});
    ASSERT_TRUE(world.WaitForCallWith("download", "SetGameInfo", g1001Info));
    ASSERT_TRUE(world.WaitForCallWith("download", "SwitchGameStatus", {"g3003", "normal"}));
    EXPECT_TRUE(world.HasCall("download", "SwitchGameStatus", {"g1001", "downloading"}));
    EXPECT_TRUE(world.WaitForCall("library", "SetGameInfo", 3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(world.Calls("library", "SetGameInfo").size(), 4u);
    const fs::path picture = fs::path(QOR_TEST_OUTPUT_DIR) / "downloader_window.png";
    fs::remove(picture);
    world.Hook("downloader-snapshot " + picture.string());
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(picture); }, 5s));

    // Actions from the download page: the exact word picks the action. A delete the page
    // sends runs at once (the page asked the person before it sent it).
    const struct {
        const char* argument;
        unsigned id;  // 0: nothing is sent
        const char* key;
    } actions[] = {
        {"pause-g1001", CmdPauseDownload, "g1001"},
        {"start-g3003", CmdResumeDownload, "g3003"},
        {"delete-g-start-6", CmdDeleteDownload, "g-start-6"},
        {"start", 0, ""},
        {"start-g4004", 0, ""},  // finished: its folder opens
        {"start-g5005", 0, ""},  // a program file is no folder: nothing opens
        {"stop-g1001", 0, ""},
    };
    for (const auto& a : actions) {
        const auto before = world.Frames();
        const std::size_t sent = a.id != 0 ? world.Frames(a.id).size() : 0;
        world.PageCommand("download", std::string("client://download-action/") + a.argument);
        if (a.id != 0) {
            ASSERT_TRUE(world.WaitForFrame(a.id, sent + 1)) << a.argument;
        } else {
            std::this_thread::sleep_for(700ms);
        }
        const auto after = world.Frames();
        ASSERT_EQ(after.size(), before.size() + (a.id != 0 ? 1 : 0)) << a.argument;
        if (a.id != 0) {
            EXPECT_EQ(after.back().id, a.id) << a.argument;
            EXPECT_EQ(after.back().length, 3312u);
            EXPECT_EQ(RecordText(RecordOf(after.back()).gd_uuid), a.key) << a.argument;
        }
    }
    EXPECT_TRUE(world.WaitForCallWith("download", "DeleteGame", {"g-start-6"}));
    ASSERT_TRUE(WaitUntil([&] { return !world.opened().empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.opened(), (world.downloads() / "g4004").string() + "\n");
    EXPECT_FALSE(fs::exists(world.root() / "ran"));
    // The unfinished one was erased: one downloading, one paused left.
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中  1个任务暂停中 "));
    const std::size_t resumes = world.Frames(CmdResumeDownload).size();
    world.PageCommand("download", "client://download-action/start-all");
    ASSERT_TRUE(world.WaitForFrame(CmdResumeDownload, resumes + 2));
    const std::size_t pauses = world.Frames(CmdPauseDownload).size();
    world.PageCommand("download", "client://download-action/pause-all");
    ASSERT_TRUE(world.WaitForFrame(CmdPauseDownload, pauses + 2));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(world.Frames(CmdResumeDownload).size(), resumes + 2);
    EXPECT_EQ(world.Frames(CmdPauseDownload).size(), pauses + 2);

    // The finished download moves in the download page; the counters follow.
    world.SendText(CodeDownloadFinished, RecordText(Game("g1001").http_url));
    ASSERT_TRUE(world.WaitForCallWith("download", "AddGame", {"g1001", "1"}));
    EXPECT_TRUE(world.HasCall("download", "DeleteGame", {"g1001"}));
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务暂停中 "));
    // The service's progress says the paused one has finished too, though its notice never
    // came: the title bar counts what the service says, no download is left running.
    world.SendGames(CodeDownloadProgress, {Game("g3003", 100, 1)});
    ASSERT_TRUE(world.WaitForState("nodownload_visible", "1"));
    EXPECT_EQ(world.State()["download_visible"], "0");

    // The archive could not be unpacked: the window offers a new download, which deletes the
    // old one with its files first.
    const std::size_t deletes = world.Frames(CmdDeleteDownload).size();
    const std::size_t adds = world.Frames(CmdAddDownload).size();
    const std::size_t buttons = world.Calls("library", "ButtonSwitch").size();
    world.SendText(CodeInstallFailed, "g4004");
    // The game's button leaves "installing" at once, whatever the window says.
    EXPECT_TRUE(world.WaitForCall("library", "ButtonSwitch", buttons));
    ASSERT_TRUE(WaitUntil(
        [&] {
            world.Hook("zip-click updatebtn");
            return world.Frames(CmdAddDownload).size() > adds;
        },
        10s));
    const auto frames = world.Frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2].id, CmdDeleteDownload);
    EXPECT_EQ(frames.back().id, CmdAddDownload);
    EXPECT_EQ(world.Frames(CmdDeleteDownload).size(), deletes + 1);
    for (const Frame* frame : {&frames[frames.size() - 2], &frames.back()}) {
        const GameRecord record = RecordOf(*frame);
        EXPECT_EQ(RecordText(record.gd_uuid), "g4004");
        EXPECT_EQ(record.purge, 1u);
    }
    // The reader goes on once the window is gone; the re-downloaded game left the list.
    world.PageCommand("library", "client://check-game-status/g4004");
    EXPECT_TRUE(world.WaitForCallWith("library", "SwitchStatus", {"g4004", "download"}));

    // An installed game: the pages hear its figures and nothing else (no status the pages'
    // functions do not take).
    GameRecord installed = Game("g5005", 100, 1);
    installed.is_installed = 1;
    const std::size_t switches = world.Calls("download", "SwitchGameStatus").size();
    world.SendGames(CodeDownloadProgress, {installed});
    // A paused download's progress after it: its status call comes after any for g5005.
    world.SendGames(CodeDownloadProgress, {Game("g3003", 30, 0, 1)});
    ASSERT_TRUE(world.WaitForCall("download", "SwitchGameStatus", switches));
    EXPECT_EQ(world.Calls("download", "SwitchGameStatus").back(),
              (std::vector<std::string>{"g3003", "normal"}));
    EXPECT_TRUE(world.Calls("library", "SwitchGameStatus").empty());
    for (const auto& call : world.Calls("download", "SwitchGameStatus"))
        EXPECT_NE(call.at(1), "installed");

    // The downloader closes with its button; its page takes no more calls.
    world.Hook("downloader-click closebtn");
    ASSERT_TRUE(world.WaitForState("downloader_open", "0"));
    const std::size_t downloadInfos = world.Calls("download", "SetGameInfo").size();
    world.SendGames(CodeDownloadProgress, {Game("g3003", 30, 0, 1)});
    ASSERT_TRUE(world.WaitForCall("library", "SetGameInfo", 4));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(world.Calls("download", "SetGameInfo").size(), downloadInfos);

    world.SendText(CodeShutdown, "shutdown");
    const auto end = world.client().WaitFor(test_wait::Stretched(10s));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 0);
}

// The downloader page asks before a delete, with its whole question, and the client adds no
// question of its own: once the person says yes, the delete goes to the service at once.
TEST(ProgramDownloadTest, TheDeleteQuestionIsTheDownloaderPages) {
    DownloadWorld world;
    world.Start();
    world.SendGames(CodeDownloadList, {Game("g1001", 50), Game("g4004", 100, 1)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中 "));
    world.Hook("click downloadstatus");
    ASSERT_TRUE(world.WaitForState("downloader_open", "1"));
    ASSERT_TRUE(world.WaitForCall("download", "AddGame", 1, 20s));

    // What the page shows now: its question's text, or "" when none shows.
    auto question = [&] {
        const std::size_t seen = world.Calls("download", "question").size();
        world.PageAction("download",
                         R"js({"eval":"window.__report('question', [document.getElementById()js"
                         R"js('delete-question').hidden ? '' : document.getElementById()js"
                         R"js('delete-question-text').textContent])"})js");
        if (!world.WaitForCall("download", "question", seen, 10s)) return std::string("?");
        return world.Calls("download", "question").back().at(0);
    };
    const struct {
        const char* key;
        const char* text;
    } rows[] = {
        {"g1001", "确定要删除该下载任务吗？已下载的文件将被删除。"},
        {"g4004", "确定要从下载列表中删除“g4004”吗？"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const std::size_t deletes = world.Frames(CmdDeleteDownload).size();
        // Asked and answered no: nothing happens.
        world.PageAction("download", std::string(R"({"click":"remove-)") + row.key + R"("})");
        ASSERT_EQ(question(), row.text);
        if (std::string(row.key) == "g1001") {
            const fs::path picture =
                fs::path(QOR_TEST_OUTPUT_DIR) / "downloader_delete_question.png";
            fs::remove(picture);
            world.Hook("downloader-snapshot " + picture.string());
            EXPECT_TRUE(WaitUntil([&] { return fs::exists(picture); }, 5s));
        }
        world.PageAction("download", R"({"click":"delete-no"})");
        ASSERT_EQ(question(), "");
        EXPECT_EQ(world.Frames(CmdDeleteDownload).size(), deletes);
        // Asked again and answered yes: the delete reaches the service with no other question.
        world.PageAction("download", std::string(R"({"click":"remove-)") + row.key + R"("})");
        ASSERT_EQ(question(), row.text);
        world.PageAction("download", R"({"click":"delete-yes"})");
        ASSERT_TRUE(world.WaitForFrame(CmdDeleteDownload, deletes + 1));
        EXPECT_EQ(RecordText(RecordOf(world.Frames(CmdDeleteDownload).back()).gd_uuid), row.key);
        EXPECT_TRUE(world.WaitForCallWith("download", "DeleteGame", {row.key}));
        world.Hook("note");
        EXPECT_TRUE(world.WaitForState("confirm_clicks", "0"));
        EXPECT_EQ(world.State()["confirm_open"], "0");
    }
}

// A finished download deleted from the downloader keeps its files but is no download any more:
// the store downloads the game again, also when the service's list (after a restart) carries
// the deleted row, and nothing counts it. A download the engine stopped for a full disk is no
// "downloading" on the game page; one paused by hand still is.
TEST(ProgramDownloadTest, ADeletedDownloadIsGoneAndAStoppedOneIsNotDownloading) {
    DownloadWorld world;
    world.Start();
    const SettingsRecord settings = Settings(world.downloads().string());
    world.Send(CodeSettings, &settings, sizeof(settings));
    auto address = [&](const std::string& key) {
        return world.portal().Url("download_server", "/games/" + key + ".torrent") + "?uuid=" + key;
    };
    fs::create_directories(world.downloads() / "g4004");
    GameRecord finished = Game("g4004", 100, 1);
    SetRecordText(finished.download_path, (world.downloads() / "g4004").string());
    GameRecord deleted = Game("g5005", 100, 1);
    deleted.is_delete = 1;
    world.SendGames(CodeDownloadList, {finished, deleted});
    ASSERT_TRUE(world.WaitForState("nodownload_visible", "1"));

    // The downloader's delete of the finished download (answered when the client asks first).
    const std::size_t deletes = world.Frames(CmdDeleteDownload).size();
    world.PageCommand("*", "client://download-action/delete-g4004");
    ASSERT_TRUE(WaitUntil(
        [&] {
            world.Hook("note");
            if (world.State()["confirm_open"] == "1") world.Hook("confirm-click okbtn");
            return world.Frames(CmdDeleteDownload).size() > deletes;
        },
        20s));
    EXPECT_EQ(RecordOf(world.Frames(CmdDeleteDownload).back()).purge, 0u);
    EXPECT_TRUE(fs::exists(world.downloads() / "g4004"));

    // The store's download of either game is a download, not "already in the list".
    const std::size_t exists = world.Calls("logged-in", "DownloadExist").size();
    const std::size_t adds = world.Frames(CmdAddDownload).size();
    for (const std::string key : {"g4004", "g5005"}) {
        world.PageCommand("*", "client://download-game/" + key + "@" + address(key));
        ASSERT_TRUE(world.WaitForFrame(CmdAddDownload, adds + (key == "g4004" ? 1 : 2))) << key;
        EXPECT_EQ(RecordText(RecordOf(world.Frames(CmdAddDownload).back()).gd_uuid), key);
        world.PageCommand("*", "client://check-game-status/" + key);
        EXPECT_TRUE(world.WaitForCallWith("logged-in", "SwitchStatus", {key, "download"})) << key;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world.Calls("logged-in", "DownloadExist").size(), exists);
    world.Hook("note");
    EXPECT_TRUE(world.WaitForState("nodownload_visible", "1"));

    // A download of the game page shown; the service's progress says how it stands.
    world.SendGames(CodeDownloadList, {Game("g6006", 30)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中 "));
    GameRecord diskFull = Game("g6006", 30, 0, 1);
    diskFull.trouble = kTroubleDiskFull;
    const struct {
        const char* label;
        GameRecord progress;
        const char* counter;  // the title bar once the progress is taken
        const char* status;   // check-game-status
        const char* button;   // show-game
    } cases[] = {
        {"stopped by a full disk", diskFull, "  1个任务暂停中 ", "download", "init"},
        {"resumed", Game("g6006", 40), "  1个任务下载中 ", "downloading", "downloading"},
        {"paused by hand", Game("g6006", 40, 0, 1), "  1个任务暂停中 ", "downloading",
         "downloading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        world.SendGames(CodeDownloadProgress, {c.progress});
        ASSERT_TRUE(world.WaitForState("downloadstatus", c.counter));
        const std::size_t statuses = world.Calls("logged-in", "SwitchStatus").size();
        world.PageCommand("*", "client://check-game-status/g6006");
        ASSERT_TRUE(world.WaitForCall("logged-in", "SwitchStatus", statuses));
        EXPECT_EQ(world.Calls("logged-in", "SwitchStatus").back(),
                  (std::vector<std::string>{"g6006", c.status}));
        const std::size_t buttons = world.Calls("logged-in", "ButtonSwitch").size();
        world.PageCommand("*", "client://show-game/g6006");
        ASSERT_TRUE(world.WaitForCall("logged-in", "ButtonSwitch", buttons));
        EXPECT_EQ(world.Calls("logged-in", "ButtonSwitch").back(),
                  std::vector<std::string>{c.button});
    }
}

// Level, avatar and the message page from the service's messages.
TEST(ProgramDownloadTest, LevelAvatarAndMessagePage) {
    DownloadWorld world;
    world.Start();
    const struct {
        LevelRecord record;
        const char* level;
        const char* exp;
        const char* bar;
    } levels[] = {
        {{3, 50, 200}, "Lv3", "50/200", "25"},
        {{7, 10, 0}, "Lv7", "10/0", "0"},
        {{9, 2000000000, 2100000000}, "Lv9", "2000000000/2100000000", "95"},
    };
    for (const auto& l : levels) {
        world.Send(CodeLevel, &l.record, sizeof(l.record));
        ASSERT_TRUE(world.WaitForState("explbl", l.exp)) << l.exp;
        const auto state = world.State();
        EXPECT_EQ(state.at("levellbl"), l.level);
        EXPECT_EQ(state.at("jdt"), l.bar) << l.exp;
        EXPECT_EQ(state.at("level_visible"), "1");
    }

    // The avatar file keeps its name; each CmdAvatarReady shows the file as it is now.
    const fs::path logo = GetLogoPath();
    fs::create_directories(logo.parent_path());
    for (const QColor colour : {QColor(Qt::red), QColor(Qt::green)}) {
        QImage image(25, 25, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(image.save(QString::fromStdString(logo.string()), "PNG"));
        world.SendText(CodeAvatarReady, "OK");
        ASSERT_TRUE(world.WaitForState("avatar", logo.string()));
        const fs::path shot = world.root() / "frame.png";
        const auto pixel = [&] {
            fs::remove(shot);
            world.Hook("frame-snapshot " + shot.string());
            if (!WaitUntil([&] { return fs::exists(shot); }, 5s)) return QColor();
            const auto state = world.State();
            QImage frame(QString::fromStdString(shot.string()));
            return frame.pixelColor(std::stoi(state.at("avatar_x")) + 12,
                                    std::stoi(state.at("avatar_y")) + 12);
        };
        EXPECT_TRUE(WaitUntil([&] { return pixel() == colour; }, 5s))
            << colour.name().toStdString();
    }

    // A picture of the title bar with the level and the download counters, kept for a person.
    world.SendGames(CodeDownloadList, {Game("g1001", 50), Game("g3003", 20, 0, 1)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中  1个任务暂停中 "));
    const fs::path framePicture = fs::path(QOR_TEST_OUTPUT_DIR) / "client_frame_downloads.png";
    fs::remove(framePicture);
    world.Hook("frame-snapshot " + framePicture.string());
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(framePicture); }, 5s));

    // The message page asks for its list; the texts arrive as the page shows them.
    world.Navigate(world.portal().Url("user_web_host", "/user/message.do"));
    ASSERT_TRUE(world.WaitForFrame(CmdGetMessages));
    EXPECT_EQ(world.Frames(CmdGetMessages)[0].payload, std::string("history", 8));
    std::vector<MessageRecord> messages(3);
    std::memset(messages.data(), 0, messages.size() * sizeof(MessageRecord));
    messages[0].id = 11;
    SetRecordText(messages[0].type, "system");
    SetRecordText(messages[0].Time, "2026-12-17 10:00:00");
    SetRecordText(messages[0].Title, "it's </script>");
    SetRecordText(messages[0].Content, "line1\r\nline2\n\nline3\\end");
    SetRecordText(messages[0].URL, "http://x/\xE2\x80\xA8y");
    messages[1].id = 12;
    SetRecordText(messages[1].Title, "');alert(1);//");
    world.Send(CodeMessageList, messages.data(), messages.size() * sizeof(MessageRecord));
    ASSERT_TRUE(world.WaitForCall("message", "AddMessage", 1));
    const auto shown = world.Calls("message", "AddMessage");
    ASSERT_EQ(shown.size(), 2u);
    const std::vector<std::string> first = {"11",
                                            "system",
                                            "2026-12-17 10:00:00",
                                            "it's </script>",
                                            "line1\nline2\nline3\nend",
                                            "http://x/\xE2\x80\xA8y"};
    EXPECT_EQ(shown[0], first);
    EXPECT_EQ(shown[1][3], "');alert(1);//");
    EXPECT_TRUE(world.Calls("message", "alert").empty());
    // Only the closing record: nothing shown.
    world.Send(CodeMessageList, messages.data() + 2, sizeof(MessageRecord));
    world.PageCommand("message", "client://delete-message/42");
    ASSERT_TRUE(world.WaitForFrame(CmdDeleteMessage));
    const Frame removed = world.Frames(CmdDeleteMessage)[0];
    EXPECT_EQ(removed.length, 3480u);
    uint32_t id = 0;
    std::memcpy(&id, removed.payload.data(), sizeof(id));
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(world.Calls("message", "AddMessage").size(), 2u);
}

// Lists that lack their end record, or end inside a record, are read up to the payload's end
// and no further (the ASan build of the client reads past nothing); records of the game list
// and the progress list the same.
TEST(ProgramDownloadTest, ADamagedListReadsNothingPastThePayload) {
    DownloadWorld world;
    world.Start();
    std::vector<GameRecord> records = {Game("d1", 1), Game("d2", 1, 0, 1)};
    // No end record, and every text field full to its last byte.
    for (GameRecord& record : records) {
        std::memset(record.gd_name, 'n', sizeof(record.gd_name));
        std::memset(record.download_path, 'p', sizeof(record.download_path));
    }
    world.Send(CodeDownloadList, records.data(), records.size() * sizeof(GameRecord));
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  1个任务下载中  1个任务暂停中 "));
    // A record and a piece of another: only the whole one.
    std::string partial(reinterpret_cast<const char*>(records.data()), sizeof(GameRecord) + 100);
    std::memcpy(partial.data() + offsetof(GameRecord, gd_uuid), "d3", 3);
    world.Send(CodeDownloadList, partial.data(), partial.size());
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  2个任务下载中  1个任务暂停中 "));
    world.Send(CodeGameList, records.data(), records.size() * sizeof(GameRecord));
    world.Send(CodeDownloadProgress, partial.data(), partial.size());
    world.Send(CodeDownloadFinished, std::string(300, 'u').data(), 300);  // no NUL
    std::vector<MessageRecord> message(2);
    std::memset(message.data(), 'm', 2 * sizeof(MessageRecord));
    world.Send(CodeMessageList, message.data(), sizeof(MessageRecord) + 10);
    // Still answering: a new list is counted.
    world.SendGames(CodeDownloadList, {Game("d4", 1)});
    ASSERT_TRUE(world.WaitForState("downloadstatus", "  3个任务下载中  1个任务暂停中 "));
    world.SendText(CodeShutdown, "shutdown");
    const auto end = world.client().WaitFor(test_wait::Stretched(10s));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->code, 0);
}
