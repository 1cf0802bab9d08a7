// The client's web API against the local portal, and its text rules.
#include "client/web_api.h"

#include <string>

#include "client/client_state.h"
#include "core/http.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "tests/common/portal_world.h"

// Pins down the client's text helpers, its command line and name rules, and its web calls, by
// comparing results with literal values. The plain tests call pure functions through tables of
// cases, where each row marks one boundary. The fixture tests run against a local portal started
// afresh for each test: a test may script the portal's next reply, calls a Fetch or Push function,
// then checks the parsed result or reads the portal's log for what was really sent. A script has
// to be queued before the call that is meant to receive it.
TEST(ClientTextTest, RulesOfTheClientsSmallHelpers) {
    struct Size {
        std::uint64_t bytes;
        const char* text;
    };
    // Sizes round down, never to nearest: one byte short of 1 GiB is still 1023MB, and 4294967295,
    // just under 4 GiB, gives 3GB. The unit changes exactly at 1073741824.
    for (const Size& c : std::initializer_list<Size>{{0, "0MB"},
                                                     {536870912, "512MB"},
                                                     {1073741823, "1023MB"},
                                                     {1073741824, "1GB"},
                                                     {2147483648ull, "2GB"},
                                                     {4294967295ull, "3GB"}}) {
        EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
    }
    EXPECT_EQ(Base64Encode("abc", 3), "YWJj");
    // 57 bytes encode to 76 characters, a full line, and the line break follows even when no data
    // is left: 76 + 2 = 78. A 58th byte starts the next line, where the single 'x' (0x78) becomes
    // "eA==".
    const std::string b57(57, 'x'), b58(58, 'x');
    const std::string e57 = Base64Encode(b57.data(), b57.size());
    EXPECT_EQ(e57.size(), 78u);
    EXPECT_EQ(e57.substr(76), "\r\n");
    const std::string e58 = Base64Encode(b58.data(), b58.size());
    EXPECT_EQ(e58.substr(76), "\r\neA==");
    // "+" becomes a space and %2C a comma, but %41 stays as written, as does the cut-off %4 at the
    // end.
    EXPECT_EQ(UrlDecode("a+b%2Cc%41%4"), "a b,c%41%4");
    EXPECT_EQ(UrlDecode("%"), "%");
    // A name comes back just when the path has both a backslash and the .exe ending; lacking
    // either gives "".
    EXPECT_EQ(ExeBaseName("C:\\Games\\run.exe"), "run");
    EXPECT_EQ(ExeBaseName("C:\\Games\\run"), "");
    EXPECT_EQ(ExeBaseName("run.exe"), "");
    // Dots and slashes are escaped too, so "/../" cannot act as path steps, and é goes out as its
    // two UTF-8 bytes.
    EXPECT_EQ(PercentEncode("a b&c=d/../é"), "a%20b%26c%3Dd%2F%2E%2E%2F%C3%A9");
}

TEST(ClientTextTest, CommandLineCartAndLabelRules) {
    struct Line {
        const char* text;
        const char* env;
        ClientCommandLine want;
    };
    // A lone word yields nothing, not even a session id. "store" as the channel is dropped unless
    // a URL follows it, and words after the URL are ignored. A leading "-" takes the session id
    // from the env argument, or leaves it empty when that is null.
    const Line lines[] = {
        {"sid1", nullptr, {}},
        {"sid1  alice", nullptr, {"sid1", "alice", "", ""}},
        {"sid1 alice store", nullptr, {"sid1", "alice", "", ""}},
        {"sid1 alice library", nullptr, {"sid1", "alice", "library", ""}},
        {"sid1 alice store http://h/p extra", nullptr, {"sid1", "alice", "store", "http://h/p"}},
        {"- alice", "from-env", {"from-env", "alice", "", ""}},
        {"- alice", nullptr, {"", "alice", "", ""}},
        // "-" holds the place of an empty user name.
        {"- - library", "from-env", {"from-env", "", "library", ""}},
        {"- - store", "from-env", {"from-env", "", "", ""}},
        {"- - store http://h/p", "from-env", {"from-env", "", "store", "http://h/p"}},
    };
    for (const Line& c : lines) {
        const ClientCommandLine got = ParseClientCommandLine(c.text, c.env);
        EXPECT_EQ(got.sessionId, c.want.sessionId) << c.text;
        EXPECT_EQ(got.userName, c.want.userName) << c.text;
        EXPECT_EQ(got.startChannel, c.want.startChannel) << c.text;
        EXPECT_EQ(got.startUrl, c.want.startUrl) << c.text;
    }
    // Empty items count, except the one after a trailing comma: "11,,22" is 3, "11,22," is 2 and
    // "," is 1. Commas may arrive percent-encoded.
    const std::pair<const char*, int> carts[] = {
        {"", 0}, {"11", 1}, {"11,22,", 2}, {"11%2C22%2C33", 3}, {",", 1}, {"11,,22", 3}};
    for (const auto& [value, count] : carts) EXPECT_EQ(CountCartItems(value), count) << value;
    // The rows fit title = (width - 502) / 2 rounded down, with nav 10 less: 1003 gives 501 / 2 =
    // 250, then 240.
    const std::pair<int, StripWidths> strips[] = {
        {1002, {250, 240}}, {852, {175, 165}}, {1003, {250, 240}}, {1920, {709, 699}}};
    for (const auto& [width, want] : strips) {
        EXPECT_EQ(StripWidthsFor(width).title, want.title) << width;
        EXPECT_EQ(StripWidthsFor(width).nav, want.nav) << width;
    }
}

TEST(ClientFilesTest, PageGivenNamesAreOnePlainComponent) {
    // The dot names are refused as whole names, so "..a" below still passes; both kinds of slash
    // and a newline are refused anywhere.
    for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "x\ny"})
        EXPECT_FALSE(IsPlainPathComponent(bad)) << bad;
    EXPECT_FALSE(IsPlainPathComponent(std::string(256, 'a')));
    for (const char* good : {"game1", "..a", "a.b", "游戏"})
        EXPECT_TRUE(IsPlainPathComponent(good)) << good;
}

class ClientWebApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here keeps the test body from running against a portal that did not
        // start.
        ASSERT_TRUE(world_.portal().ready());
        CurlGlobalInit();
    }
    std::string Sid(const char* user) { return world_.Sid(user); }
    // Queues one reply for an endpoint. The arguments are pasted into the JSON unescaped, so reply
    // must already be a valid JSON object.
    void Script(const std::string& endpoint, const std::string& reply, const char* server = "api") {
        world_.portal().Control(std::string(R"({"op":"script","server":")") + server +
                                R"(","endpoint":")" + endpoint + R"(","replies":[)" + reply + "]}");
    }
    test_world::PortalWorld world_{{.install = {.registered = false}}};
};

TEST_F(ClientWebApiTest, MyInfoOnlyForAnExactSuccessCodeAndASmallReply) {
    const std::string sid = Sid("alice");
    UserInfoMap info = FetchMyInfo(sid);
    EXPECT_EQ(info["user_name"], "alice");
    EXPECT_EQ(info["user_nick"], "爱丽丝");
    EXPECT_FALSE(info["user_avatar_2"].empty());
    EXPECT_TRUE(FetchMyInfo("no-such-session").empty());
    // "0200" equals 200 as a number, so this reply tells a text comparison from a numeric one.
    Script("get_my_info", R"({"json":{"code":"0200","data":{"user_name":"x"}}})");
    EXPECT_TRUE(FetchMyInfo(sid).empty());
    // Exactly 4096 bytes: too large, whatever it holds.
    const std::string prefix = R"({"code":"200","data":{"user_name":"x","p":")";
    const std::string suffix = R"("}})";
    const std::string padding(4096 - prefix.size() - suffix.size(), 'p');
    // The body travels as a JSON string, hence the escaped quotes; once decoded it is prefix +
    // padding + suffix, 4096 bytes.
    Script("get_my_info",
           R"({"body":")" +
               std::string(R"({\"code\":\"200\",\"data\":{\"user_name\":\"x\",\"p\":\")") +
               padding + R"(\"}}"})");
    EXPECT_TRUE(FetchMyInfo(sid).empty());
    Script("get_my_info",
           R"({"body":")" +
               std::string(R"({\"code\":\"200\",\"data\":{\"user_name\":\"x\",\"p\":\")") +
               padding.substr(1) + R"(\"}}"})");
    EXPECT_EQ(FetchMyInfo(sid)["user_name"], "x") << "4095 bytes are still read";
    // A session id is one query value, whatever it holds.
    FetchMyInfo(sid + "&cmd=ping");
    portal_peer::JsonDoc log(world_.portal().Control(
        R"({"op":"wait","match":{"endpoint":"get_my_info"},"count":4,"timeout":5})"));
    // Had the "&" gone out unescaped, the portal would have split off cmd as a second argument and
    // no entry would hold the whole text as sid.
    bool seen = false;
    for (JsonNode* entry : log.Items({"entries"})) {
        if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"args", "sid"})) ==
            sid + "&cmd=ping")
            seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(ClientWebApiTest, RequirementsScoresCategoriesAndTheDeviceReport) {
    PCSpec standard, recommended;
    FetchGameRequirements("g1001", &standard, &recommended);
    EXPECT_FALSE(standard.cpu.empty());
    EXPECT_FALSE(recommended.gc.empty());
    EXPECT_GT(standard.mem, 0u);
    Script("/api/gameDetail/id/g1002",
           R"({"json":{"flag":0,"data":{"pc_bz_mem":"0.5","pc_tj_cpu":"X"}}})", "store");
    PCSpec s2, r2;
    // Preset to show that a field absent from the reply leaves the caller's value alone.
    r2.os = "kept";
    FetchGameRequirements("g1002", &s2, &r2);
    // Memory arrives in GiB as text and is stored in bytes: 0.5 * 1073741824 = 536870912.
    EXPECT_EQ(s2.mem, 536870912u);
    EXPECT_EQ(r2.cpu, "X");
    EXPECT_EQ(r2.os, "kept");
    // With a nonzero flag the data is ignored, although it is well formed.
    Script("/api/gameDetail/id/g1002", R"({"json":{"flag":1,"data":{"pc_bz_cpu":"Y"}}})", "store");
    PCSpec s3, r3;
    FetchGameRequirements("g1002", &s3, &r3);
    EXPECT_EQ(s3.cpu, "");

    // Scores arrive as text; one that is not a number reads as 0. The groups left out here come
    // back as empty maps.
    world_.portal().Control(R"({"op":"set","pcconfig":{"cpu":{"Fast CPU":"520","Odd":"abc"}}})");
    ScoreMap cpu, gc, os;
    FetchPCConfig(&cpu, &gc, &os);
    EXPECT_EQ(cpu["Fast CPU"], 520);
    EXPECT_EQ(cpu["Odd"], 0);
    EXPECT_TRUE(gc.empty());
    EXPECT_TRUE(os.empty());

    EXPECT_FALSE(FetchCategories().empty());

    PCSpec device;
    device.cpu = "CPU 1";
    device.gc = "显卡";
    device.mem = 2147483648ull;
    device.hd = 536870912;
    device.os = "Debian";
    device.directx = "0.0";
    const std::string sid = Sid("alice");
    EXPECT_TRUE(PushDeviceInfo(sid, device));
    portal_peer::JsonDoc log(world_.portal().Control(
        R"({"op":"wait","match":{"endpoint":"device_info"},"count":1,"timeout":5})"));
    const auto entries = log.Items({"entries"});
    // Fatal, because entries[0] is read next.
    ASSERT_FALSE(entries.empty());
    const std::string body =
        portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entries[0], {"body"}));
    // The order of the keys in the raw body is part of what is checked, so the text is searched
    // instead of parsed: each key has to start after the one before it.
    const std::size_t at[] = {body.find("\"sid\""),   body.find("\"sn\""),
                              body.find("\"os\""),    body.find("\"graphic\""),
                              body.find("\"cpu\""),   body.find("\"directx\""),
                              body.find("\"memory\"")};
    for (std::size_t i = 1; i < 7; ++i) EXPECT_LT(at[i - 1], at[i]) << i;
    EXPECT_NE(body.find("512MB"), std::string::npos);
    EXPECT_NE(body.find("2GB"), std::string::npos);
    // An answered request is not enough for success: a reply without a code, or with code 0, makes
    // the push report false.
    Script("device_info", R"({"json":{"info":"no code"}})");
    EXPECT_FALSE(PushDeviceInfo(sid, device));
    Script("device_info", R"({"json":{"code":0}})");
    EXPECT_FALSE(PushDeviceInfo(sid, device));
}
