// The portal and store API client against the local portal.
#include "service/portal_api.h"

#include <thread>

#include "core/md5.h"
#include "core/server_address.h"
#include "service/db/database.h"
#include "service_fixture.h"

namespace service_test {
namespace {

using PortalApiTest = ServiceTest;

// Counts the rows of game_command, where statistics that could not be sent wait. A result that is
// not exactly one row gives -1, so neither an expected 0 nor an expected 1 can match by accident.
int QueuedRows() {
    DbTable rows;
    EXPECT_EQ(DbGetTable("SELECT count(*) FROM game_command", {}, rows), 0);
    return rows.rows == 1 ? std::stoi(*rows.Cell(0, 0)) : -1;
}

// Sends the four reports in a fixed order and checks each against the table entry of the same
// index. The order matters: the install report goes out before set_sid, so its sid must be empty
// while the other three carry "sid-x".
TEST_F(PortalApiTest, ReportsCarryTheirFields) {
    ServiceContext& context = ServiceContext::Instance();
    context.set_install_source("store-oem");
    // This reading and the one after the reports bracket the times the download reports carry.
    const std::int32_t before = PortalTimeNow();
    ReportInstall();  // before login: no sid
    context.set_sid("sid-x");
    ReportStoredVersion("0.4.3.100");
    ReportDownloadStart("g1001");
    ReportDownloadDone("g1002");
    const std::int32_t after = PortalTimeNow();

    std::vector<LoggedRequest> logs = Requests("platform_log");
    // Stops the test here on a wrong count, since the loop indexes the four expected entries by
    // the position of the log.
    ASSERT_EQ(logs.size(), 4u);
    struct Expected {
        const char* sid;
        const char* name;
        const char* type;
        const char* param1;
        bool timed;
    };
    const Expected expected[] = {
        {"", "client_log", "ins", "store-oem", false},
        {"sid-x", "client_log", "stp", "0.4.3.100", false},
        {"sid-x", "download_log", "dnd", "g1001", true},
        {"sid-x", "download_log", "don", "g1002", true},
    };
    const std::string serial_digest = Md5Digest("disk_id:20261217").HexDigest();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        LoggedRequest& log = logs[i];
        // The whole key list is compared, in order, so an empty param2 further down means a key
        // sent with no value, not a key left out.
        EXPECT_EQ(log.push_order, (std::vector<std::string>{"sid", "name", "type", "reason",
                                                            "param1", "param2", "param3"}));
        EXPECT_EQ(log.push["sid"], expected[i].sid);
        EXPECT_EQ(log.push["name"], expected[i].name);
        EXPECT_EQ(log.push["type"], expected[i].type);
        EXPECT_EQ(log.push["reason"], "100");
        EXPECT_EQ(log.push["param1"], expected[i].param1);
        EXPECT_EQ(log.push["param3"], serial_digest);
        // Only the two download reports put a time in param2. The bounds are inclusive because the
        // clock may not move between the readings.
        if (expected[i].timed) {
            std::int32_t time = std::stoi(log.push["param2"]);
            EXPECT_GE(time, before);
            EXPECT_LE(time, after);
        } else {
            EXPECT_EQ(log.push["param2"], "");
        }
    }
}

// Follows a statistic through its states: dropped with no running game, sent as "game&value&time",
// queued while the portal is down, then sent by a retry and deleted. The request log grows through
// the whole test, so the later counts include the earlier sends.
TEST_F(PortalApiTest, StatisticsGoOutEncodedAndWaitInTheQueueWhileThePortalIsDown) {
    ServiceContext& context = ServiceContext::Instance();
    // No game current: nothing is sent and nothing queued.
    ReportGameStat("x");
    ReportOnlineTime(5);
    EXPECT_TRUE(Requests("/").empty());
    EXPECT_EQ(QueuedRows(), 0);

    RunningGame game;
    game.game_id = "g1001";
    game.game_row_id = 7;
    context.set_running_game(game);
    // The value holds a separator of its own. Sent raw, "g1001&level up&x=1&time" would split into
    // four parts; the size check of three holds only if the "&" was encoded.
    ReportGameStat("level up&x=1");
    ReportOnlineTime(125);
    ReportGameStatText("等级 5");
    std::vector<LoggedRequest> stats = Requests("/");
    ASSERT_EQ(stats.size(), 3u);
    // Empty parts are kept so that each part stays at its position: 0 the game, 1 the value, 2 the
    // time.
    auto split = [](const std::string& query) { return SplitString(query, "&", true); };
    std::vector<std::string> first = split(stats[0].raw_query);
    ASSERT_EQ(first.size(), 3u) << stats[0].raw_query;
    EXPECT_EQ(first[0], "g1001");
    EXPECT_EQ(first[1], "level%20up%26x%3D1");
    EXPECT_EQ(split(stats[1].raw_query).at(1), "125");
    // Each of the two Chinese characters is three UTF-8 bytes and so becomes three %XX groups; the
    // space becomes %20 and the digit stays as it is.
    EXPECT_EQ(split(stats[2].raw_query).at(1), "%E7%AD%89%E7%BA%A7%205");
    EXPECT_EQ(QueuedRows(), 0);

    // A long text: 500 bytes of UTF-8, encoded, cut to a URL of 1,023 characters.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "中";
    // The text is 900 bytes, and its first 500 encode to 1,500 characters, because each byte
    // becomes %XX. The value alone is over the limit, so the result has to be exactly
    // kStatisticsUrlMax long.
    std::string url = StatisticsUrl("g1001", EncodeQueryValue(text.substr(0, 500)), 1);
    EXPECT_EQ(url.size(), kStatisticsUrlMax);

    // The portal down: one row with the whole URL and the game's key; a retry once it is
    // back sends it and deletes it.
    Mode("api", "down");
    ReportGameStat("lost");
    // Must hold before the row is read, as Cell(0, ...) is dereferenced below.
    ASSERT_EQ(QueuedRows(), 1);
    DbTable row;
    ASSERT_EQ(DbGetTable("SELECT game_uuid, game_cmd FROM game_command", {}, row), 0);
    EXPECT_EQ(*row.Cell(0, 0), "g1001");
    const std::string queued = *row.Cell(0, 1);
    // rfind with position 0 tests for a prefix only. The time after the last "&" is left out, as
    // it differs from run to run.
    EXPECT_EQ(
        queued.rfind(ServerBaseAddress("api_server", ServerScheme::kHttp) + "/?g1001&lost&", 0), 0u)
        << queued;
    // A retry that fails must keep the row, or the statistic would be lost while the portal is
    // still down.
    RetryQueuedStatistics();
    EXPECT_EQ(QueuedRows(), 1);
    Mode("api", "up");
    RetryQueuedStatistics();
    EXPECT_EQ(QueuedRows(), 0);
    stats = Requests("/");
    // Three sends from the start of the test plus the successful retry. The attempts made while
    // the portal was down are not in the log.
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(split(stats[3].raw_query).at(1), "lost");

    // An empty answer is an answer: nothing is queued.
    Script("api", "/", R"({"status":204})");
    ReportGameStat("empty");
    EXPECT_EQ(QueuedRows(), 0);
}

TEST_F(PortalApiTest, AnHttpsBaseAddressInTheSettingsIsUsedAsItIs) {
    const std::string api = portal().Address("api_server");
    // The setting ends in a slash, yet the URL below has a single slash before "api", so the base
    // address is joined without doubling it.
    ASSERT_TRUE(SetSettingValue("api_server", "http://" + api + "/"));
    EXPECT_EQ(PullUrl("ping", {{"sid", "a b"}}),
              "http://" + api + "/api/pull.do?cmd=ping&sid=a%20b");
    ASSERT_TRUE(SetSettingValue("api_server", "https://" + api));
    EXPECT_EQ(StatisticsUrl("k", "v", 3), "https://" + api + "/?k&v&3");
    // No usable address: nothing is built, nothing is queued.
    ASSERT_TRUE(SetSettingValue("api_server", "ftp://" + api));
    // An empty string is how both builders report that there is no usable address.
    EXPECT_EQ(StatisticsUrl("k", "v", 3), "");
    EXPECT_EQ(PushCommand("login", {}), "");
}

// Each case scripts one store reply. The version is written out for every good reply, newer or
// not; a failed reply leaves the caller's string alone.
TEST_F(PortalApiTest, StoreVersionCheck) {
    struct Case {
        const char* reply;
        bool newer;
        const char* version;  // written out; "unchanged" when nothing came
    };
    const Case cases[] = {
        {R"({"json":{"code":200,"data":{"version":"0.4.3.205"}}})", true, "0.4.3.205"},
        {R"({"json":{"code":200,"data":{"version":"0.4.3.204"}}})", false, "0.4.3.204"},
        {R"({"json":{"code":200,"data":{"version":"0.4.2.999"}}})", false, "0.4.2.999"},
        {R"({"json":{"code":200,"data":{"version":"0.5"}}})", true, "0.5"},
        {R"({"json":{"code":200,"data":{"version":"0.4.3.204.1"}}})", true, "0.4.3.204.1"},
        {R"({"json":{"code":200,"data":{"version":"0.4.3"}}})", false, "0.4.3"},
        {R"({"json":{"code":200,"data":{"version":"0.4.3.99999999999999999999999"}}})", true,
         "0.4.3.99999999999999999999999"},
        {R"({"status":404,"json":{"code":404,"data":{"version":"9.9"}}})", false, "unchanged"},
        {R"({"json":{"code":404,"data":{"version":"9.9"}}})", false, "unchanged"},
        {R"({"json":{"code":200,"data":{}}})", false, "unchanged"},
        {R"({"body":"<html>maintenance</html>"})", false, "unchanged"},
    };
    for (const Case& c : cases) {
        Script("store", "/api/version", c.reply);
        // Set again for each case, so a version from an earlier reply cannot pass for this one's.
        std::string version = "unchanged";
        EXPECT_EQ(CheckStoreVersion(StoreVersionUrl(), version), c.newer) << c.reply;
        EXPECT_EQ(version, c.version) << c.reply;
    }
}

// The comparison is true only when the first version is newer; equal and older both give false.
// Parts compare as numbers, so 1.10 beats 1.9, which a text comparison would reverse.
TEST(CompareVersionsTest, PartsCompareAsNumbersAndLongRunsSaturate) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // An extra part counts even when it is zero, so 1.2.0 beats 1.2, while the empty part in
    // "1..2" does not. 18446744073709551614 is one below the largest unsigned 64-bit value: a
    // longer run saturates above it, but two saturated runs are equal, so ...99 is not newer than
    // ...98.
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"1.2", "1.2", false},
        {"1.2.0", "1.2", true},
        {"1..2", "1.2", false},
        {"1.2a", "1.2", false},
        {"1.x", "1.0", false},
        {"2", "1.99.99", true},
        {"", "0", false},
        {"0", "", true},
        {"99999999999999999999999999", "18446744073709551614", true},
        {"18446744073709551614", "99999999999999999999999999", false},
        {"99999999999999999999999999", "99999999999999999999999998", false},
        {"1.99999999999999999999999999", "1.2", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
}

TEST_F(PortalApiTest, GameDetailAndPullReplies) {
    // Opens a session through the portal's control channel, so the pulls have a real sid without
    // going through the login code.
    const std::string sid =
        JsonDoc(portal().Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    std::map<std::string, std::string> detail;
    ASSERT_TRUE(ParseGameDetail(GameDetailUrl("g1001", sid), detail));
    EXPECT_EQ(detail["uuid"], "g1001");
    EXPECT_EQ(detail["name_cn"], "星际远征");
    std::vector<LoggedRequest> pulls = Requests("get_game_detail");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].args["uuid"], "g1001");
    EXPECT_EQ(pulls[0].args["sid"], sid);

    // A reply that needs more than 4,096 bytes is no reply.
    Script("api", "get_game_detail",
           std::string(R"({"json":{"code":200,"data":{"name_cn":")") + std::string(4100, 'n') +
               R"("}}})");
    std::map<std::string, std::string> big;
    // The name alone is 4,100 bytes, so the reply is over the limit whatever surrounds it. The map
    // must stay empty, not hold part of a reply.
    EXPECT_FALSE(ParseGameDetail(GameDetailUrl("g1001", sid), big));
    EXPECT_TRUE(big.empty());
    EXPECT_TRUE(HttpGetExpectCode200(PullUrl("downloaded", {{"sid", sid}, {"uuid", "g1001"}})));
    // A command the portal does not know must count as a failure, although the portal is up and
    // answers.
    EXPECT_FALSE(HttpGetExpectCode200(PullUrl("no_such_command", {})));
}

// "a..b." has a gap in the middle and a separator at the end. With the flag set both give an empty
// part; without it both vanish.
TEST(SplitStringTest, EmptyPartsOnlyWhenAsked) {
    EXPECT_EQ(SplitString("a..b.", ".", false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("a..b.", ".", true), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(SplitString("a::b", "::", false), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(SplitString("", ".", false).empty());
}

}  // namespace
}  // namespace service_test
