// The local portal's pages in the real engine: they send the commands a site sends on load,
// report the calls the programs make into them, follow actions a test queues, and set the
// cookies the client reads.
#include <gtest/gtest.h>

#include <QWidget>
#include <ctime>
#include <string>

#include "browser/cef_web_browser.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "browser_test_support.h"
#include "engine_test_support.h"
#include "tests/peers/portal_peer.h"

namespace {

using browser_test::Calls;
using engine_test::PercentDecode;
using engine_test::WaitUntil;
using portal_peer::JsonDoc;

// These callbacks are plain functions with no state of their own: each adds a label, a space and
// the URL to the shared Calls() log. The tests match those entries as exact strings, so changing a
// label or the space breaks their waits.
void OnShowGame(const char* url) { Calls().Add(std::string("show-game ") + url); }
void OnCheckStatus(const char* url) { Calls().Add(std::string("check-game-status ") + url); }
void OnDownloadGame(const char* url) { Calls().Add(std::string("download-game ") + url); }
// The label differs from the command's name: SetUp registers this one for
// game-library-process-update, so tests look for "library-ready " followed by the full URL.
void OnLibraryReady(const char* url) { Calls().Add(std::string("library-ready ") + url); }
void OnAddCart(const char* url) { Calls().Add(std::string("add-cart ") + url); }
void OnProbe(const char* url) { Calls().Add(std::string("probe ") + url); }
// A null value is logged as "(none)", which keeps a cookie that is absent apart from one that is
// present but empty.
void OnCart(const char* value, int, int, bool*) {
    Calls().Add(std::string("cart ") + (value ? value : "(none)"));
}
void OnSid(const char* value, int, int, bool*) {
    Calls().Add(std::string("sid ") + (value ? value : "(none)"));
}
void OnStart() {}
// Each call adds one more "end" entry. Tests that load several pages count these entries to tell
// one load's end from the next.
void OnEnd() { Calls().Add("end"); }
void OnFocus() {}

// Gives each test its own portal, parent window and browser, with the callbacks above registered.
// The callbacks write to a log that outlives the fixture, and the list of trusted hosts is global
// too, so SetUp and TearDown reset them.
class EnginePortalPagesTest : public testing::Test {
protected:
    void SetUp() override {
        // A portal that did not start ends the setup here, with the line it printed as the failure
        // message.
        ASSERT_TRUE(portal_.ready()) << portal_.ready_line();
        parent_.resize(800, 600);
        parent_.show();
        SetTrustedWebHosts({portal_.Address("store_server"), portal_.Address("user_web_host")});
        RegisterSchemeCallback("show-game", &OnShowGame);
        RegisterSchemeCallback("check-game-status", &OnCheckStatus);
        RegisterSchemeCallback("download-game", &OnDownloadGame);
        RegisterSchemeCallback("game-library-process-update", &OnLibraryReady);
        RegisterSchemeCallback("add-cart", &OnAddCart);
        RegisterSchemeCallback("probe", &OnProbe);
        browser_.RegisterCookieCallback("sid", &OnSid);
        browser_.RegisterCookieCallback("nets_cart_ids", &OnCart);
        // Entries left by an earlier test would otherwise satisfy this test's waits at once, or
        // throw off its counts of "end".
        Calls().Clear();
    }
    void TearDown() override {
        // The handler is taken before Close so that this reference keeps it alive and it can still
        // be asked about its browser. Waiting until it holds none lets the engine finish closing
        // before the fixture's members are destroyed.
        CefRefPtr<ClientHandler> handler = browser_.GetHandler();
        browser_.Close();
        if (handler) WaitUntil([&] { return !handler->GetBrowser(); });
        SetTrustedWebHosts({});
    }

    // True once the portal logged a page call of fn whose first argument is first.
    bool PageCalled(const std::string& fn, const std::string& first) {
        // Each query carries a timeout of 0 and WaitUntil repeats it, so the waiting happens here
        // and not in the portal. The name fn is pasted into the JSON unescaped, so it must hold no
        // quotes or backslashes.
        return WaitUntil([&] {
            JsonDoc found(portal_.Control(R"({"op":"wait","timeout":0,"match":{"kind":"call",)"
                                          R"("fn":")" +
                                          fn + "\"}}"));
            for (JsonNode* entry : found.Items({"entries"})) {
                JsonNode* args = JsonDoc::Find(entry, {"args"});
                // A call logged without arguments has an empty list, so the begin and end are
                // compared before the first element is read.
                if (args && JsonBegin(args) != JsonEnd(args) &&
                    JsonDoc::Text(*JsonBegin(args)) == first) {
                    return true;
                }
            }
            return false;
        });
    }

    // Members are destroyed in reverse order: the browser goes first, then the window it was
    // created in, then the portal that serves its pages. Keep this order when adding members.
    portal_peer::Portal portal_;
    QWidget parent_;
    BrowserClient::CEFWebBrowser browser_;
};

TEST_F(EnginePortalPagesTest, GamePageSendsItsCommandsReportsCallsAndFollowsActions) {
    const std::string game_page = portal_.Url("store_server", "/game/show/id/g1001");
    // The parent is passed as the address of the QWidget cast to HWND, not as a native window id.
    browser_.Create(reinterpret_cast<HWND>(&parent_), {0, 0, 800, 600}, &OnStart, &OnEnd, &OnFocus,
                    game_page.c_str(), false);
    // Both commands must have arrived, in either order. The id in them, g1001, is the last part of
    // the page's address.
    ASSERT_TRUE(WaitUntil([] {
        return Calls().Contains("show-game client://show-game/g1001") &&
               Calls().Contains("check-game-status client://check-game-status/g1001");
    })) << testing::PrintToString(Calls().Entries());

    // ButtonSwitch is checked through its first argument. Attend.show is called without any, so
    // PageCalled could never match it and the portal is asked by function name alone.
    browser_.ExecuteJavaScript("ButtonSwitch('downloading'); Attend.show();");
    EXPECT_TRUE(PageCalled("ButtonSwitch", "downloading"));
    EXPECT_TRUE(WaitUntil([&] {
        return JsonDoc(portal_.Control(R"({"op":"wait","timeout":0,"match":{"fn":"Attend.show"}})"))
                   .Text({"ok"}) == "true";
    }));

    portal_.Control(R"({"op":"next","page":"game","action":{"click":"cmd-download-game"}})");
    // The command's URL holds the game id, an @, and then the full address of the torrent on the
    // download server, whose uuid is the same id.
    const std::string expected = "download-game client://download-game/g1001@http://" +
                                 portal_.Address("download_server") +
                                 "/games/g1001.torrent?uuid=g1001";
    EXPECT_TRUE(WaitUntil([&] { return Calls().Contains(expected); }))
        << testing::PrintToString(Calls().Entries());
    EXPECT_TRUE(PageCalled("click", "cmd-download-game"));
    // The click sent a command, yet the browser must still be at the game page: a command does not
    // replace the page that sends it.
    EXPECT_EQ(browser_.GetURL(), game_page);

    // The page's cart button sets the cart cookie, then tells the client the count.
    browser_.DeleteCookies("");
    portal_.Control(R"({"op":"next","page":"game","action":{"click":"add-to-cart"}})");
    // The count is 1 because the cookies were deleted just before the click. Waiting for this
    // command also means the cookie is already set when the cookies are visited below.
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("add-cart client://add-cart/1"); }))
        << testing::PrintToString(Calls().Entries());
    Calls().Clear();
    browser_.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("cart ") > 0; }));
    // The value is logged as the cookie stores it, with the comma after the id still
    // percent-encoded as %2C.
    EXPECT_TRUE(Calls().Contains("cart g1001%2C")) << testing::PrintToString(Calls().Entries());
}

TEST_F(EnginePortalPagesTest, LoginPageSetsTheSidCookieAndTheLibraryReportsReady) {
    const std::string sid =
        JsonDoc(portal_.Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    // With an empty sid the login address and the cookie checks below would prove nothing, so the
    // test stops here.
    ASSERT_FALSE(sid.empty());
    browser_.DeleteCookies("");
    const std::string login = portal_.Url("user_web_host", "/user/login.do?ssid=" + sid);
    browser_.Create(reinterpret_cast<HWND>(&parent_), {0, 0, 800, 600}, &OnStart, &OnEnd, &OnFocus,
                    login.c_str(), false);
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("end"); }));
    browser_.VisitCookies();
    EXPECT_TRUE(WaitUntil([&] { return Calls().Contains("sid " + sid); }))
        << testing::PrintToString(Calls().Entries());

    browser_.LoadURL(portal_.Url("user_web_host", "/user/game/active.do").c_str());
    EXPECT_TRUE(WaitUntil([] {
        return Calls().Contains("library-ready client://game-library-process-update/");
    })) << testing::PrintToString(Calls().Entries());
    // The portal's own record of the request shows that the cookie went back to the server and
    // that the server took it for alice's session, which the page's command alone would not show.
    JsonDoc seen(portal_.Control(
        R"({"op":"wait","match":{"server":"user_web","path":"/user/game/active.do"}})"));
    // Exactly one request is expected; the assertion also guards the [0] accesses that follow.
    ASSERT_EQ(seen.Items({"entries"}).size(), 1u);
    EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(seen.Items({"entries"})[0], {"cookies", "sid"})), sid);
    EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(seen.Items({"entries"})[0], {"user"})), "alice");

    const std::string logout = portal_.Url("user_web_host", "/user/logout.do");
    browser_.LoadURL(logout.c_str());
    // The log already holds "end" entries from the earlier pages, so waiting for one would return
    // at once. The address and the loading state are checked instead, and the handler or its
    // browser may be null while polling.
    ASSERT_TRUE(WaitUntil([&] {
        CefRefPtr<ClientHandler> handler = browser_.GetHandler();
        CefRefPtr<CefBrowser> engine = handler ? handler->GetBrowser() : nullptr;
        return browser_.GetURL() == logout && engine && !engine->IsLoading();
    }));
    // The visit after login logged a "sid " entry too. Without this the wait below would end on
    // that old entry, before the new visit has reported.
    Calls().Clear();
    browser_.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("sid ") > 0; }));
    EXPECT_TRUE(Calls().Contains("sid (none)")) << testing::PrintToString(Calls().Entries());
}

TEST_F(EnginePortalPagesTest, TheLibrarysLineOfAGameFollowsItsDownloadAndItsInstall) {
    const std::string sid =
        JsonDoc(portal_.Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    ASSERT_FALSE(sid.empty());
    const std::string login = portal_.Url("user_web_host", "/user/login.do?ssid=" + sid);
    browser_.Create(reinterpret_cast<HWND>(&parent_), {0, 0, 800, 600}, &OnStart, &OnEnd, &OnFocus,
                    login.c_str(), false);
    // Create's own load gives the first "end" and each LoadURL gives one more, so an exact count
    // shows which load has finished.
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end") == 1; }));
    // A download makes the game the user's, as the download list's report does.
    browser_.LoadURL(
        portal_.Url("api_server", "/api/pull.do?cmd=downloaded&sid=" + sid + "&uuid=g1001")
            .c_str());
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end") == 2; }));
    browser_.LoadURL(portal_.Url("user_web_host", "/user/game/active.do?game_id=g1001").c_str());
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("library-ready") > 0; }));

    // Closes the quote of the second argument and passes the rest as empty strings: with '40 in
    // front, the call becomes SetGameInfo('g1001', '40', '', ...).
    const std::string progress = "', '', '', '', '', '', '')";
    struct Step {
        std::string call;
        const char* line;
    };
    // The steps run in order on one page, and each builds on the state the last one left. The
    // second and fourth make the same call but expect different lines, because
    // ButtonSwitch('normal') came between them.
    const Step steps[] = {
        {"SetGameInfo('g1001', '40" + progress, "下载中 40%"},
        {"SetGameInfo('g1001', '100" + progress, "已下载"},
        {"ButtonSwitch('normal')", "已安装"},
        {"SetGameInfo('g1001', '100" + progress, "已安装"},  // a later report keeps it
        {"ButtonSwitch('init')", "已下载"},                  // uninstalled
    };
    int probe = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.call);
        // A new name for each step, line1, line2 and so on, keeps an answer from an earlier step
        // from being read as this one's. The call and the reading of the line share one script, so
        // the line is read after the call.
        const std::string name = "line" + std::to_string(++probe);
        browser_.ExecuteJavaScript((step.call + "; portal.command('client://probe/" + name +
                                    "=' + encodeURIComponent(document.querySelector("
                                    "'.library-item[data-game=\"g1001\"] .state').textContent));")
                                       .c_str());
        std::string line;
        ASSERT_TRUE(WaitUntil([&] {
            const std::string prefix = "probe client://probe/" + name + "=";
            for (const std::string& entry : Calls().Entries()) {
                if (entry.rfind(prefix, 0) == 0) line = PercentDecode(entry.substr(prefix.size()));
            }
            // An empty line counts as no answer yet, so this loop suits only steps whose expected
            // text is not empty.
            return !line.empty();
        })) << testing::PrintToString(Calls().Entries());
        EXPECT_EQ(line, step.line);
    }
}

// The library learns what it shows from what the service tells the portal, as a portal keeps
// it, and from the client's own calls as they are: a game whose details the service asked for
// after its download is installed, the online time reported at a game's end is its play, and a
// local game's last play comes with UpdateLocalGameTime when the page asks for that game.
TEST_F(EnginePortalPagesTest, TheLibraryShowsInstalledGamesAndPlayAsTheServiceReportedThem) {
    const std::string sid =
        JsonDoc(portal_.Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    ASSERT_FALSE(sid.empty());
    const std::string login = portal_.Url("user_web_host", "/user/login.do?ssid=" + sid);
    browser_.Create(reinterpret_cast<HWND>(&parent_), {0, 0, 800, 600}, &OnStart, &OnEnd, &OnFocus,
                    login.c_str(), false);
    // Starts at 1 for the page that Create loads. The log must not be cleared during this test,
    // since load compares the total number of "end" entries with this count.
    int loads = 1;
    ASSERT_TRUE(WaitUntil([&] { return Calls().CountPrefix("end") == loads; }));
    // A failed ASSERT inside a lambda leaves only the lambda: the failure is recorded, but the
    // test goes on with its next statement.
    auto load = [&](const std::string& url) {
        browser_.LoadURL(url.c_str());
        ++loads;
        ASSERT_TRUE(WaitUntil([&] { return Calls().CountPrefix("end") == loads; }));
    };
    const std::time_t ended = 1767225600;  // the game's end, as the service reports it
    const std::string api = "/api/pull.do?sid=" + sid;
    // g1001: downloaded, installed, played 754 s; g1002: downloaded and started; g1003:
    // downloaded only.
    load(portal_.Url("api_server", api + "&cmd=downloaded&uuid=g1001"));
    load(portal_.Url("api_server", api + "&cmd=downloaded&uuid=g1002"));
    load(portal_.Url("api_server", api + "&cmd=downloaded&uuid=g1003"));
    load(portal_.Url("api_server", api + "&cmd=get_game_detail&uuid=g1001"));
    load(portal_.Url("api_server", api + "&cmd=ping"));
    // The query holds the game id, the seconds played and the time of the end. 754 s is 12 full
    // minutes and 34 s, which the page later shows as 12分钟.
    load(portal_.Url("api_server", "/?g1001&754&" + std::to_string(ended)));
    // g1002 started (a game's statistics say when it was played), its time not yet reported.
    load(portal_.Url("api_server", "/?g1002&start&" + std::to_string(ended + 3600)));

    // What the page shows at a selector, read through a command of the page.
    int probes = 0;
    // The script adds a full stop to the text, so an empty element arrives as "." and differs from
    // no answer; the last character is cut off again at the end. A selector that matches nothing
    // gives "(none)". Selectors sit inside a single-quoted script string, so they must use double
    // quotes. After a timeout the result is empty, and the failed expectation tells that case
    // apart.
    auto shown = [&](const std::string& selector) {
        const std::string name = "p" + std::to_string(++probes);
        browser_.ExecuteJavaScript(("portal.command('client://probe/" + name +
                                    "=' + encodeURIComponent((document.querySelector('" + selector +
                                    "') || {textContent: '(none)'}).textContent + '.'));")
                                       .c_str());
        std::string text;
        EXPECT_TRUE(WaitUntil([&] {
            const std::string prefix = "probe client://probe/" + name + "=";
            for (const std::string& entry : Calls().Entries()) {
                if (entry.rfind(prefix, 0) == 0) text = PercentDecode(entry.substr(prefix.size()));
            }
            return !text.empty();
        })) << selector;
        return text.empty() ? text : text.substr(0, text.size() - 1);
    };
    // Formats in the machine's local time zone, so the expected texts hold wherever the test runs.
    // The result is 19 characters and fits the buffer.
    auto localTime = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        return std::string(text);
    };
    const std::string when = localTime(ended);

    load(portal_.Url("user_web_host", "/user/game/active.do?game_id=g1001"));
    EXPECT_EQ(shown(".library-item[data-game=\"g1001\"] .state"), "已安装");
    // An empty result means the line exists but shows no state; a missing line would read
    // "(none)".
    EXPECT_EQ(shown(".library-item[data-game=\"g1002\"] .state"), "");
    EXPECT_EQ(shown("#play-time"), std::string("上次游戏：") + when + "，共玩了12分钟");
    // A local game: its last play shows in its own line when the page asked for it.
    browser_.ExecuteJavaScript("AddLocalGame('本地游戏', '', 'local-game-7');");
    // The element's id is "local-" followed by the game's id, and the id local-game-7 itself
    // starts with "local-", hence the doubled word.
    ASSERT_EQ(shown("#local-local-game-7"), "本地游戏");
    browser_.ExecuteJavaScript("document.getElementById('local-local-game-7').click();");
    // UpdateLocalGameTime names no game, so the page must have asked for this one first. The wait
    // makes sure that it has.
    ASSERT_TRUE(
        WaitUntil([] { return Calls().Contains("show-game client://show-game/local-game-7"); }));
    browser_.ExecuteJavaScript("UpdateLocalGameTime('2026-01-02 03:04:05');");
    EXPECT_EQ(shown("#local-games .time"), "上次游戏：2026-01-02 03:04:05");
    // The local game's time must go only to its own line; the play time of g1001 stays as it was.
    EXPECT_EQ(shown("#play-time"), std::string("上次游戏：") + when + "，共玩了12分钟");

    load(portal_.Url("user_web_host", "/user/game/active.do?game_id=g1002"));
    // Only a start was reported for g1002, one hour after the end of g1001's play, so the line
    // gives a time but no minutes.
    EXPECT_EQ(shown("#play-time"), "上次游戏：" + localTime(ended + 3600));
    load(portal_.Url("user_web_host", "/user/game/active.do?game_id=g1003"));
    EXPECT_EQ(shown("#play-time"), "还没有玩过");

    // The downloader's finished row of the installed game says so and offers no install.
    load(portal_.Url("user_web_host", "/download/list.do"));
    browser_.ExecuteJavaScript("AddGame('g1001', 1); AddGame('g1002', 1);");
    // Both rows were added by the same kind of call. They differ because the details were
    // requested for g1001 alone, which marks it as installed.
    EXPECT_EQ(shown(".download-row[data-game=\"g1001\"] .speed"), "已安装");
    EXPECT_EQ(shown(".download-row[data-game=\"g1002\"] .speed"), "下载完成");
}

}  // namespace
