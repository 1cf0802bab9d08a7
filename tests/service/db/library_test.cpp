/*
 * Checks how games, downloads, play time and queued reports are stored, by saving records through
 * the service's functions, loading them back and querying the tables directly where the functions
 * hide something. Game and Download build the input records. The LibraryTest cases get a fresh
 * open database from the fixture, while the UserDbClosed cases open their own folder because they
 * close it midway. The calls that return a code answer 1 for success and 6 for a failure or for
 * nothing found, and a loaded list holds one zeroed record beyond its count.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "db_fixture.h"

namespace {

// Fields not set here stay zero, including the row id and the times, so a non-zero value in a
// loaded record came from the database. The type and the local flag are non-zero so that a column
// lost on the way shows up.
GameRecord Game(const std::string& key, const std::string& name) {
    GameRecord g;
    std::memset(&g, 0, sizeof(g));
    SetRecordText(g.gd_uuid, key);
    SetRecordText(g.gd_name, name);
    SetRecordText(g.gd_alias, "alias of " + name);
    SetRecordText(g.gd_logo, "logo.png");
    SetRecordText(g.gd_exe, "/games/" + key + "/run");
    SetRecordText(g.gd_exe_param, "-windowed");
    g.gd_type = 2;
    g.is_local = 1;
    return g;
}

// Compares every byte, padding included, so a record passes only if it was zeroed as a whole.
bool IsZero(const GameRecord& g) {
    static const GameRecord zero{};
    return std::memcmp(&g, &zero, sizeof(g)) == 0;
}

using LibraryTest = UserDbTest;

// The quotes in the user, key and name would break a statement that pasted them in as text, and
// the Chinese characters must come back byte for byte.
TEST_F(LibraryTest, GamesRoundTripWithQuotesAndChineseText) {
    const std::string key = "key-o'neil";
    const std::string name = "三国志 'Legends'";
    ASSERT_EQ(SaveGame("li'lei", Game(key, name)), 1);
    ASSERT_EQ(SaveGame("other", Game("k2", "other's game")), 1);
    // Game leaves parent_uuid empty, so it is set by SQL here; the doubled quote is SQL's escape,
    // and the stored text is p'1.
    ASSERT_EQ(DbExec("UPDATE game_dlc_list SET parent_uuid = 'p''1'"), 0);

    GameRecord g{};
    ASSERT_TRUE(LoadGame("li'lei", key, g));
    EXPECT_NE(g.game_dlc_id, 0u);
    EXPECT_EQ(RecordText(g.gd_uuid), key);
    EXPECT_EQ(RecordText(g.gd_name), name);
    EXPECT_EQ(RecordText(g.gd_alias), "alias of " + name);
    EXPECT_EQ(RecordText(g.gd_exe), "/games/" + key + "/run");
    EXPECT_EQ(RecordText(g.gd_exe_param), "-windowed");
    EXPECT_EQ(RecordText(g.parent_uuid), "p'1");
    EXPECT_EQ(g.gd_type, 2u);
    EXPECT_EQ(g.is_local, 1u);
    std::int64_t added = std::stoll(One("SELECT add_time FROM game_dlc_list LIMIT 1"));
    EXPECT_LE(std::llabs(added - static_cast<std::int64_t>(std::time(nullptr))), 5);

    GameRecord untouched = Game("x", "x");
    EXPECT_FALSE(LoadGame("li'lei", "k2", untouched));  // another account's game
    // A miss returns false and must leave the caller's record as it was.
    EXPECT_EQ(RecordText(untouched.gd_name), "x");

    // 0xF0000000 is 4026531840, above the signed 32-bit limit of 2147483647. It must come back as
    // the same unsigned number, neither clamped nor refused.
    UpdateLastPlayTime(g.game_dlc_id, 0xF0000000u);  // past 2038 as the signed clock wraps
    ASSERT_TRUE(LoadGame("li'lei", key, g));
    EXPECT_EQ(g.last_play_time, 0xF0000000u);
}

// With no rows the answer is 6 and both outputs keep what they held, here three records and the
// count 77. With rows the vector is replaced, not appended to: 20 games and the zeroed end record
// make 21, and bob's game is left out.
TEST_F(LibraryTest, LoadGamesWithNoRowsAndWithTwenty) {
    std::vector<GameRecord> records(3, Game("pre", "pre"));
    std::uint32_t count = 77;
    EXPECT_EQ(LoadGames("ann", records, count), 6);
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(count, 77u);

    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(SaveGame("ann", Game("k" + std::to_string(i), "game " + std::to_string(i))), 1);
    }
    ASSERT_EQ(SaveGame("bob", Game("kb", "bob's")), 1);
    ASSERT_EQ(LoadGames("ann", records, count), 1);
    EXPECT_EQ(count, 20u);
    ASSERT_EQ(records.size(), 21u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(RecordText(records[i].gd_name), "game " + std::to_string(i));
        EXPECT_NE(records[i].game_dlc_id, 0u);
    }
    EXPECT_TRUE(IsZero(records[20]));
}

// gd_name holds 100 bytes. Reading keeps the last one for the NUL, so 150 letters become 99;
// saving a field with no NUL takes all 100 and stops there. The long row goes in by SQL, since a
// GameRecord could not carry 150 letters.
TEST_F(LibraryTest, TextsAreCutToTheirFieldsOnBothWays) {
    const std::string longName(150, 'n');
    ASSERT_EQ(DbExec("INSERT INTO game_dlc_list (gd_uuid, gd_name, user_name) VALUES (?, ?, ?)",
                     {DbParam::Text("k"), DbParam::Text(longName), DbParam::Text("ann")}),
              0);
    GameRecord g{};
    ASSERT_TRUE(LoadGame("ann", "k", g));
    EXPECT_EQ(RecordText(g.gd_name), std::string(99, 'n'));
    EXPECT_EQ(g.gd_name[99], '\0');

    // A record from another process whose fields lack their NUL is read within the field.
    GameRecord full = Game("full", "x");
    std::memset(full.gd_name, 'm', sizeof(full.gd_name));
    std::memset(full.gd_alias, 'a', sizeof(full.gd_alias));
    ASSERT_EQ(SaveGame("ann", full), 1);
    EXPECT_EQ(One("SELECT gd_name FROM game_dlc_list WHERE gd_uuid = 'full'"),
              std::string(100, 'm'));
}

TEST_F(LibraryTest, SaveGameReplacesTheRowWithTheSameKey) {
    ASSERT_EQ(SaveGame("ann", Game("k", "old")), 1);
    ASSERT_EQ(SaveGame("ann", Game("k", "new")), 1);
    ASSERT_EQ(SaveGame("bob", Game("k", "bob's")), 1);
    // Three saves leave two rows: ann's second replaces her first, while bob's row with the same
    // key stays separate, so a row is identified by user and key together.
    EXPECT_EQ(Count("game_dlc_list"), 3 - 1);
    GameRecord g{};
    ASSERT_TRUE(LoadGame("ann", "k", g));
    EXPECT_EQ(RecordText(g.gd_name), "new");
}

// A trigger makes the insert of a replace fail; the old row must survive it.
TEST_F(LibraryTest, FailingInsertInsideAReplaceKeepsThePreviousRow) {
    ServiceSettings settings;
    settings.version_info = "old";
    settings.device_private_key = "key";
    ASSERT_EQ(SaveServiceVersion("ann", settings), 1);
    ASSERT_EQ(SaveGame("ann", Game("k", "old")), 1);
    ASSERT_EQ(SaveCredentials("ann", "old-password"), 1);
    // The triggers come after the first saves, which they would otherwise refuse too. Each one
    // aborts the insert, so if a replace has already removed the old row by then, that removal has
    // to be undone as well.
    for (const char* table : {"service_version", "game_dlc_list", "user_info_cache"}) {
        ASSERT_EQ(DbExec(std::string("CREATE TRIGGER refuse_") + table + " BEFORE INSERT ON " +
                         table + " BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                  0);
    }

    settings.version_info = "new";
    EXPECT_EQ(SaveServiceVersion("ann", settings), 6);
    EXPECT_EQ(SaveGame("ann", Game("k", "new")), 6);
    // LoadCachedCredentials takes no user, so a save for bob competes with ann's entry. After the
    // failed save, ann's pair must still be the one returned.
    EXPECT_EQ(SaveCredentials("bob", "new-password"), 6);

    ServiceSettings loaded;
    EXPECT_EQ(LoadUserSettings("ann", loaded), 1);
    EXPECT_EQ(loaded.version_info, "old");
    EXPECT_EQ(loaded.device_private_key, "key");
    GameRecord g{};
    ASSERT_TRUE(LoadGame("ann", "k", g));
    EXPECT_EQ(RecordText(g.gd_name), "old");
    std::string name, password;
    ASSERT_EQ(LoadCachedCredentials(name, password), 1);
    EXPECT_EQ(name, "ann");
    EXPECT_EQ(password, "old-password");
}

TEST_F(LibraryTest, PlayTimeRows) {
    // A row id of 0 is refused and writes nothing.
    EXPECT_EQ(SavePlayTime(0, "game", 30), 6);
    EXPECT_EQ(Count("game_info"), 0);
    EXPECT_EQ(SavePlayTime(7, "game'7", 3600), 1);
    // The two times are compared inside the query, giving 1 for equal and 1 for above zero, so the
    // expected row does not depend on the clock.
    auto row = FirstRow(
        "SELECT game_dlc_id, uuid, info_name, info_value, create_time = last_modify_time, "
        "create_time > 0 FROM game_info");
    EXPECT_EQ(row, (std::vector<std::string>{"7", "game'7", "play-time", "3600", "1", "1"}));
    EXPECT_EQ(Count("game_info"), 1);
}

// Sets two fields that adding a row must not take over: the file name "ignored" is expected back
// empty and the completed flag back as 0.
GameRecord Download(const std::string& key, const std::string& url, const std::string& path) {
    GameRecord g{};
    SetRecordText(g.gd_uuid, key);
    SetRecordText(g.http_url, url);
    SetRecordText(g.download_path, path);
    SetRecordText(g.file_name, "ignored");
    g.is_completed = 1;  // a new download is never complete
    return g;
}

TEST_F(LibraryTest, DownloadRowsThroughTheirLife) {
    const std::string url = "http://dl.example/get?id=1&n='x'";
    ASSERT_EQ(AddDownloadRow("ann", Download("k1", url, "/data/o'neil/k1")), 1);
    ASSERT_EQ(AddDownloadRow("ann", Download("k2", "http://dl/2", "/data/k2")), 1);
    // Bob's row shares both key and URL with ann's first, so an update that matched on either
    // without the user would change his row too, which the check on his completed flag would
    // catch.
    ASSERT_EQ(AddDownloadRow("bob", Download("k1", url, "/bob/k1")), 1);

    std::vector<GameRecord> list;
    std::uint32_t count = 0;
    ASSERT_EQ(LoadDownloads("ann", list, count), 1);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(IsZero(list[2]));
    const GameRecord& first = list[0];
    EXPECT_EQ(RecordText(first.gd_uuid), "k1");
    EXPECT_EQ(RecordText(first.http_url), url);
    EXPECT_EQ(RecordText(first.download_path), "/data/o'neil/k1");
    EXPECT_EQ(RecordText(first.file_name), "");
    EXPECT_EQ(first.is_completed, 0u);
    EXPECT_EQ(first.is_delete, 0u);
    EXPECT_EQ(first.is_installed, 0u);
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(first.add_time) - std::time(nullptr)), 5);

    // Completion finds its row by URL, installation and deletion by key. With false, the delete
    // only sets is_delete and the row can still be loaded; with true, further down, the row is
    // gone, leaving two of the three.
    EXPECT_EQ(MarkDownloadCompleted("ann", url), 1);
    EXPECT_EQ(MarkDownloadInstalled("ann", "k1"), 1);
    EXPECT_EQ(DeleteDownloadRow("ann", Download("k2", "", ""), false), 1);
    GameRecord one{};
    ASSERT_EQ(LoadDownload("ann", "k1", one), 1);
    EXPECT_EQ(one.is_completed, 1u);
    EXPECT_EQ(one.is_installed, 1u);
    ASSERT_EQ(LoadDownload("ann", "k2", one), 1);
    EXPECT_EQ(one.is_delete, 1u);
    ASSERT_EQ(LoadDownload("bob", "k1", one), 1);
    EXPECT_EQ(one.is_completed, 0u);  // another account's row is left alone

    EXPECT_EQ(DeleteDownloadRow("ann", Download("k2", "", ""), true), 1);
    GameRecord untouched = Download("keep", "", "");
    EXPECT_EQ(LoadDownload("ann", "k2", untouched), 6);
    EXPECT_EQ(RecordText(untouched.gd_uuid), "keep");
    EXPECT_EQ(Count("download_list"), 2);

    list.clear();
    EXPECT_EQ(LoadDownloads("nobody", list, count), 6);
    EXPECT_TRUE(list.empty());
}

TEST_F(LibraryTest, NullDownloadPathReadsAsTheKeysCacheFolder) {
    // Inserted by SQL so that download_path is NULL and the flags take their column defaults.
    // Loading then fills in file_cache/<key> under the user files folder and creates that folder.
    ASSERT_EQ(DbExec("INSERT INTO download_list (gd_uuid, user_name) VALUES (?, 'ann'), "
                     "(?, 'ann'), (?, 'ann')",
                     {DbParam::Text("game'1"), DbParam::Text("../../escape"), DbParam::Text("..")}),
              0);
    std::vector<GameRecord> list;
    std::uint32_t count = 0;
    ASSERT_EQ(LoadDownloads("ann", list, count), 1);
    ASSERT_EQ(count, 3u);
    std::string expected = UserFiles() + "/file_cache/game'1";
    EXPECT_EQ(RecordText(list[0].download_path), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    // A key that is not a single folder name gets no folder.
    EXPECT_EQ(RecordText(list[1].download_path), "");
    EXPECT_EQ(RecordText(list[2].download_path), "");
    // Joined to file_cache, the key ../../escape would climb two levels and land beside the user
    // files folder, which is the path looked at here.
    EXPECT_FALSE(std::filesystem::exists(UserFiles() + "/../escape"));
    EXPECT_EQ(list[0].is_delete, 0u);  // column defaults
}

// The first pass reads rows 0 to 9, skips the junk row 3 and sends nine; row 5 gets no reply, so
// eight are deleted and 17 remain. The second pass reads 3, 5 and 10 to 17, which is why its first
// two sends are 5 and 10.
TEST_F(LibraryTest, QueuedReportsAreSentTenAPass) {
    for (int i = 0; i < 25; ++i) {
        QueueReportUrl("game", i == 3 ? "ftp://junk" : "http://api/?n=" + std::to_string(i));
    }
    std::vector<std::string> sent;
    auto sender = [&sent](const std::string& url) {
        sent.push_back(url);
        return url != "http://api/?n=5";  // this one gets no reply
    };

    RetryQueuedReports(sender);
    EXPECT_EQ(sent.size(), 9u);  // ten rows read, the junk one skipped
    EXPECT_EQ(sent.front(), "http://api/?n=0");
    EXPECT_EQ(Count("game_command"), 25 - 8);

    sent.clear();
    RetryQueuedReports(sender);
    // Next pass: the junk and the failed row again, then the next eight.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0], "http://api/?n=5");
    EXPECT_EQ(sent[1], "http://api/?n=10");
    EXPECT_EQ(One("SELECT count(*) FROM game_command WHERE game_cmd = 'ftp://junk'"), "1");

    // Over-long URLs are cut before they are sent.
    ASSERT_EQ(DbExec("DELETE FROM game_command"), 0);
    QueueReportUrl("game", "https://api/" + std::string(2000, 'q'));
    sent.clear();
    RetryQueuedReports(sender);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1023u);
    EXPECT_EQ(Count("game_command"), 0);
}

// 2147483648 is one past the signed 32-bit limit, and 5000000000 does not fit in 32 bits even
// unsigned: cut down it would be 705032704. A delete by such an id would miss the row, and the
// second pass would send the report again.
TEST_F(LibraryTest, ReportRowIdsBeyondThirtyTwoBitsAreDeletedOnceSent) {
    ASSERT_EQ(DbExec("INSERT INTO game_command (game_command_id, game_uuid, game_cmd) "
                     "VALUES (2147483648, 'game', 'http://api/?big'), "
                     "(5000000000, 'game', 'http://api/?bigger')"),
              0);
    std::vector<std::string> sent;
    auto sender = [&sent](const std::string& url) {
        sent.push_back(url);
        return true;
    };
    RetryQueuedReports(sender);
    EXPECT_EQ(sent, (std::vector<std::string>{"http://api/?big", "http://api/?bigger"}));
    EXPECT_EQ(Count("game_command"), 0);
    RetryQueuedReports(sender);
    EXPECT_EQ(sent.size(), 2u);  // nothing sent twice
}

TEST_F(LibraryTest, ATextOfSeveralStatementsRunsNone) {
    // In each text the first statement is valid by itself and is followed by something else: a
    // second statement, a stray x after two semicolons, or a select on the line after a comment.
    // The count of 0 below shows that the first did not run either.
    for (const char* text : {"INSERT INTO game_command (game_cmd) VALUES ('a'); DELETE FROM "
                             "game_dlc_list",
                             "INSERT INTO game_command (game_cmd) VALUES ('a');;x",
                             "INSERT INTO game_command (game_cmd) VALUES ('a'); -- c\n select 1"}) {
        SCOPED_TRACE(text);
        EXPECT_NE(DbExec(text), 0);
        DbTable rows;
        EXPECT_NE(DbGetTable(text, {}, rows), 0);
    }
    EXPECT_EQ(Count("game_command"), 0);
    // Blanks, a comment or a lone semicolon after the statement are fine.
    EXPECT_EQ(DbExec("INSERT INTO game_command (game_cmd) VALUES ('a');  \n -- done"), 0);
    EXPECT_EQ(Count("game_command"), 1);
}

TEST_F(LibraryTest, ListsReadWhileOtherThreadsReplaceHoldEachGameOnce) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(SaveGame("ann", Game("k" + std::to_string(i), "n")), 1);
    std::atomic<bool> stop{false};
    // The writer keeps replacing the same 20 keys, so the right list has 20 entries at every
    // moment. It stops by itself after 100000 saves.
    std::thread writer([&] {
        for (int i = 0; !stop && i < 100000; ++i)
            SaveGame("ann", Game("k" + std::to_string(i % 20), "n"));
    });
    int doubled = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<GameRecord> list;
        std::uint32_t count = 0;
        ASSERT_EQ(LoadGames("ann", list, count), 1);
        std::set<std::string> keys;
        for (std::uint32_t i = 0; i < count; ++i) keys.insert(list[i].gd_uuid);
        // The set drops repeated keys, so fewer keys than records means a game was listed twice,
        // and a count other than 20 means a replace was seen half done.
        if (keys.size() != count || count != 20) ++doubled;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(doubled, 0);
}

TEST(UserDbClosed, EveryOperationAnswersSixOnceClosed) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    ASSERT_EQ(SaveGame("ann", Game("k", "n")), 1);
    ASSERT_EQ(CloseUserDatabase(), 1);
    // Closing again when nothing is open still answers 1.
    EXPECT_EQ(CloseUserDatabase(), 1);

    ServiceSettings s;
    std::vector<GameRecord> list;
    std::uint32_t count = 0;
    GameRecord g{};
    std::string a, b;
    // Holds the operations that return a code. LoadGame returns a bool and others return nothing,
    // so they are called separately after the loop; for the queue, the proof is that the sender is
    // not called.
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"LoadUserSettings", [&] { return LoadUserSettings("ann", s); }},
        {"SaveUserSettings", [&] { return SaveUserSettings("ann", s); }},
        {"SaveServiceVersion", [&] { return SaveServiceVersion("ann", s); }},
        {"SaveCredentials", [&] { return SaveCredentials("ann", "p"); }},
        {"LoadCachedCredentials", [&] { return LoadCachedCredentials(a, b); }},
        {"DeleteCachedCredentials", [&] { return DeleteCachedCredentials(); }},
        {"LoadGames", [&] { return LoadGames("ann", list, count); }},
        {"SaveGame", [&] { return SaveGame("ann", g); }},
        {"SavePlayTime", [&] { return SavePlayTime(1, "k", 5); }},
        {"AddDownloadRow", [&] { return AddDownloadRow("ann", g); }},
        {"DeleteDownloadRow", [&] { return DeleteDownloadRow("ann", g, true); }},
        {"MarkDownloadCompleted", [&] { return MarkDownloadCompleted("ann", "u"); }},
        {"MarkDownloadInstalled", [&] { return MarkDownloadInstalled("ann", "k"); }},
        {"LoadDownloads", [&] { return LoadDownloads("ann", list, count); }},
        {"LoadDownload", [&] { return LoadDownload("ann", "k", g); }},
        {"LoadServiceVersion", [&] { return LoadServiceVersion(s); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(op(), 6) << name;
    EXPECT_FALSE(LoadGame("ann", "k", g));
    UpdateLastPlayTime(1, 1);
    QueueReportUrl("k", "http://x");
    bool called = false;
    RetryQueuedReports([&called](const std::string&) { return called = true; });
    EXPECT_FALSE(called);
    EXPECT_NE(DbExec("SELECT 1"), 0);
}

// Threads keep writing and reading while the service closes the database under them.
TEST(UserDbClosed, ThreadsStillRunningAtCloseFailCleanly) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> closed{false};
    std::atomic<int> closedButSucceeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                std::string key = "k" + std::to_string(t) + "-" + std::to_string(i % 5);
                // Read before the save starts. The flag is set only after CloseUserDatabase has
                // returned, so true means that both calls began on a closed database; a round that
                // overlaps the close may still succeed.
                const bool startedAfterClose = closed;
                int saved = SaveGame("ann", Game(key, "n"));
                std::vector<GameRecord> list;
                std::uint32_t count = 0;
                int loaded = LoadGames("ann", list, count);
                if (saved == 1 && loaded == 1) {
                    ++succeeded;
                } else if (saved != 6 && saved != 1) {
                    ++unexpected;
                }
                // A load that reports success must be complete even when the close comes at the
                // same time: count records plus one zeroed at the end.
                if (loaded == 1 && (list.size() != count + 1 || !IsZero(list.back()))) {
                    ++unexpected;
                }
                // Nothing that starts once the database is closed may succeed.
                if (startedAfterClose && (saved == 1 || loaded == 1)) ++closedButSucceeded;
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Closing waits for 50 good rounds, so that it meets threads in full work; the 20 second limit
    // keeps a broken run from hanging.
    while (succeeded < 50 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(succeeded, 50);
    CloseUserDatabase();
    closed = true;
    // Gives the threads time to begin rounds after the close, without which the check on late
    // successes would have nothing to count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(closedButSucceeded, 0);

    // Every replace was whole: one row per key.
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    // Each thread saves five keys of its own over and over, so a replace that inserted without
    // removing would leave a key with several rows. The query counts such keys.
    DbTable rows;
    ASSERT_EQ(DbGetTable("SELECT count(*) FROM (SELECT gd_uuid FROM game_dlc_list GROUP BY "
                         "gd_uuid HAVING count(*) > 1)",
                         {}, rows),
              0);
    EXPECT_EQ(*rows.Cell(0, 0), "0");
    CloseUserDatabase();
}

}  // namespace
