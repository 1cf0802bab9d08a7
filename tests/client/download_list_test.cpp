// The frame's download and library lists as the service's messages fill them, through the
// client's own command table (no window: the lists need none).
#include <cstring>
#include <string>
#include <vector>

#include "client/client_frame.h"
#include "client/service_messages.h"
#include "core/command_catalogue.h"
#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

namespace {

GameRecord Game(const std::string& uuid, const std::string& url = "", uint32_t local = 0) {
    GameRecord record;
    std::memset(&record, 0, sizeof(record));
    record.game_dlc_id = 7;
    record.is_local = local;
    SetRecordText(record.gd_uuid, uuid);
    SetRecordText(record.http_url, url);
    SetRecordText(record.gd_exe, "/games/" + uuid + "/run");
    return record;
}

// Delivers one message as the queue reader would.
void Deliver(CommandId id, const void* data, std::size_t length) {
    FrameBuffer frame;
    uint32_t size = 0;
    ASSERT_TRUE(PackCommandFrame(data, static_cast<uint32_t>(length), id, &frame, &size));
    ClientQueueCallback(frame.get(), size);
}
void DeliverList(CommandId id, std::vector<GameRecord> records, bool closed = true) {
    if (closed) {
        records.emplace_back();
        std::memset(&records.back(), 0, sizeof(GameRecord));
    }
    Deliver(id, records.data(), records.size() * sizeof(GameRecord));
}
void DeliverText(CommandId id, const std::string& text) {
    Deliver(id, text.c_str(), text.size() + 1);
}

class DownloadListTest : public ::testing::Test {
protected:
    void SetUp() override { MainFrame = &frame_; }
    void TearDown() override {
        MainFrame = nullptr;
        ClientContext::Instance().setRunningGameId("");
    }
    test_world::Scratch scratch_;
    CClientFrameWnd frame_{"", nullptr};
};

}  // namespace

TEST_F(DownloadListTest, ListsKeepTheirFirstCopyAndFindByTheFieldsLength) {
    GameRecord first = Game("g1", "http://a/1");
    first.progress = 10;
    GameRecord later = first;
    later.progress = 90;
    later.is_completed = 1;
    const std::string longKey(120, 'k');
    DeliverList(CmdDownloadList, {first, Game(longKey, "http://a/long")});
    DeliverList(CmdDownloadList, {later, Game("g2", "http://a/1")});
    const std::vector<GameRecord> downloads = frame_.Downloads();
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0].progress, 10u) << "a listed record is never refreshed";
    EXPECT_EQ(downloads[0].is_completed, 0u);
    // Keys compare on the record's 99 characters.
    EXPECT_TRUE(frame_.FindDownload(longKey).has_value());
    EXPECT_TRUE(frame_.FindDownload(std::string(99, 'k')).has_value());
    EXPECT_FALSE(frame_.FindDownload(std::string(98, 'k')).has_value());
    EXPECT_FALSE(frame_.FindDownload("").has_value());

    // Finished: the first record of that address only, byte for byte.
    DeliverText(CmdDownloadFinished, "http://a/1/");
    EXPECT_EQ(frame_.FindDownload("g1")->is_completed, 0u);
    DeliverText(CmdDownloadFinished, "http://a/1");
    EXPECT_EQ(frame_.FindDownload("g1")->is_completed, 1u);
    EXPECT_EQ(frame_.FindDownload("g2")->is_completed, 0u);
    // Installed: the listed key; an unknown key changes nothing.
    DeliverText(CmdGameInstalled, "g1");
    DeliverText(CmdGameInstalled, "g9");
    EXPECT_EQ(frame_.FindDownload("g1")->is_installed, 1u);
    EXPECT_EQ(frame_.Downloads().size(), 3u);

    // A removed download leaves the list, finished or not; the service's next list brings the
    // new download of the same game, while a row the service keeps flagged as deleted (a
    // finished download whose files stay) is never listed.
    frame_.RemoveDownload("g1");
    frame_.RemoveDownload("g2");
    EXPECT_FALSE(frame_.FindDownload("g1").has_value());
    EXPECT_FALSE(frame_.FindDownload("g2").has_value());
    EXPECT_EQ(frame_.Downloads().size(), 1u);
    GameRecord deleted = Game("g5", "http://a/5");
    deleted.is_completed = 1;
    deleted.is_delete = 1;
    DeliverList(CmdDownloadList, {deleted, Game("g1", "http://a/1")});
    EXPECT_FALSE(frame_.FindDownload("g5").has_value());
    ASSERT_TRUE(frame_.FindDownload("g1").has_value());
    EXPECT_EQ(frame_.FindDownload("g1")->is_completed, 0u);
    EXPECT_EQ(frame_.Downloads().size(), 2u);
}

TEST_F(DownloadListTest, GameListSplitsLocalAndPortalGames) {
    GameRecord portal = Game("p1");
    GameRecord local = Game("local-game-1", "", 1);
    GameRecord after = Game("p2");
    GameRecord end = Game("ignored");
    end.game_dlc_id = 0;  // the game list ends at an id of 0, whatever follows
    DeliverList(CmdGameList, {portal, local, end, after}, /*closed=*/false);
    DeliverList(CmdGameList, {Game("p1", "changed"), Game("local-game-2", "", 1)});
    const auto locals = frame_.LocalGames();
    const auto portals = frame_.PortalGames();
    ASSERT_EQ(locals.size(), 2u);
    ASSERT_EQ(portals.size(), 1u);
    EXPECT_EQ(RecordText(portals[0].http_url), "") << "a listed game is not refreshed";
    EXPECT_TRUE(frame_.FindLibraryGame("local-game-1").has_value());
    EXPECT_FALSE(frame_.FindLibraryGame("p2").has_value());
    EXPECT_TRUE(frame_.HasLocalGameExe("/games/local-game-2/run"));
    EXPECT_FALSE(frame_.HasLocalGameExe("/games/p1/run")) << "portal games are not local";
    EXPECT_TRUE(frame_.SetLibraryGamePlayTime("p1", 1234));
    EXPECT_EQ(frame_.FindLibraryGame("p1")->last_play_time, 1234u);
    EXPECT_FALSE(frame_.SetLibraryGamePlayTime("p9", 1));
}

// Rows that need no window: the running game, the settings (also before the frame exists),
// and a level that arrives before the controls.
TEST_F(DownloadListTest, RunningGameSettingsAndEarlyLevel) {
    const struct {
        CommandId id;
        const char* text;
        const char* running;
    } rows[] = {{CmdLaunchGame, "g1", "g1"},
                {CmdGameRunning, "g2", "g2"},
                {CmdGameShutdown, "Game Shutdown", ""}};
    for (const auto& row : rows) {
        DeliverText(row.id, row.text);
        EXPECT_EQ(ClientContext::Instance().runningGameId(), row.running) << row.id;
    }

    MainFrame = nullptr;
    SettingsRecord settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.auto_run = 1;
    settings.pcconfig_upload = 1;
    std::memset(settings.download_path, 'd', sizeof(settings.download_path));  // no NUL
    Deliver(CmdSettings, &settings, sizeof(settings));
    EXPECT_EQ(ClientSettings.auto_run, 1u);
    EXPECT_EQ(ClientSettings.pcconfig_upload, 1u);
    EXPECT_EQ(RecordText(ClientSettings.download_path), std::string(259, 'd'));
    Deliver(CmdSettings, &settings, sizeof(settings) - 1);  // short: ignored
    MainFrame = &frame_;

    const LevelRecord level{3, 50, 200};
    Deliver(CmdLevel, &level, sizeof(level));
    EXPECT_EQ(frame_.Control("levellbl"), nullptr);
    std::memset(&ClientSettings, 0, sizeof(ClientSettings));
}
