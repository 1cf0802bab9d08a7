// The page command table, and the addresses the frame builds from outside text.
#include <set>
#include <string>
#include <vector>

#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "client/navigation_windows.h"
#include "client/page_commands.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

// The table is checked first by itself, for names, order and distinct handlers, and then through
// the registry that the browser side looks commands up in. Adding, moving or renaming a command
// means changing the expected list at the same position.
TEST(PageCommandTableTest, AllTwentyFourAreRegisteredInOrderAndClearedAtExit) {
    const std::vector<std::string> expected = {"need-login",
                                               "logout",
                                               "show-game",
                                               "start-game",
                                               "download-game",
                                               "re-download-game",
                                               "open-browser",
                                               "add-cart",
                                               "install-game",
                                               "open-download-dir",
                                               "download-ready",
                                               "download-update",
                                               "game-library-process-update",
                                               "download-action",
                                               "check-game-status",
                                               "redirect-channel",
                                               "change-avatar",
                                               "add-local-game",
                                               "copy-to-clipboard",
                                               "delete-message",
                                               "document-ready",
                                               "check-login",
                                               "game-detail",
                                               "pc-detect"};
    const auto& table = ClientPageCommands();
    // Stops the test on a mismatch, because the loop below indexes expected by the table's
    // positions and a longer table would read past its end.
    ASSERT_EQ(table.size(), expected.size());
    // A set keeps equal callbacks once, so it ends up smaller than the table if two names point at
    // the same function.
    std::set<SchemeCallback> handlers;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i]) << i;
        EXPECT_NE(table[i].callback, nullptr) << table[i].name;
        handlers.insert(table[i].callback);
    }
    EXPECT_EQ(handlers.size(), table.size()) << "two commands share one handler";

    // Lookup goes by name and is compared with the table's own callback, so a name bound to
    // another command's handler fails as well as a missing one.
    RegisterClientPageCommands();
    for (const auto& command : table) {
        EXPECT_EQ(SchemeCallbacks().Find(command.name), command.callback) << command.name;
    }
    // The registry is reached through a free function and outlives this test, so the commands must
    // be gone again before other tests use it.
    ClearClientPageCommands();
    for (const auto& command : table) {
        EXPECT_EQ(SchemeCallbacks().Find(command.name), nullptr) << command.name;
    }
}

TEST(NavigationAddressTest, SearchSendsEveryByteOutsideTheUnreservedSetEncoded) {
    test_world::Scratch scratch;
    ASSERT_TRUE(SetSettingValue("store_server", "127.0.0.1:8080"));
    const std::string base = "http://127.0.0.1:8080/index/search?sk=";
    struct Case {
        std::string box;
        std::string url;  // empty: nothing is searched
    };
    // The characters #, &, ? and $ become blanks before encoding, so "a#b&c" is searched as "a b
    // c" and sent as a%20b%20c. Other reserved bytes are kept and encoded: in "50%=half" the
    // percent sign turns into %25 and the equals sign into %3D. Chinese text is encoded byte by
    // byte from UTF-8, three bytes for each character here. The placeholder text counts as an
    // empty box.
    const Case cases[] = {
        {"", ""},
        {"请输入要搜索的内容", ""},
        {"C++", base + "C%2B%2B"},
        {"a#b&c", base + "a%20b%20c"},
        {"x?y$z", base + "x%20y%20z"},
        {"50%=half", base + "50%25%3Dhalf"},
        {"a.b-c_d~e", base + "a.b-c_d~e"},
        {"../a/b", base + "..%2Fa%2Fb"},
        {"折扣", base + "%E6%8A%98%E6%89%A3"},
        {"line\nbreak'\"", base + "line%0Abreak%27%22"},
    };
    for (const Case& c : cases) EXPECT_EQ(SearchUrlFor(c.box), c.url) << c.box;
    // Without a store there is no address to search at.
    ASSERT_TRUE(SetSettingValue("store_server", ""));
    // The same text gave an address above, so the empty result comes from the setting alone, which
    // is read again on each call.
    EXPECT_EQ(SearchUrlFor("C++"), "");
}

// The request is a channel word, a blank and the address. A raw blank in the id would add a third
// piece, and a raw & would start a second query argument.
TEST(NavigationAddressTest, GameDetailKeepsTheIdOneQueryValueInOneRequestPiece) {
    test_world::Scratch scratch;
    ASSERT_TRUE(SetSettingValue("user_web_host", "127.0.0.1:8081"));
    const std::string page = "library http://127.0.0.1:8081/user/game/active.do?game_id=";
    EXPECT_EQ(GameDetailRequest("123"), page + "123");
    EXPECT_EQ(GameDetailRequest("g1&cmd=ping x"), page + "g1%26cmd%3Dping%20x");
    // An id that already looks encoded is taken literally: its % becomes %25, so decoding once
    // gives back "a%20b#c". Unlike in the search box, # is kept, as %23.
    EXPECT_EQ(GameDetailRequest("a%20b#c"), page + "a%2520b%23c");
}

// The page the info channels open is the very page the trust check accepts, however the
// installation folder is spelled and however the engine spells the loaded page.
TEST(NavigationAddressTest, ComingSoonPageIsAnEncodedFileUrlThatIsTrusted) {
    test_world::Scratch scratch;
    struct Case {
        std::string installDir;
        std::string url;        // what the client opens
        std::string engineUrl;  // how the engine reports the loaded page
    };
    // An unencoded # or ? would end the path early, as a fragment or a query. The last folder ends
    // in one backslash, written escaped, and both it and the doubled slash are tidied away.
    const Case cases[] = {
        {"/opt/brightvale", "file:///opt/brightvale/comingsoon.htm",
         "file:///opt/brightvale/comingsoon.htm"},
        {"/opt/Bright Vale 100%/", "file:///opt/Bright%20Vale%20100%25/comingsoon.htm",
         "file:///opt/Bright%20Vale%20100%25/comingsoon.htm"},
        {"/opt/游戏#1?", "file:///opt/%E6%B8%B8%E6%88%8F%231%3F/comingsoon.htm",
         "file:///opt/%E6%B8%B8%E6%88%8F%231%3F/comingsoon.htm"},
        {"/opt//bv\\", "file:///opt/bv/comingsoon.htm", "file:///opt/bv/comingsoon.htm"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetSettingValue("install_dir", c.installDir));
        const std::string url = ComingSoonPageUrl();
        EXPECT_EQ(url, c.url) << c.installDir;
        // Has to come before the checks below, which compare the loaded page with the address
        // stored here.
        SetTrustedLocalPage(url);
        EXPECT_TRUE(IsTrustedPage("file://", c.engineUrl)) << c.installDir;
        // Same origin and same file name in another folder: the origin alone, shared by local
        // files, must not be enough for trust.
        EXPECT_FALSE(IsTrustedPage("file://", "file:///opt/other/comingsoon.htm"));
    }
    // A relative folder becomes absolute: the engine only ever reports absolute paths.
    ASSERT_TRUE(SetSettingValue("install_dir", "rel"));
    const std::string relative = ComingSoonPageUrl();
    // Only the start is compared, since the rest depends on the folder the test runs in. The third
    // slash begins an absolute path after an empty host.
    EXPECT_EQ(relative.rfind("file:///", 0), 0u) << relative;
    ASSERT_TRUE(SetSettingValue("install_dir", ""));
    EXPECT_EQ(ComingSoonPageUrl(), "");
    // The trusted page is kept outside this test, so the last case's address would otherwise
    // remain for tests run later in the same process.
    SetTrustedLocalPage("");
}
