// The game library, the menus and the settings and version windows in the real qorclient,
// offscreen, against the fake service and the local portal, driven through the client's
// window driver.
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <ctime>

#include "core/command_catalogue.h"
#include "library_world.h"
#include "tests/platform/device/pe_builder.h"

namespace {

using namespace library_test;

constexpr int kCodeGameList = 18, kCodeDownloadList = 20, kCodeSettings = 39, kCodeVersion = 42,
              kCodeLocateGame = 50, kCodeRunningGame = 2;

GameRecord FromPayload(const Frame& frame) {
    GameRecord record{};
    EXPECT_EQ(frame.length, sizeof(GameRecord));
    std::memcpy(&record, frame.payload.data(), std::min(frame.payload.size(), sizeof(record)));
    return record;
}

GameRecord Game(const char* uuid, bool local = false) {
    static uint32_t nextId = 1;
    GameRecord r{};
    r.game_dlc_id = nextId++;  // the service's row; a list ends at a record without one
    std::strncpy(r.gd_uuid, uuid, sizeof(r.gd_uuid) - 1);
    r.is_local = local ? 1 : 0;
    return r;
}

// A PE program whose icon is one colour.
std::string PeWithIcon(uint8_t r, uint8_t g, uint8_t b) {
    using device_test::Append;
    std::string icon;
    Append(icon, 40, 4);
    Append(icon, 16, 4);
    Append(icon, 32, 4);
    Append(icon, 1, 2);
    Append(icon, 32, 2);
    for (int i = 0; i < 6; ++i) Append(icon, 0, 4);
    for (int p = 0; p < 256; ++p) {
        Append(icon, b, 1);
        Append(icon, g, 1);
        Append(icon, r, 1);
        Append(icon, 0xFF, 1);
    }
    icon.append(64, '\0');
    return device_test::BuildPe(
               {{3, 1, icon},
                {14, 101, device_test::GroupBlob({{16, 1, static_cast<uint32_t>(icon.size())}})}})
        .bytes;
}

std::string LocalTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// Starts the fake service and a logged-in client.
void StartLoggedIn(World& world) {
    world.StartService();
    const std::string sid = world.Sid("alice");
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(world.StartClient("alice", sid).valid());
    ASSERT_TRUE(world.WaitForState("logged_in", "1"));
}

void PickProgram(World& world, const fs::path& program) {
    ASSERT_EQ(world.Drive("click filebtn"), "ok");
    ASSERT_TRUE(world.Pick(program.string())) << world.DriverLog();
    ASSERT_TRUE(WaitUntil([&] { return world.Text("pathedit") == program.string(); }, 10s))
        << world.Text("pathedit");
}

}  // namespace

// The service ends the client while the add window's file picker is open: the picker goes
// with its window and the client ends normally (no dialog deleted twice, nothing freed used).
TEST(ProgramLibraryTest, AQuitWhileThePickerIsOpenEndsTheClientCleanly) {
    World world;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    world.PageCommand("client://add-local-game/");
    ASSERT_EQ(world.WaitShown("filebtn").rfind("v=1", 0), 0u) << "the add window never showed";
    ASSERT_EQ(world.Drive("click filebtn"), "ok");
    ASSERT_TRUE(WaitUntil([&] { return world.Drive("picker", 2s) == "open"; }, 10s))
        << world.DriverLog();
    // The picker offers game files, "*.exe" (its list adds this system's programs).
    EXPECT_EQ(world.Drive("pickerfilter"), "Game files (*.exe)");
    world.Command("send " + std::to_string(CodeShutdown) + " shutdown");
    std::string end;
    EXPECT_TRUE(WaitUntil([&] { return (end = world.ClientEnd()) != "running"; }, 30s));
    EXPECT_EQ(end, "ended code 0 signal 0");
}

// An installation that failed on a full disk: its window names the folder whole, however
// long its path (before, one line cut it off).
TEST(ProgramLibraryTest, TheDiskFullInstallWindowShowsTheWholeFolder) {
    World world;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    std::string folder = (world.root() / "downloads").string();
    while (folder.size() < 230) folder += "/long-folder-name";
    folder += "/g5005";
    GameRecord finished = Game("g5005");
    finished.is_completed = 1;
    std::strncpy(finished.download_path, folder.c_str(), sizeof(finished.download_path) - 1);
    world.SendRecords<GameRecord>(kCodeDownloadList, {finished});
    // The list and the failure come in this order on the one queue.
    world.SendBytes(CodeInstallFailed, std::string("g5005") + '\0' + kInstallFailedDiskFull + '\0');
    ASSERT_EQ(world.WaitShown("folderlbl").rfind("v=1", 0), 0u) << world.DriverLog();
    std::string answer;
    EXPECT_TRUE(WaitUntil(
        [&] {
            answer = world.Drive("get folderlbl", 2s);
            return answer.find(" f=1 ") != std::string::npos;
        },
        10s))
        << answer;
    EXPECT_EQ(World::TextOf(answer), "已满的磁盘上的文件夹：" + folder);
    const fs::path picture = fs::path(QOR_TEST_OUTPUT_DIR) / "disk_full_window.png";
    fs::remove(picture);
    EXPECT_EQ(world.Drive("shot folderlbl " + picture.string()), "ok");
    ASSERT_EQ(world.Drive("click quitbtn"), "ok");
    EXPECT_TRUE(world.WaitGone("folderlbl"));
}

// Two local games, one from a PE file with its own icon and one native program, the three
// refusals, the game list coming back with its icon in the page, and the game's start.
TEST(ProgramLibraryTest, AddLocalGamesRefusalsListAndStart) {
    World world;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    const fs::path games = world.root() / "games";
    fs::create_directories(games);
    const fs::path pe = games / "Red Dragon.exe";
    std::ofstream(pe, std::ios::binary) << PeWithIcon(0xE0, 0x30, 0x20);
    const fs::path native = games / "moon-runner";
    std::ofstream(native) << "#!/bin/sh\nexit 0\n";
    fs::permissions(native, fs::perms::owner_exec, fs::perm_options::add);

    world.PageCommand("client://add-local-game/");
    ASSERT_EQ(world.WaitShown("filebtn").rfind("v=1", 0), 0u) << "the add window never showed";
    EXPECT_EQ(world.Text("pathedit"), "游戏路径");
    ASSERT_NO_FATAL_FAILURE(PickProgram(world, pe));
    EXPECT_EQ(world.Text("nameedit"), "Red Dragon");
    const fs::path redIcon = world.icons() / "Red Dragon.png";
    EXPECT_NE(world.Drive("get iconctrl").find(" i=" + redIcon.string() + " "), std::string::npos);
    EXPECT_EQ(QImage(QString::fromStdString(redIcon.string())).pixelColor(8, 8),
              QColor(0xE0, 0x30, 0x20));
    world.Drive("text nameedit 赤龙");
    world.Drive("click savebtn");
    ASSERT_TRUE(world.WaitForFrames(CmdSaveGame, 1));
    const GameRecord saved = FromPayload(world.FramesWithId(CmdSaveGame)[0]);
    EXPECT_EQ(Field(saved.gd_name), "Red Dragon");
    EXPECT_EQ(Field(saved.gd_exe), pe.string());
    EXPECT_EQ(Field(saved.gd_alias), "赤龙");
    EXPECT_EQ(Field(saved.gd_logo), "Red Dragon.png");
    EXPECT_EQ(saved.is_local, 1u);
    EXPECT_EQ(saved.gd_type, 1u);
    const std::string uuid = Field(saved.gd_uuid);
    EXPECT_EQ(uuid.rfind("local-game-", 0), 0u) << uuid;
    ASSERT_TRUE(world.WaitGone("filebtn")) << "a saved game closes the window";

    // The service lists it; the game page of the local game shows it with its icon.
    GameRecord listed = saved;
    listed.game_dlc_id = 100;
    world.SendRecords<GameRecord>(kCodeGameList, {listed, Game("g-portal")});
    // The list and the page's command reach the client by different roads; a page that asks
    // before the list is in finds no game, so it asks again, as the library page does. A page
    // being left loses the reports of the calls made into it, so it asks until both are seen.
    ASSERT_TRUE(WaitUntil(
        [&] {
            world.PageCommand("client://show-game/" + uuid);
            return world.WaitForCall("AddLocalGame", 1, 1s) &&
                   world.WaitForCall("ButtonSwitch", 1, 1s);
        },
        20s));
    const std::vector<std::string> add = world.Calls("AddLocalGame")[0];
    ASSERT_EQ(add.size(), 3u);
    EXPECT_EQ(add[0], "赤龙");
    EXPECT_EQ(add[2], uuid);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(add[1].rfind(prefix, 0), 0u);
    const QImage shown = QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(add[1].substr(prefix.size()))), "PNG");
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixelColor(8, 8), QColor(0xE0, 0x30, 0x20));
    ASSERT_TRUE(world.WaitForCall("ButtonSwitch", 1));
    EXPECT_EQ(world.Calls("ButtonSwitch").back(), std::vector<std::string>{"normal"});

    // The three refusals keep the window open and send nothing.
    world.PageCommand("client://add-local-game/");
    ASSERT_EQ(world.WaitShown("filebtn").rfind("v=1", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(PickProgram(world, pe));
    struct Refusal {
        const char* alias;
        const char* warning;
    };
    for (const Refusal& r :
         {Refusal{"赤龙", "不能添加重复的本地游戏"},
          Refusal{"一二三四五六七八九", "名称不能超过16个字"},
          Refusal{"red dragon", "不能使用特殊字符"}, Refusal{"dragon?", "不能使用特殊字符"}}) {
        SCOPED_TRACE(r.alias);
        world.Drive(std::string("text nameedit ") + r.alias);
        world.Drive("click savebtn");
        EXPECT_TRUE(WaitUntil([&] { return world.Text("warnlbl") == r.warning; }, 5s))
            << world.Drive("get warnlbl");
    }
    EXPECT_EQ(world.FramesWithId(CmdSaveGame).size(), 1u);

    // A native program in the same window: the skin's default icon.
    ASSERT_NO_FATAL_FAILURE(PickProgram(world, native));
    EXPECT_EQ(world.Text("nameedit"), "moon-runner");
    world.Drive("text nameedit 一二三四五六七八");
    // A saved game opens the library page anew; its load is told by the command it sends.
    auto libraryLoads = [&] {
        std::size_t loads = 0;
        for (const std::vector<std::string>& args : world.Calls("__command", "library"))
            loads += !args.empty() && args[0] == "client://game-library-process-update/";
        return loads;
    };
    const std::size_t loadsBefore = libraryLoads();
    world.Drive("click savebtn");
    ASSERT_TRUE(world.WaitForFrames(CmdSaveGame, 2));
    const GameRecord second = FromPayload(world.FramesWithId(CmdSaveGame)[1]);
    EXPECT_EQ(Field(second.gd_name), "moon-runner");
    EXPECT_EQ(Field(second.gd_alias), "一二三四五六七八");
    EXPECT_EQ(Field(second.gd_logo), "moon-runner.png");
    const QImage fallback(QString::fromStdString((world.icons() / "moon-runner.png").string()));
    EXPECT_EQ(
        fallback,
        QImage(QString(QOR_SKIN_DIR) + "/game_default.png").convertToFormat(fallback.format()));

    // Starting the local game from the library page the save opened, once it is there, as a
    // person starts it from the page they see: the launch for the service and the local time
    // in that page. (A page being left would take the call with it; the page after it asks for
    // the game's time when it shows the game.)
    ASSERT_TRUE(WaitUntil([&] { return libraryLoads() > loadsBefore; }, 30s))
        << "the library page did not open again after the save";
    const std::size_t timesBefore = world.Calls("UpdateLocalGameTime", "library").size();
    const std::time_t before = std::time(nullptr);
    world.PageAction("library", R"({"command":"client://start-game/)" + uuid + R"("})");
    ASSERT_TRUE(world.WaitForFrames(CmdLaunchGame, 1));
    EXPECT_EQ(world.FramesWithId(CmdLaunchGame)[0].payload, uuid + std::string(1, '\0'));
    std::string seen;
    auto startShown = [&] {
        seen.clear();
        const auto calls = world.Calls("UpdateLocalGameTime", "library");
        const std::time_t now = std::time(nullptr);
        for (std::size_t i = timesBefore; i < calls.size(); ++i) {
            seen += (calls[i].empty() ? std::string() : calls[i][0]) + "; ";
            for (std::time_t t = before; t <= now; ++t)
                if (!calls[i].empty() && calls[i][0] == LocalTime(t)) return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil(startShown, 15s)) << "seen: " << seen;
}

// The game page's button by the game's state, and the location window: a folder without the
// program changes nothing, one with it updates the game and starts it.
TEST(ProgramLibraryTest, GameButtonStatesAndTheLocationWindow) {
    World world;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    GameRecord playedLocal = Game("g-local", true);
    playedLocal.last_play_time = 1700000000;
    GameRecord played = Game("g-portal");
    played.last_play_time = 1700003600;
    world.SendRecords<GameRecord>(kCodeGameList, {playedLocal, played});
    GameRecord downloading = Game("g-downloading");
    GameRecord installed = Game("g-installed");
    installed.is_completed = installed.is_installed = 1;
    GameRecord notInstalled = Game("g-unpacked");
    notInstalled.is_completed = 1;
    world.SendRecords<GameRecord>(kCodeDownloadList, {downloading, installed, notInstalled});
    world.Command(std::string("send ") + std::to_string(kCodeRunningGame) + " g-running");
    struct Case {
        const char* id;
        const char* state;
    };
    for (const Case& c :
         {Case{"g-running", "running"}, Case{"g-local", "normal"}, Case{"g-portal", "init"},
          Case{"g-downloading", "downloading"}, Case{"g-installed", "normal"},
          Case{"g-unpacked", "init"}, Case{"g-unknown", "init"}}) {
        SCOPED_TRACE(c.id);
        // The running game may still be on its way: the answer for the page settles.
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::size_t before = world.Calls("ButtonSwitch").size();
                world.PageCommand(std::string("client://show-game/") + c.id);
                if (!world.WaitForCall("ButtonSwitch", before + 1, 5s)) return false;
                return world.Calls("ButtonSwitch").back() == std::vector<std::string>{c.state};
            },
            20s));
    }

    // A local game's page gets its last play; a store game's page gets none (the page learns
    // a store game's play from the portal). The store game's page is shown once more: its
    // handler's last call, the local games' list, comes after any play time it would send.
    auto shownTimes = [&] {
        std::vector<std::string> shown;
        for (const auto& call : world.Calls("UpdateLocalGameTime")) shown.push_back(call.at(0));
        return shown;
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto times = shownTimes();
            return std::find(times.begin(), times.end(), LocalTime(1700000000)) != times.end();
        },
        10s));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::size_t before = world.Calls("AddLocalGame").size();
            world.PageCommand("client://show-game/g-portal");
            return world.WaitForCall("AddLocalGame", before + 1, 5s);
        },
        20s));
    const auto times = shownTimes();
    EXPECT_EQ(std::find(times.begin(), times.end(), LocalTime(1700003600)), times.end());

    GameRecord lost = Game("g42");
    std::strcpy(lost.gd_exe, "C:\\Games\\Dragon\\dragon.exe");
    const fs::path empty = world.root() / "elsewhere";
    const fs::path folder = world.root() / "Dragon";
    fs::create_directories(empty);
    fs::create_directories(folder);
    std::ofstream(folder / "dragon.exe") << "MZ";

    world.SendRecords<GameRecord>(kCodeLocateGame, {lost}, false);
    ASSERT_EQ(world.WaitShown("browsebtn").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("msglbl"), "未找到游戏程序路径，手动添加游戏安装文件夹");
    world.Drive("click browsebtn");
    ASSERT_TRUE(world.Pick(empty.string()));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return world.Text("msglbl") == "该文件夹未包含正确的启动程序，请检查安装路径再重试";
        },
        10s));
    EXPECT_EQ(world.WaitShown("quitbtn").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Drive("get browsebtn"), "none");
    world.Drive("click quitbtn");
    ASSERT_TRUE(world.WaitGone("msglbl"))
        << world.ClientEnd() << " " << world.Drive("get msglbl") << "\n"
        << world.DriverLog();
    EXPECT_TRUE(world.FramesWithId(CmdUpdateGame).empty());

    // The user picks in the location window; the game comes back with its program and is
    // started from the window.
    auto locateAndStart = [&](const GameRecord& record, const fs::path& pick, const fs::path& exe,
                              std::size_t updates) {
        world.SendRecords<GameRecord>(kCodeLocateGame, {record}, false);
        ASSERT_EQ(world.WaitShown("browsebtn").rfind("v=1", 0), 0u);
        world.Drive("click browsebtn");
        ASSERT_TRUE(world.Pick(pick.string()));
        ASSERT_TRUE(world.WaitForFrames(CmdUpdateGame, updates));
        const GameRecord updated = FromPayload(world.FramesWithId(CmdUpdateGame)[updates - 1]);
        EXPECT_EQ(Field(updated.gd_uuid), Field(record.gd_uuid));
        EXPECT_EQ(Field(updated.gd_exe), exe.string());
        EXPECT_EQ(world.Text("msglbl"), "已找到游戏安装位置");
        ASSERT_EQ(world.WaitShown("updatebtn").rfind("v=1", 0), 0u);
        const std::size_t launches = world.FramesWithId(CmdLaunchGame).size();
        world.Drive("click updatebtn");
        ASSERT_TRUE(world.WaitForFrames(CmdLaunchGame, launches + 1));
        EXPECT_EQ(world.FramesWithId(CmdLaunchGame).back().payload, Field(record.gd_uuid) + '\0');
        EXPECT_TRUE(world.WaitGone("msglbl")) << world.ClientEnd();
    };
    locateAndStart(lost, folder, folder / "dragon.exe", 1);

    // A game whose details name no program: its record holds only its folder. The user
    // picks the program itself (a file picker, not a folder picker).
    GameRecord unnamed = Game("g43");
    const fs::path gameFolder = world.root() / "Unnamed";
    fs::create_directories(gameFolder);
    std::strcpy(unnamed.gd_exe, (gameFolder.string() + "/").c_str());
    const fs::path program = gameFolder / "start-game";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    locateAndStart(unnamed, program, program, 2);
}
