// The service's command handlers, driven through the dispatcher's own table: payload
// bounds, the download list's keys and the safe delete, settings, messages and level.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/autostart.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "service/db/user_data.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "tests/service/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Service_Qel::ServiceCommandDispatch;

// The client's queue as a reader that keeps every frame.
class ClientQueue {
public:
    // The listener's callback holds this object's address. Members with initializers are built
    // before the constructor body runs, so a frame that comes at once finds mutex_ and frames_
    // ready.
    ClientQueue() {
        // A constructor cannot hold a fatal gtest assertion, so the result is kept and each test
        // asserts started() before it sends anything.
        started_ = QueueManager::Instance().StartQueueListener(
            kBrowserQueueName, [this](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                // A frame that does not unpack is dropped without a word; it shows up later as a
                // count that is too small in Wait.
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex_);
                // The length is passed because records are full of zero bytes; a string built from
                // the pointer alone would end at the first one.
                frames_.emplace_back(id, std::string(payload.get(), length));
            });
    }
    // The destructor body runs before the members are destroyed, so the listener is stopped while
    // frames_ and mutex_ still exist.
    ~ClientQueue() { QueueManager::Instance().StopQueueListener(kBrowserQueueName); }
    bool started() const { return started_; }
    // Gives copies of the payloads in order of arrival, since the callback may add to frames_
    // meanwhile. A record pointer cast from a payload holds only as long as the returned vector
    // does.
    std::vector<std::string> Payloads(CommandCode code) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [id, payload] : frames_) {
            if (id == CommandIdForCode(code)) out.push_back(payload);
        }
        return out;
    }
    // Waits until `count` frames of the code arrived (bounded), then a little more so
    // that a frame too many would show.
    std::vector<std::string> Wait(CommandCode code, std::size_t count) {
        // The wait ends quietly at the deadline and returns whatever arrived, so callers must
        // check the size themselves. Payloads takes the lock anew on each pass, which lets the
        // callback add frames between two looks.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (Payloads(code).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(150ms);
        return Payloads(code);
    }

private:
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

// The two fakes are plain functions that carry no state of their own, so what they serve and what
// they record lives here. It outlasts a test, which is why SetUp clears both lists.
std::vector<MessageItem> g_items;
std::vector<std::tuple<int, std::string, std::string>> g_removed;
bool FakeQuery(int kind, std::vector<MessageItem>& list) {
    // Matches are appended in the order of g_items and nothing is cleared first. No match is still
    // a success with nothing added.
    for (const auto& item : g_items) {
        if (item.kind == kind) list.push_back(item);
    }
    return true;
}
bool FakeRemove(int kind, const std::string& time, const std::string& title) {
    // Only the request is noted; g_items stays as it was, so a test sees exactly which kind, time
    // and title the handler asked to remove.
    g_removed.emplace_back(kind, time, title);
    return true;
}

GameRecord Download(const std::string& key, const std::string& url, const std::string& folder) {
    // The braces zero the whole record, so is_completed, purge and the other flags are 0 unless a
    // test sets them. To the delete handler that means an unfinished download.
    GameRecord record{};
    SetRecordText(record.gd_uuid, key);
    SetRecordText(record.http_url, url);
    SetRecordText(record.download_path, folder);
    SetRecordText(record.gd_name, "game " + key);
    return record;
}

class HandlersTest : public service_test::ServiceTest {
protected:
    // The base fixture goes first because install() is used right after it. The config home is
    // moved beside the install folder, so autostart entries made by a test land in the scratch
    // area and can be looked for there.
    void SetUp() override {
        ServiceTest::SetUp();
        SetEnv("XDG_CONFIG_HOME", (install().parent_path() / "config").string());
        // The name and the session id are fixed because tests compare against them: rows are
        // stored and loaded for "alice", and the logout test watches "s1" disappear.
        ServiceContext::Instance().set_user_name("alice");
        ServiceContext::Instance().set_sid("s1");
        g_items.clear();
        g_removed.clear();
        SetMessageSource(&FakeQuery, &FakeRemove);
        SetClientWaitForTesting(10, 2000);
    }
    // The context and the message source outlive the fixture, so the fakes are taken out before
    // the base fixture ends and no later test reaches them.
    void TearDown() override {
        SetMessageSource(nullptr, nullptr);
        SetClientWaitForTesting(100, 0);
        ServiceTest::TearDown();
    }

    // Calls the table's handler for the id with exactly `length` bytes of payload.
    bool Call(CommandId id, const void* data, uint32_t length) {
        // Searches the table for the id and stops at the end row, the only mark of the table's
        // length.
        for (auto* row = dispatch_.GetCommandTable(); row->kind != Command::kCommandRowEnd; ++row) {
            if (row->id != id) continue;
            // The payload is copied to a heap block of its own length, so that a read one byte too
            // far is one ASan can see; in the caller's larger buffer it would go unnoticed. A
            // length of 0 is passed on as a null pointer.
            std::vector<char> copy(static_cast<const char*>(data),
                                   static_cast<const char*>(data) + length);
            // Starts as true, so a false result means that the handler itself cleared the flag to
            // refuse the request.
            bool handled = true;
            (dispatch_.*(row->handler))(copy.empty() ? nullptr : copy.data(), length, &handled);
            return handled;
        }
        // A non-fatal failure, because the fatal kind returns without a value and cannot be used
        // in a function that returns bool.
        ADD_FAILURE() << "no row for id " << id;
        return false;
    }
    template <class Record>
    bool CallRecord(CommandId id, const Record& record) {
        // Sends the raw bytes of the record, so Record must be a plain fixed-size struct like
        // those of the protocol.
        return Call(id, &record, sizeof(record));
    }
    // The user's download folder, as the settings dialog stores it (with its separator).
    void UseDownloadFolder(const fs::path& folder) {
        // The folder is created before the setting names it. The added "/" matters to the delete
        // tests, where a row may hold exactly this text as its own folder.
        fs::create_directories(folder);
        ServiceContext::Instance().UpdateSettings(
            [&](ServiceSettings& s) { s.download_path = folder.string() + "/"; });
    }

    ServiceCommandDispatch dispatch_;
};

TEST_F(HandlersTest, TableHoldsOneRowPerServiceIdInOrder) {
    // The table and the id list are walked side by side. The kind is asserted before the row is
    // used, so a table that is too short stops the test at its end row instead of running beyond
    // it.
    auto* row = dispatch_.GetCommandTable();
    for (CommandId id : kServiceCommandIds) {
        ASSERT_EQ(row->kind, Command::kCommandRowHandler);
        EXPECT_EQ(row->id, id);
        EXPECT_NE(row->handler, nullptr);
        ++row;
    }
    // After the last id the next row must be the end row; an extra or doubled row at the end of
    // the table would show here.
    EXPECT_EQ(row->kind, Command::kCommandRowEnd);
}

// Every handler given payloads one byte short of each field it reads: nothing is read
// past the end (ASan) and nothing is stored from a cut record.
TEST_F(HandlersTest, ShortPayloadsReadNothingPastTheirEnd) {
    // Handlers that answer even a cut request find a reader on the client's queue. The answers
    // themselves are not looked at.
    ClientQueue client;
    ASSERT_TRUE(client.started());
    // The values sit around field borders. With a 100-byte text followed by a u32, 99 cuts the
    // text, 100 holds it whole, 103 cuts the number and 104 holds both. The last value is a game
    // record that lacks one byte.
    const std::vector<uint32_t> lengths = {
        0, 1, 3, 4, 99, 100, 101, 103, 104, 105, 199, 271, sizeof(GameRecord) - 1};
    // The filler has no zero byte anywhere, so a handler that took the payload for a terminated
    // string would run off its end and be caught.
    std::vector<char> filler(sizeof(GameRecord), 'k');
    for (CommandId id : kServiceCommandIds) {
        // These two end the service or start the updater; they read no payload.
        if (id == CmdStartUpgrade || id == CmdQuit) continue;
        for (uint32_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "id " << id << " length " << length);
            Call(id, filler.data(), length);
        }
    }
    std::vector<GameRecord> rows;
    uint32_t count = 0;
    // The longest filler was one byte short of a whole record, so no call above may have left a
    // row for the user in either table.
    LoadGames("alice", rows, count);
    EXPECT_EQ(count, 0u);
    LoadDownloads("alice", rows, count);
    EXPECT_EQ(count, 0u);
    // A cut u32 leaves the seconds alone; a whole one is taken.
    ServiceContext::Instance().set_online_seconds(7);
    // With 103 bytes only three of the number's four bytes are there. The starting value 7 is
    // neither zero nor filler, so both clearing it and taking the cut bytes would show.
    Call(CmdSetOnlineSeconds, filler.data(), 103);
    EXPECT_EQ(ServiceContext::Instance().running_game().online_seconds, 7u);
    std::vector<char> seconds(104, 0);
    const uint32_t value = 3600;
    // The number is copied in bytewise at offset 100, right behind the text field, which makes 104
    // bytes in all.
    std::memcpy(seconds.data() + 100, &value, 4);
    Call(CmdSetOnlineSeconds, seconds.data(), 104);
    EXPECT_EQ(ServiceContext::Instance().running_game().online_seconds, 3600u);
}

TEST_F(HandlersTest, AddRefusesKeysThatAreNotOnePlainNameAndAddressesThatAreNotWeb) {
    const fs::path downloads = install() / "downloads";
    fs::create_directories(downloads);
    // This row goes straight into the database, not through the handler, so the list has one known
    // entry to compare with after the refusals.
    ASSERT_EQ(
        AddDownloadRow("alice", Download("k0", "http://h/k0.torrent", (downloads / "k0").string())),
        kDbOk);
    ClientQueue client;
    ASSERT_TRUE(client.started());
    // Each case breaks one rule only: the first five pair a bad key with a good web address, the
    // last three a plain key with an address that is not web. A failure therefore names the rule
    // that was lost.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "http://h/a.torrent"},     {"..", "http://h/a.torrent"},
        {"a/b", "http://h/a.torrent"},  {"../x", "http://h/a.torrent"},
        {"a\\b", "http://h/a.torrent"}, {"k1", "ftp://h/a.torrent"},
        {"k2", "file:///etc/passwd"},   {"k3", ""},
    };
    for (const auto& [key, url] : refused) {
        SCOPED_TRACE(key + " " + url);
        // The refusal is seen in the handled flag, which Call returns.
        EXPECT_FALSE(CallRecord(CmdAddDownload, Download(key, url, (downloads / key).string())));
    }
    // Each request still got the list, which holds only the earlier row.
    auto lists = client.Wait(CodeDownloadList, refused.size());
    ASSERT_EQ(lists.size(), refused.size());
    for (const auto& list : lists) {
        // One stored row makes a list of two records, so a refused request that was stored after
        // all would make the list longer.
        ASSERT_EQ(list.size(), 2 * sizeof(GameRecord));
        EXPECT_STREQ(reinterpret_cast<const GameRecord*>(list.data())->gd_uuid, "k0");
    }
    // None of the refused requests may have led to a "dnd" request either.
    EXPECT_TRUE(Requests("dnd").empty());
}

// Only the stored row's own folder, named by its plain key, is deleted.
TEST_F(HandlersTest, DeleteRemovesOnlyTheStoredRowsOwnFolder) {
    const fs::path downloads = install() / "downloads";
    UseDownloadFolder(downloads);
    struct Case {
        std::string key;
        std::string stored_folder;  // relative to downloads; "" = the download folder itself
        uint32_t is_completed, purge;
        bool row_gone, folder_gone;
    };
    // Whether the row goes and whether the folder goes are separate results: k4, k5 and k6 lose
    // their row but keep their folder. The path stored for k6 starts with its key yet resolves to
    // k7, so neither k6 nor k7 may be deleted.
    const std::vector<Case> cases = {
        {"k1", "k1", 0, 0, true, true},      // unfinished: row and folder
        {"k2", "k2", 1, 1, true, true},      // finished with purge
        {"k3", "k3", 1, 0, false, false},    // finished: only marked
        {"k4", "", 0, 0, true, false},       // a row naming the download folder itself
        {"k5", "other", 0, 0, true, false},  // a folder not named by the key
        {"k6", "k6/../k7", 0, 0, true, false},
    };
    fs::create_directories(downloads / "other");
    fs::create_directories(downloads / "k7");
    // The files in "other" and "k7" are looked for at the end, because the rows of k5 and k6 point
    // at these folders.
    std::ofstream(downloads / "other" / "keep") << "x";
    std::ofstream(downloads / "k7" / "keep") << "x";
    for (const auto& c : cases) {
        // Each key gets a real folder of its own, even where its row names another one.
        // folder_gone is about this folder.
        fs::create_directories(downloads / c.key);
        std::ofstream(downloads / c.key / "payload") << "x";
        const std::string folder = c.stored_folder.empty() ? downloads.string() + "/"
                                                           : (downloads / c.stored_folder).string();
        ASSERT_EQ(AddDownloadRow("alice", Download(c.key, "http://h/" + c.key, folder)), kDbOk);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The request names the download folder itself for every key, unlike most stored rows.
        // That k1 and k2 still lose just their own folders shows that the path comes from the
        // database and not from the client.
        GameRecord request = Download(c.key, "http://h/" + c.key, downloads.string());
        request.is_completed = c.is_completed;
        request.purge = c.purge;
        CallRecord(CmdDeleteDownload, request);
        GameRecord row{};
        // A finished download deleted without purge, k3, keeps its row, and the row must then
        // carry the delete mark.
        const bool found = LoadDownload("alice", c.key, row) == kDbOk;
        EXPECT_EQ(!found, c.row_gone);
        if (found) EXPECT_EQ(row.is_delete, 1u);
        EXPECT_EQ(!fs::exists(downloads / c.key), c.folder_gone);
    }
    EXPECT_TRUE(fs::exists(downloads / "other" / "keep"));
    EXPECT_TRUE(fs::exists(downloads / "k7" / "keep"));
    EXPECT_TRUE(fs::exists(downloads));
}

// Rows may name any folder: only a download folder's own game folder goes, hidden
// entries with it.
TEST_F(HandlersTest, DeleteStaysInsideTheDownloadFolders) {
    // "downloads" and "home" are siblings below the scratch folder, so a path such as
    // downloads/../home really leads to the other one.
    const fs::path scratch = install().parent_path();
    const fs::path downloads = scratch / "downloads";
    const fs::path outside = scratch / "home";
    UseDownloadFolder(downloads);
    fs::create_directories(outside);
    // A link that lies inside the download folder and points out of it. The Pictures row goes
    // through it, so its path looks right until the link is resolved.
    fs::create_directory_symlink(outside, downloads / "linked");
    struct Case {
        std::string key;
        fs::path folder;       // the folder the row names
        fs::path real_folder;  // where that folder really is (created with a file in it)
        bool folder_gone;
    };
    // Each folder ends in its key, so the name check alone would let them all pass; only where the
    // folder really lies decides. Videos even begins with downloads/Videos before two steps up
    // lead to home/Videos. The file cache folder counts as a download folder too, so "cached"
    // goes.
    const std::vector<Case> cases = {
        {"Documents", outside / "Documents", outside / "Documents", false},
        {"Music", downloads / ".." / "home" / "Music", outside / "Music", false},
        {"Pictures", downloads / "linked" / "Pictures", outside / "Pictures", false},
        {"Videos", downloads / "Videos" / ".." / ".." / "home" / "Videos", outside / "Videos",
         false},
        {"own", downloads / "own", downloads / "own", true},
        {"cached", fs::path(GetFileCacheDir()) / "cached", fs::path(GetFileCacheDir()) / "cached",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The hidden entry lies two levels down, so a removal that skipped dot names would leave
        // the folder behind and fail the "own" and "cached" cases.
        fs::create_directories(c.real_folder / ".config" / "app");
        std::ofstream(c.real_folder / "keep") << "x";
        std::ofstream(c.real_folder / ".config" / "app" / "rc") << "x";
        ASSERT_EQ(AddDownloadRow("alice", Download(c.key, "http://h/" + c.key, c.folder.string())),
                  kDbOk);
        // is_completed stays 0, the state in which the delete handler removes the folder along
        // with the row.
        GameRecord request = Download(c.key, "http://h/" + c.key, c.folder.string());
        CallRecord(CmdDeleteDownload, request);
        EXPECT_EQ(!fs::exists(c.real_folder), c.folder_gone);
        // A folder that survives must also be whole; the check for its existence alone would pass
        // after its contents were emptied out.
        if (!c.folder_gone) {
            EXPECT_TRUE(fs::exists(c.real_folder / "keep"));
            EXPECT_TRUE(fs::exists(c.real_folder / ".config" / "app" / "rc"));
        }
        GameRecord row{};
        // The row goes in each case, also where its folder had to stay.
        EXPECT_NE(LoadDownload("alice", c.key, row), kDbOk);
    }
    // is_symlink looks at the link itself, so this shows that the link was not removed on the way
    // to Pictures.
    EXPECT_TRUE(fs::is_symlink(downloads / "linked"));
}

TEST_F(HandlersTest, EmptyKeyDeleteDeletesNothing) {
    const fs::path downloads = install() / "downloads";
    UseDownloadFolder(downloads);
    // Joining an empty key to the download folder gives the download folder again, so a delete by
    // that path would take every game in it. This folder stands for such a game.
    fs::create_directories(downloads / "game1");
    std::ofstream(downloads / "game1" / "installed.bin") << "x";
    // A row stored before keys were checked, whose folder is the download folder.
    ASSERT_EQ(AddDownloadRow("alice", Download("", "http://h/e", downloads.string() + "/")), kDbOk);
    GameRecord request = Download("", "http://h/e", downloads.string() + "/");
    CallRecord(CmdDeleteDownload, request);
    EXPECT_TRUE(fs::exists(downloads / "game1" / "installed.bin"));
    // An empty result means that nothing may be deleted. An accepted folder comes back without its
    // closing separator, as the game1 check with "/" shows.
    EXPECT_EQ(DeletableDownloadFolder("", downloads.string()), "");
    EXPECT_EQ(DeletableDownloadFolder("game1", "game1"), "");  // not absolute
    EXPECT_EQ(DeletableDownloadFolder("game1", (downloads / "game1").string() + "/"),
              (downloads / "game1").string());
    // A link named by the key is not followed.
    fs::create_directory_symlink(downloads / "game1", downloads / "link1");
    // The name matches the key and the target lies inside the download folder, so being a link is
    // the only ground for refusal here.
    EXPECT_EQ(DeletableDownloadFolder("link1", (downloads / "link1").string()), "");
}

TEST_F(HandlersTest, SettingsRoundTripKeepsAnEmptyFolderAndSwitchesAutostart) {
    ClientQueue client;
    ASSERT_TRUE(client.started());
    ServiceContext::Instance().UpdateSettings([](ServiceSettings& s) {
        s.download_path = "/data/games/";
        s.auto_run = 0;
    });
    // The starting settings are written to the database as well, because each step below loads the
    // user's stored settings and compares them.
    ASSERT_EQ(SaveServiceVersion("alice", ServiceContext::Instance().settings()), kDbOk);
    // This follows from the config home set in SetUp.
    const fs::path entry = install().parent_path() / "config" / "autostart";
    struct Step {
        uint32_t auto_run, auto_login, pcconfig;
        std::string path, expect_path;
        bool autostart;
    };
    // The steps build on each other: the third sends an empty folder and must still find
    // "/srv/games/" from the second. auto_run goes 0, 1, 1, 0, so the autostart entry is made,
    // kept and taken away again.
    const std::vector<Step> steps = {
        {0, 1, 1, "", "/data/games/", false},
        {1, 0, 0, "/srv/games/", "/srv/games/", true},
        {1, 1, 0, "", "/srv/games/", true},
        {0, 0, 1, "/srv/games/", "/srv/games/", false},
    };
    // The queue keeps the frames of all steps, so the expected number grows by one each time and
    // the newest answer is the last.
    std::size_t answers = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path + " " + std::to_string(step.auto_run));
        SettingsRecord record{};
        record.auto_run = step.auto_run;
        record.auto_login = step.auto_login;
        record.pcconfig_upload = step.pcconfig;
        SetRecordText(record.download_path, step.path);
        CallRecord(CmdUpdateSettings, record);
        // The length 9 is the eight letters and the closing zero. The update is sent first, so the
        // answer must already show it.
        Call(CmdGetSettings, "settings", 9);
        auto got = client.Wait(CodeSettings, ++answers);
        // The exact count also shows that the update sends no settings frame of its own.
        ASSERT_EQ(got.size(), answers);
        ASSERT_EQ(got.back().size(), sizeof(SettingsRecord));
        const auto* back = reinterpret_cast<const SettingsRecord*>(got.back().data());
        EXPECT_EQ(back->auto_run, step.auto_run);
        EXPECT_EQ(back->auto_login, step.auto_login);
        EXPECT_EQ(back->pcconfig_upload, step.pcconfig);
        EXPECT_EQ(RecordText(back->download_path), step.expect_path);
        // is_empty throws for a folder that does not exist, so exists is asked first. Autostart
        // counts as off both without the folder and with an empty one.
        bool any_entry = fs::exists(entry) && !fs::is_empty(entry);
        EXPECT_EQ(any_entry, step.autostart);
        ServiceSettings stored;
        // Read back from the database, so a change that reached only the settings in memory would
        // fail.
        ASSERT_EQ(LoadUserSettings("alice", stored), kDbOk);
        EXPECT_EQ(stored.download_path, step.expect_path);
        EXPECT_EQ(stored.auto_run, step.auto_run);
    }
}

TEST_F(HandlersTest, MessageListsOfZeroThirteenAndFourteenAndDeleteById) {
    struct Case {
        int count;
        std::vector<std::size_t> records_per_message;  // the closing zero record included
    };
    // A frame carries up to 13 messages and a closing zero record. So 0 messages make one frame of
    // 1 record, 13 make one of 14, and 14 make one of 13 + 1 and a second of 1 + 1.
    const std::vector<Case> cases = {{0, {1}}, {13, {14}}, {14, {14, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // A new listener for each case starts with no frames, and it is stopped at the end of the
        // loop body before the next one takes the same queue.
        ClientQueue client;
        ASSERT_TRUE(client.started());
        g_items.clear();
        for (int i = 0; i < c.count; ++i) {
            MessageItem item;
            item.kind = 3 - i % 3;  // kinds mixed; the list runs news, recommend, activity
            item.Time = "t" + std::to_string(i);
            item.Title = "title " + std::to_string(i);
            item.URL =
                i % 2 ? "example.org/" + std::to_string(i) : "client://open/" + std::to_string(i);
            g_items.push_back(item);
        }
        Call(CmdGetMessages, "history", 8);
        auto got = client.Wait(CodeMessageList, c.records_per_message.size());
        ASSERT_EQ(got.size(), c.records_per_message.size());
        // Both values live outside the loop over frames because ids and kinds run on across them:
        // with 14 messages the second frame begins at id 13.
        uint32_t expect_id = 0;
        int last_kind = 0;
        for (std::size_t m = 0; m < got.size(); ++m) {
            ASSERT_EQ(got[m].size(), c.records_per_message[m] * sizeof(MessageRecord));
            const auto* records = reinterpret_cast<const MessageRecord*>(got[m].data());
            // The last record of each frame is the closing one, so the loop stops before it.
            for (std::size_t r = 0; r + 1 < c.records_per_message[m]; ++r) {
                EXPECT_EQ(records[r].id, expect_id++);
                EXPECT_GE(static_cast<int>(records[r].type_code), last_kind);
                last_kind = static_cast<int>(records[r].type_code);
                const std::string url = records[r].URL;
                EXPECT_TRUE(url.rfind("http://", 0) == 0 || url.rfind("client://", 0) == 0) << url;
            }
            // The first real message has id 0 too, so the id alone does not mark the end; the
            // empty title is checked with it.
            EXPECT_EQ(records[c.records_per_message[m] - 1].id, 0u);
            EXPECT_EQ(records[c.records_per_message[m] - 1].Title[0], '\0');
        }
        EXPECT_EQ(expect_id, static_cast<uint32_t>(c.count));
    }
    // Ids refer to the last list: an unknown id removes nothing, a known one its message.
    const uint32_t unknown = 14, known = 0;
    g_removed.clear();
    Call(CmdDeleteMessage, &unknown, 4);
    Call(CmdDeleteMessage, &known, 3);  // cut: nothing
    EXPECT_TRUE(g_removed.empty());
    Call(CmdDeleteMessage, &known, 4);
    ASSERT_EQ(g_removed.size(), 1u);
    // The list is ordered by kind, so id 0 belongs to kind 1 although the first item of g_items
    // has kind 3.
    EXPECT_EQ(std::get<0>(g_removed[0]), 1);
    // Read after the delete: the context still holds the list as it was sent, so the ids the
    // client knows keep their meaning.
    const auto first = ServiceContext::Instance().messages().front();
    EXPECT_EQ(std::get<1>(g_removed[0]), first.Time);
    EXPECT_EQ(std::get<2>(g_removed[0]), first.Title);
}

TEST_F(HandlersTest, BuildMessageRecordCutsFieldsAndNamesKinds) {
    MessageItem item;
    // A kind outside 1 to 3 is named "news", like kind 1.
    item.kind = 9;
    item.From = std::string(150, 'f');
    item.Content = std::string(3000, 'c');
    item.URL = "www.example.org/" + std::string(2000, 'u');
    MessageRecord record{};
    BuildMessageRecord(5, record, item);
    EXPECT_EQ(record.id, 5u);
    EXPECT_STREQ(record.type, "news");
    // The lengths are one less than the fields, since the closing zero must fit: 150 letters
    // become 99 in a field of 100.
    EXPECT_EQ(std::strlen(record.From), 99u);
    EXPECT_EQ(std::strlen(record.Content), 2047u);
    EXPECT_EQ(std::strlen(record.URL), 1023u);
    EXPECT_EQ(std::string(record.URL).rfind("http://www.example.org/", 0), 0u);
    // The same record is filled again, so each name must replace the one before it with its own
    // closing zero; "activity" is a letter shorter than "recommend".
    for (auto [kind, type] : {std::pair{1, "news"}, {2, "recommend"}, {3, "activity"}}) {
        item.kind = kind;
        BuildMessageRecord(0, record, item);
        EXPECT_STREQ(record.type, type);
    }
}

TEST_F(HandlersTest, LevelAnswersOnlyFromLevelOneAndVersionTextIsCut) {
    ClientQueue client;
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    // No wait follows these two calls. If either had been answered, the check for exactly one
    // level frame below would fail.
    for (int level : {-1, 0}) {
        context.level = level;
        Call(CmdGetLevel, "level", 6);
    }
    context.level = 4;
    context.experience = 120;
    context.next_level_experience = 300;
    Call(CmdGetLevel, "level", 6);
    // Three requests were sent and one answer is expected; the extra time in Wait gives a wrong
    // second one the chance to arrive.
    auto levels = client.Wait(CodeLevel, 1);
    ASSERT_EQ(levels.size(), 1u);
    ASSERT_EQ(levels[0].size(), sizeof(LevelRecord));
    const auto* record = reinterpret_cast<const LevelRecord*>(levels[0].data());
    EXPECT_EQ(record->level, 4);
    EXPECT_EQ(record->experience, 120);
    EXPECT_EQ(record->next_level_experience, 300);

    ASSERT_TRUE(SendVersionInfo(std::string(150, 'v')));
    auto versions = client.Wait(CodeVersion, 1);
    ASSERT_EQ(versions.size(), 1u);
    // The text is sent as 99 letters and a zero, 100 bytes, and the comparison covers the zero as
    // well.
    EXPECT_EQ(versions[0], std::string(99, 'v') + '\0');
}

TEST_F(HandlersTest, LogoutTwiceAndIgnoredIdsAndAvatarOnlyFromTheWeb) {
    auto& context = ServiceContext::Instance();
    Call(CmdLogout, "logout", 7);
    // The first logout only raises need_login and leaves the session alone. It takes the second to
    // clear the session id, the name and the level, so the order of these checks matters.
    EXPECT_TRUE(context.need_login);
    EXPECT_EQ(context.sid(), "s1");
    Call(CmdLogout, "logout", 7);
    EXPECT_FALSE(context.need_login);
    EXPECT_TRUE(context.logged_out);
    EXPECT_EQ(context.sid(), "");
    EXPECT_EQ(context.user_name(), "");
    EXPECT_EQ(context.level, 0);
    {
        // The recorded calls are shared with the fixture's window fake, so they are read under its
        // mutex. The login window was opened once, not once for each logout.
        std::lock_guard<std::mutex> guard(ui_.mutex);
        EXPECT_EQ(std::count(ui_.calls.begin(), ui_.calls.end(), "ShowLoginWindow"), 1);
    }
    // These ids have rows in the table, but their handlers report the command as not handled.
    for (CommandId id : {CmdIgnored7, CmdIgnored10, CmdIgnored13}) EXPECT_FALSE(Call(id, "x", 2));

    ClientQueue client;
    ASSERT_TRUE(client.started());
    const fs::path secret = install().parent_path() / "secret.txt";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the handler is called.
    std::ofstream(secret) << "not for the avatar";
    const std::string address = "file://" + secret.string();
    Call(CmdFetchAvatar, address.c_str(), static_cast<uint32_t>(address.size() + 1));
    auto answers = client.Wait(CodeAvatarReady, 1);
    ASSERT_EQ(answers.size(), 1u);
    // The client is answered with "OK" and its closing zero even though nothing was fetched; the
    // missing logo below shows that the local file was not copied.
    EXPECT_EQ(answers[0], std::string("OK", 3));
    std::ifstream logo(GetLogoPath());
    EXPECT_FALSE(logo.good());
}

}  // namespace
