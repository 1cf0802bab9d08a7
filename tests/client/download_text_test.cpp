// The download list's texts, the action words, keys, the level bar, the message page's
// literals and the record-list bound, checked on their own.
#include "client/download_text.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

GameRecord Record(const char* uuid, uint32_t progress, uint64_t total, uint32_t rate) {
    GameRecord record;
    std::memset(&record, 0, sizeof(record));
    SetRecordText(record.gd_uuid, uuid);
    record.progress = progress;
    record.total = total;
    record.rate = rate;
    return record;
}

}  // namespace

TEST(DownloadTextTest, DurationsSizesAndCounters) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } durations[] = {{-1, "-"},          {0, ""},        {59, "59秒"},       {60, "60秒"},
                     {61, "1分1秒"},     {3600, "60分"}, {3601, "1小时1秒"}, {7322, "2小时2分2秒"},
                     {3660, "1小时60秒"}};
    for (const auto& c : durations) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;

    EXPECT_EQ(FormatSizeMB(0), "0.00MB");
    EXPECT_EQ(FormatSizeMB(1048576.0 * 1.5), "1.50MB");
    EXPECT_EQ(FormatProgressSize(524288, 2097152), "0.50MB/2.00MB");

    EXPECT_EQ(DownloadCounterText(0, 0), "");
    EXPECT_EQ(DownloadCounterText(2, 1), "  2个任务下载中  1个任务暂停中 ");
    EXPECT_EQ(DownloadCounterText(0, 1), "  1个任务暂停中 ");
    EXPECT_EQ(DownloadCounterText(3, 0), "  3个任务下载中 ");
}

// The eight arguments, as literals; the time shown is what is left at the current rate.
TEST(DownloadTextTest, SetGameInfoCallHasItsEightArguments) {
    GameRecord record = Record("g-1'x", 50, 200ull * 1048576, 2 * 1048576);
    record.add_time = 0;
    const std::string call = SetGameInfoCall(record);
    EXPECT_EQ(call.rfind("SetGameInfo(\"g-1\\'x\",50,\"", 0), 0u) << call;
    EXPECT_NE(call.find(",\"50秒\",\"100.00MB/200.00MB\",\"2048K/S\",\"100.00MB\","
                        "\"200.00MB\");"),
              std::string::npos)
        << call;
    // No rate: "-"; no progress: 0.00MB done.
    const std::string stalled = SetGameInfoCall(Record("g-2", 0, 1048576, 0));
    EXPECT_NE(stalled.find(",\"-\",\"0.00MB/1.00MB\",\"0K/S\",\"0.00MB\",\"1.00MB\");"),
              std::string::npos)
        << stalled;
    // A huge total does not overflow the done size.
    const std::string huge = SetGameInfoCall(Record("g-3", 100, 1ull << 62, 1));
    EXPECT_NE(huge.find("\"4398046511104.00MB\",\"4398046511104.00MB\");"), std::string::npos)
        << huge;
}

// The time left is what remains at the current rate, and it does not grow while paused (no
// time is given then); what keeps a download from going on replaces its rate.
TEST(DownloadTextTest, TimeLeftCountsWhatRemainsAndTroubleReplacesTheRate) {
    const struct {
        uint32_t progress;
        uint32_t rate;
        uint32_t paused;
        std::int64_t seconds;
    } cases[] = {{0, 1048576, 0, 100}, {90, 1048576, 0, 10}, {99, 1048576, 0, 1},
                 {100, 1048576, 0, 0}, {90, 0, 0, -1},       {90, 1048576, 1, -1}};
    for (const auto& c : cases) {
        GameRecord record = Record("g", c.progress, 100ull * 1048576, c.rate);
        record.is_paused = c.paused;
        EXPECT_EQ(DownloadSeconds(record), c.seconds) << c.progress << " " << c.rate;
    }
    const struct {
        uint32_t trouble;
        const char* speed;
    } troubles[] = {{0, "1024K/S"},
                    {1, "等待下载服务器…"},
                    {2, "下载服务器无响应，正在自动重试…"},
                    {3, "磁盘已满"},
                    {4, "无法写入下载文件夹"}};
    for (const auto& t : troubles) {
        GameRecord record = Record("g", 10, 1048576, 1048576);
        record.trouble = t.trouble;
        EXPECT_NE(SetGameInfoCall(record).find(std::string("\"") + t.speed + "\""),
                  std::string::npos)
            << t.trouble;
    }
}

// The service sends a finished download with progress 100 and no total: the size shown is
// what its folder holds (links left out), never "0.00MB/0.00MB".
TEST(DownloadTextTest, AFinishedDownloadShowsTheSizeOfItsFolder) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qor-finished-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    fs::create_directories(folder / "data");
    std::ofstream(folder / "game.zip", std::ios::binary) << std::string(1572864, 'z');
    std::ofstream(folder / "data" / "part.bin", std::ios::binary) << std::string(524288, 'p');
    fs::create_symlink(folder / "game.zip", folder / "data" / "link.zip");
    fs::create_directory_symlink(folder / "data", folder / "loop");

    GameRecord finished = Record("g-4", 100, 0, 0);
    finished.is_completed = 1;
    SetRecordText(finished.download_path, folder.string().c_str());
    const std::string call = SetGameInfoCall(finished);
    EXPECT_NE(call.find(",\"2.00MB/2.00MB\",\"0K/S\",\"2.00MB\",\"2.00MB\");"), std::string::npos)
        << call;
    EXPECT_EQ(call.rfind("SetGameInfo(\"g-4\",100,", 0), 0u) << call;

    // Installed, the folder holds the game as well: the download's size is not made up
    // from it.
    finished.is_installed = 1;
    EXPECT_NE(SetGameInfoCall(finished).find("\"0.00MB\",\"0.00MB\");"), std::string::npos);
    finished.total = 1048576;
    EXPECT_NE(SetGameInfoCall(finished).find("\"1.00MB/1.00MB\""), std::string::npos);
    finished.is_installed = 0;
    finished.total = 0;

    // Its folder gone: nothing to measure, and nothing made up.
    fs::remove_all(folder);
    EXPECT_NE(SetGameInfoCall(finished).find("\"0.00MB\",\"0.00MB\");"), std::string::npos);
}

TEST(DownloadTextTest, ActionWordsAreComparedWhole) {
    const struct {
        const char* argument;
        DownloadAction action;
        const char* key;
    } cases[] = {
        {"start-g1", DownloadAction::kStart, "g1"},
        {"delete-g1", DownloadAction::kDelete, "g1"},
        {"pause-g1", DownloadAction::kPause, "g1"},
        {"delete-restart-game", DownloadAction::kDelete, "restart-game"},
        {"delete-start", DownloadAction::kDelete, "start"},
        {"pause-starter", DownloadAction::kPause, "starter"},
        {"start-all", DownloadAction::kStartAll, ""},
        {"pause-all", DownloadAction::kPauseAll, ""},
        {"start", DownloadAction::kNone, ""},  // shorter than word and separator
        {"dele", DownloadAction::kNone, ""},   // shorter than its word
        {"starting-g1", DownloadAction::kNone, ""},
        {"xstart-g1", DownloadAction::kNone, ""},
        {"", DownloadAction::kNone, ""},
    };
    for (const auto& c : cases) {
        const DownloadActionRequest request = ParseDownloadAction(c.argument);
        EXPECT_EQ(request.action, c.action) << c.argument;
        EXPECT_EQ(request.key, c.key) << c.argument;
    }
}

TEST(DownloadTextTest, KeysMustBeOnePlainComponent) {
    const struct {
        std::string key;
        bool usable;
    } cases[] = {
        {"g1001", true},
        {"游戏-1", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"..\\x", false},
        {"a\nb", false},
        {"g1001@http:", false},
        {"g 1001", false},
        {"g%201001", false},
        {"g%2F1001", true},
        {std::string(99, 'k'), true},
        {std::string(100, 'k'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsableDownloadKey(c.key), c.usable) << c.key;
}

TEST(DownloadTextTest, LevelBar) {
    const struct {
        int32_t experience, next, bar;
    } cases[] = {
        {50, 200, 25},
        {0, 200, 0},
        {200, 200, 100},
        {300, 200, 100},
        {5, 0, 0},
        {5, -10, 0},
        {-5, 100, 0},
        {INT32_MAX, INT32_MAX, 100},
        {INT32_MAX / 2, INT32_MAX, 49},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LevelBarValue(c.experience, c.next), c.bar) << c.experience << "/" << c.next;
    }
}

// CR LF (and any run of breaks and backslashes) is one break; a quote stays a quote and the
// literal cannot end early, line separators included.
TEST(DownloadTextTest, MessagePageLiterals) {
    const struct {
        const char* text;
        const char* literal;
    } cases[] = {
        {"a\r\nb", "\"a\\nb\""},
        {"a\n\nb", "\"a\\nb\""},
        {"a\\b", "\"a\\nb\""},
        {"it's", "\"it\\'s\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\\u2028y\\u2029z\""},
        {"</script>", "\"\\x3C/script>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(MessagePageLiteral(c.text), c.literal) << c.text;

    MessageRecord record;
    std::memset(&record, 0, sizeof(record));
    record.id = 7;
    SetRecordText(record.type, "system");
    SetRecordText(record.Title, "O'Neil');alert(1);//");
    EXPECT_EQ(AddMessageCall(record),
              "AddMessage(7, \"system\",\"\",\"O\\'Neil\\');alert(1);//\",\"\",\"\");");
}

// A list is read up to its end record, and never past the payload when the end is missing or
// the payload ends inside a record.
TEST(DownloadTextTest, RecordListsAreBoundedByThePayload) {
    std::vector<GameRecord> records(4);
    std::memset(records.data(), 0, records.size() * sizeof(GameRecord));
    for (int i = 0; i < 3; ++i) {
        records[i].game_dlc_id = i + 1;
        SetRecordText(records[i].gd_uuid, "g" + std::to_string(i));
    }
    const char* data = reinterpret_cast<const char*>(records.data());
    const uint32_t whole = static_cast<uint32_t>(records.size() * sizeof(GameRecord));
    EXPECT_EQ(GameRecordsBefore(data, whole, true), 3u);
    EXPECT_EQ(GameRecordsBefore(data, whole, false), 3u);
    // No end record: every whole record, nothing more.
    EXPECT_EQ(GameRecordsBefore(data, 3 * sizeof(GameRecord), true), 3u);
    EXPECT_EQ(GameRecordsBefore(data, 2 * sizeof(GameRecord) + 100, true), 2u);
    EXPECT_EQ(GameRecordsBefore(data, 100, true), 0u);
    // Ends differ: an empty uuid with an id, or an id 0 with a uuid.
    records[1].game_dlc_id = 0;
    EXPECT_EQ(GameRecordsBefore(data, whole, false), 1u);
    EXPECT_EQ(GameRecordsBefore(data, whole, true), 3u);
}
