// The browser host with real pages in the real engine, served from 127.0.0.1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "browser/js_string.h"
#include "browser_fixture.h"

namespace browser_test {
namespace {

// The page's marker paragraph is the witness here: a command travels as a navigation, and had the
// engine carried it through, the document with the marker would be gone. The test sends a command
// by both routes, a frame in the markup and a change of the page's own address.
TEST_F(EngineBrowserTest, PageCommandsRunTheirCallbackOnceWithTheWholeUrlAndThePageStays) {
    server_.Page("/store",
                 "<html><body><p id=m>marker</p><iframe hidden "
                 "src='client://download-game/42'></iframe></body></html>");
    Open(server_.Url("/store"));
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") > 0; }));
    // The wait above ends at the first call, so a repeated one could still be on its way. The
    // count of exactly one means something only after draining.
    Drain();
    EXPECT_EQ(Calls().CountPrefix("download-game"), 1) << testing::PrintToString(Calls().Entries());
    EXPECT_TRUE(Calls().Contains("download-game client://download-game/42"));

    browser_.ExecuteJavaScript("location.href = 'client://download-game/43';");
    ASSERT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/43"); }));
    // If the navigation had replaced the document, there would be no element m and the script
    // could not answer "marker".
    EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "marker");
    EXPECT_EQ(browser_.GetURL(), server_.Url("/store"));
    EXPECT_EQ(Calls().CountPrefix("download-game client://download-game/43"), 1);

    // Page commands run on the engine's thread, not on the GUI thread.
    for (std::thread::id thread : Calls().Threads()) EXPECT_NE(thread, std::this_thread::get_id());

    // Without the slash after the name, or under a name nobody registered, nothing runs.
    Calls().Clear();
    // The three addresses fail in different ways: a name with no slash after it, a name without a
    // callback, and an empty name before the slash.
    browser_.ExecuteJavaScript(
        ("for (const u of ['client://check-login', 'client://no-such/1', 'client:///x']) " +
         CommandFrame("u"))
            .c_str());
    Drain();
    EXPECT_EQ(Calls().CountPrefix("check-login"), 0);
    // With none of the three running a callback, the single entry can only stem from Drain. A
    // second entry would mean that one of the addresses got through.
    EXPECT_EQ(Calls().Entries().size(), 1u) << testing::PrintToString(Calls().Entries());

    // A name registered again runs its later callback.
    RegisterSchemeCallback("open-browser", &OnFirstOpen);
    RegisterSchemeCallback("open-browser", &OnSecondOpen);
    browser_.ExecuteJavaScript(CommandFrame("'client://open-browser/x'").c_str());
    // The count must reach exactly one, so a registration that added to the earlier callback
    // instead of replacing it shows up in the check below.
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("open-second") == 1; }));
    EXPECT_EQ(Calls().CountPrefix("open-first"), 0);
}

TEST_F(EngineBrowserTest, PagesOfOtherOriginsCannotRunCommands) {
    LocalHttpServer foreign;
    foreign.Page("/evil",
                 "<html><body><iframe hidden src='client://download-game/99'></iframe>"
                 "<script>location.href = 'client://download-game/98';</script></body></html>");
    Open(foreign.Url("/evil"));
    // A hit proves only that the page was asked for, not that its frame and script have run, hence
    // the pause that follows.
    ASSERT_TRUE(WaitUntil([&] { return foreign.Hits("/evil") > 0; }));
    Settle(std::chrono::milliseconds(300));
    // A trusted page's command that comes after them shows they had their turn.
    LoadAndWait(server_.Url("/one"));
    Drain();
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0);

    // The installation's local page is heard; another local page is not.
    engine_test::TempDir install;
    // Each file puts its own name into its command, so the recorded address tells which page was
    // heard.
    for (const char* name : {"comingsoon.htm", "other.htm"}) {
        std::ofstream(install.path() + "/" + name)
            << "<html><body><iframe hidden src='client://download-game/" << name
            << "'></iframe></body></html>";
    }
    // The trusted page is set through a free function and not through browser_, so it outlasts
    // this test's browser. The last line of the test clears it again for the tests that follow in
    // the same process.
    SetTrustedLocalPage("file://" + install.path() + "/comingsoon.htm");
    // The page that must stay unheard goes first. By the time the second page's command arrives,
    // the first has had its turn, and a count of one rules it out.
    LoadAndWait("file://" + install.path() + "/other.htm");
    LoadAndWait("file://" + install.path() + "/comingsoon.htm");
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") > 0; }));
    Settle(std::chrono::milliseconds(200));
    EXPECT_TRUE(Calls().Contains("download-game client://download-game/comingsoon.htm"));
    EXPECT_EQ(Calls().CountPrefix("download-game"), 1);
    SetTrustedLocalPage("");
}

TEST_F(EngineBrowserTest, ScriptsHistoryAndReload) {
    Open(server_.Url("/one"));
    // Each part would break a carelessly built script in its own way: both kinds of quotes, a
    // backslash, a closing script tag, a line break, a tab and multi-byte UTF-8 characters.
    const std::string tricky =
        "it's \"quoted\" \\ </script> \n\t \xE4\xB8\xAD\xE6\x96\x87 \xE2\x80\xA8 end";
    browser_.ExecuteJavaScript(
        ("document.getElementById('m').textContent = " + JsStringLiteral(tricky) + ";").c_str());
    // Text written to and read from textContent is not parsed as HTML, so any difference comes
    // from the quoting or from the way back, not from the page.
    EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), tricky);

    EXPECT_EQ(browser_.GetURL(), server_.Url("/one"));
    // The page just opened is the only history entry, so both directions must be closed before the
    // second load adds one.
    EXPECT_FALSE(browser_.CanGoBack());
    EXPECT_FALSE(browser_.CanGoForward());
    browser_.LoadURL(server_.Url("/two").c_str());
    ASSERT_TRUE(WaitUntil([this] { return browser_.GetURL() == server_.Url("/two"); }));
    // The history answer is waited for on its own, since a changed address does not prove that the
    // history state has caught up.
    EXPECT_TRUE(WaitUntil([this] { return browser_.CanGoBack(); }));
    EXPECT_FALSE(browser_.CanGoForward());

    browser_.GoBack();
    ASSERT_TRUE(WaitUntil([this] { return browser_.GetURL() == server_.Url("/one"); }));
    EXPECT_TRUE(WaitUntil([this] { return browser_.CanGoForward(); }));
    browser_.GoForward();
    ASSERT_TRUE(WaitUntil([this] { return browser_.GetURL() == server_.Url("/two"); }));

    // The count is taken only now because going forward may or may not have asked the server
    // again. The reloads are measured from here: one more request after the first, two after the
    // second.
    const int hits = server_.Hits("/two");
    browser_.Reload(false);
    EXPECT_TRUE(WaitUntil([&] { return server_.Hits("/two") == hits + 1; }));
    browser_.Reload(true);
    EXPECT_TRUE(WaitUntil([&] { return server_.Hits("/two") == hits + 2; }));
}

// The numbers build up through the test: one start and end for the first page, none for a command,
// a second pair for the page that sends commands while loading, and at least a third end for the
// failed load.
TEST_F(EngineBrowserTest, LoadCallbacksSkipClientUrlsAndAFailedLoadShowsTheErrorPage) {
    Open(server_.Url("/one"));
    // The pause lets a surplus start or end call arrive before the counts are checked.
    Settle(std::chrono::milliseconds(200));
    EXPECT_EQ(Calls().CountPrefix("start-a"), 1);
    EXPECT_EQ(Calls().CountPrefix("end-a"), 1);
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    EXPECT_FALSE(handler->IsLoading());

    browser_.ExecuteJavaScript("location.href = 'client://download-game/7';");
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") == 1; }));
    Drain();
    EXPECT_EQ(Calls().CountPrefix("start-a"), 1);
    EXPECT_EQ(Calls().CountPrefix("end-a"), 1);
    // A command that is cancelled as a navigation must not leave the handler believing that a load
    // is still under way.
    EXPECT_TRUE(WaitUntil([&] { return !handler->IsLoading(); }));

    // A page that sends commands while it loads still ends its load: one sent by a frame of its
    // own and one that sends the page itself there both run.
    server_.Page("/during",
                 "<html><body><iframe hidden src='client://download-game/8'></iframe>"
                 "<script>location.href = 'client://download-game/9';</script></body></html>");
    LoadAndWait(server_.Url("/during"));
    EXPECT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/8"); }));
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") == 2; }));
    // Still two starts: the page counts once, and neither of its two commands counts as a load.
    EXPECT_EQ(Calls().CountPrefix("start-a"), 2);
    EXPECT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/9"); }));

    // Nothing listens on the closed port, so the load fails without leaving the machine. The query
    // holds an ampersand and angle brackets to see how the error page writes the address into its
    // HTML.
    const std::string failed =
        "http://127.0.0.1:" + std::to_string(engine_test::ClosedPort()) + "/missing?a=1&b=<i>";
    browser_.LoadURL(failed.c_str());
    // At least three, not exactly three, so the test does not depend on whether showing the error
    // page is told as a load of its own.
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") >= 3; }));
    ASSERT_TRUE(WaitUntil([&] { return !handler->IsLoading(); }));
    const std::string page = engine_test::SourceOf(EngineBrowser());
    EXPECT_NE(page.find("<title>Load Failed</title>"), std::string::npos) << page;
    // The address must not act as markup: a=1&b=<i> appears as a=1&amp;b=%3Ci%3E, the ampersand as
    // an HTML entity and the brackets percent-encoded.
    EXPECT_NE(page.find("/missing?a=1&amp;b=%3Ci%3E failed with error code -102."),
              std::string::npos)
        << page;
}

TEST_F(EngineBrowserTest, CloseStopsALoadThatWouldNotEnd) {
    LocalHttpServer::Reply slow;
    slow.body = kMarkerPage;
    // The reply takes three times as long as the ten seconds allowed to Close below, so a Close
    // that waited for the server would fail the test.
    slow.delay = std::chrono::seconds(30);
    server_.Route("/slow", slow);
    Open(server_.Url("/one"));
    // The test holds its own reference, so it can go on asking the handler after the browser is
    // closed.
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    browser_.LoadURL(server_.Url("/slow").c_str());
    // Both conditions are needed: the handler must count the load as running and the request must
    // have reached the server, or Close would have nothing to interrupt.
    ASSERT_TRUE(WaitUntil([&] { return handler->IsLoading() && server_.Hits("/slow") > 0; }));

    const auto started = std::chrono::steady_clock::now();
    browser_.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(handler->IsLoading());
    EXPECT_FALSE(browser_.IsCreated());
    // The handler may let go of the engine's browser only after Close has returned, so this is
    // waited for, unlike the checks above it.
    EXPECT_TRUE(WaitUntil([&] { return !handler->GetBrowser(); }));
    EXPECT_EQ(browser_.GetHandler(), handler);  // kept until the next Create
}

TEST_F(EngineBrowserTest, CreatingAgainReplacesTheBrowserAndItsCallbacks) {
    Open(server_.Url("/one"));
    CefRefPtr<ClientHandler> first = browser_.GetHandler();
    const CefWindowHandle first_window = first->GetBrowserWindow();

    // There is no Close in between: Create itself must retire the earlier browser. The new
    // callbacks have names of their own, so the records tell the two browsers apart.
    browser_.Create(Parent(), {0, 0, 800, 600}, &OnStartB, &OnEndB, nullptr,
                    server_.Url("/two").c_str(), false);
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-b") > 0; }));
    EXPECT_NE(browser_.GetHandler(), first);
    EXPECT_TRUE(WaitUntil([&] { return !first->GetBrowser(); }));  // the old one closed
    EXPECT_NE(browser_.GetHandler()->GetBrowserWindow(), first_window);
    // A further load in the new browser shows that its callbacks stay connected and that the
    // counts of the old ones remain at one.
    browser_.Reload(true);
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-b") > 1; }));
    EXPECT_EQ(Calls().CountPrefix("start-a"), 1);
    EXPECT_EQ(Calls().CountPrefix("end-a"), 1);
}

TEST_F(EngineBrowserTest, ABrowserMadeAheadLoadsHiddenUntilTheMatchingCreateTakesItIn) {
    // Made before its parent is there (the test runs on the GUI thread).
    ASSERT_TRUE(browser_.CreateAhead({10, 20, 790, 580}, &OnStartA, &OnEndA, &OnFocusA,
                                     server_.Url("/one").c_str()));
    // The end of the load is reported although the browser has no parent and is not visible, so
    // loading does not wait for Create.
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") > 0; }));
    ASSERT_TRUE(WaitUntil([this] { return static_cast<bool>(EngineBrowser()); }));
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    // The window handle is really a pointer to a QWidget, which lets the test ask Qt about
    // visibility, parent and geometry.
    auto* view = reinterpret_cast<QWidget*>(handler->GetBrowserWindow());
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->parentWidget(), nullptr);

    // Same rectangle, callbacks and address as in CreateAhead. The next test shows that another
    // address or another callback prevents the take-over.
    browser_.Create(Parent(), {10, 20, 790, 580}, &OnStartA, &OnEndA, &OnFocusA,
                    server_.Url("/one").c_str(), false);
    EXPECT_EQ(browser_.GetHandler(), handler);
    EXPECT_EQ(view->parentWidget(), &parent_);
    EXPECT_TRUE(view->isVisible());
    // The rectangle is given as left, top, right and bottom, while QRect takes a width and a
    // height: 790 - 10 = 780 and 580 - 20 = 560.
    EXPECT_EQ(view->geometry(), QRect(10, 20, 780, 560));
    // Still a single request: the page loaded ahead is shown as it is and not fetched again.
    EXPECT_EQ(server_.Hits("/one"), 1);
    EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "marker");
    // The parent taken in is the one whose edges it follows.
    parent_.resize(900, 580);
    browser_.Resize(Parent());
    EXPECT_EQ(view->geometry(), QRect(10, 20, 880, 540));
}

TEST_F(EngineBrowserTest, ACreateOfAnotherPageOrOtherCallbacksClosesTheBrowserMadeAhead) {
    struct Case {
        const char* name;
        const char* path;
        BrowserEventCallback end;
    };
    // Each case differs from the browser made ahead in one thing only, first the address and then
    // the end callback, so each difference alone must be enough to reject it.
    for (const Case& c :
         {Case{"another page", "/two", &OnEndA}, Case{"other callbacks", "/one", &OnEndB}}) {
        SCOPED_TRACE(c.name);
        Calls().Clear();
        // In the second round the browser of the first is still open, so CreateAhead must also
        // succeed when it has one to replace.
        ASSERT_TRUE(browser_.CreateAhead({0, 0, 800, 600}, &OnStartA, &OnEndA, &OnFocusA,
                                         server_.Url("/one").c_str()));
        ASSERT_TRUE(WaitUntil([this] { return static_cast<bool>(EngineBrowser()); }));
        // This reference keeps the rejected handler reachable after Create has put another in its
        // place, so that its closing can be observed.
        CefRefPtr<ClientHandler> ahead = browser_.GetHandler();

        browser_.Create(Parent(), {0, 0, 800, 600}, &OnStartA, c.end, &OnFocusA,
                        server_.Url(c.path).c_str(), false);
        EXPECT_NE(browser_.GetHandler(), ahead);
        EXPECT_TRUE(WaitUntil([&] { return !ahead->GetBrowser(); }));  // closed
        ASSERT_TRUE(WaitUntil([this] { return static_cast<bool>(EngineBrowser()); }));
        auto* view = reinterpret_cast<QWidget*>(browser_.GetHandler()->GetBrowserWindow());
        EXPECT_EQ(view->parentWidget(), &parent_);
        EXPECT_TRUE(WaitUntil([&] { return view->isVisible(); }));
        EXPECT_TRUE(WaitUntil([&] { return browser_.GetURL() == server_.Url(c.path); }));
    }
}

// The left and top edges stay put, while the distances to the parent's right and bottom edges are
// kept. The view's size therefore changes by as much as the parent's.
TEST_F(EngineBrowserTest, ResizeFollowsTheParentsRightAndBottomEdges) {
    browser_.CreateDefault(Parent(), {10, 20, 790, 580}, server_.Url("/one").c_str());
    // CreateDefault takes no callbacks, so the test waits for the engine's browser itself instead
    // of a recorded load.
    ASSERT_TRUE(WaitUntil([this] { return static_cast<bool>(EngineBrowser()); }));
    auto* view = reinterpret_cast<QWidget*>(browser_.GetHandler()->GetBrowserWindow());
    EXPECT_EQ(view->geometry(), QRect(10, 20, 780, 560));

    parent_.resize(900, 580);
    browser_.Resize(Parent());
    // The margins are 10 on the right and 20 at the bottom. With a parent of 900 by 580 the width
    // is 900 - 10 - 10 = 880 and the height 580 - 20 - 20 = 540.
    EXPECT_EQ(view->geometry(), QRect(10, 20, 880, 540));
    parent_.resize(700, 650);
    browser_.Resize(Parent());
    // Now one side shrinks and the other grows: 700 - 20 = 680 and 650 - 40 = 610. The margins
    // must not drift over repeated calls.
    EXPECT_EQ(view->geometry(), QRect(10, 20, 680, 610));
}

TEST_F(EngineBrowserTest, FocusAndZoomReachTheBrowser) {
    // Qt gives keyboard focus only within the active window, so the parent has to be active before
    // the browser can receive it.
    parent_.activateWindow();
    ASSERT_TRUE(WaitUntil([this] { return parent_.isActiveWindow(); }));
    Open(server_.Url("/one"));
    browser_.SetFocus(true);
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("focus-a") > 0; }));

    // The ratio includes the display's own scale, so the zoom is judged relative to the value
    // measured before it.
    const double base = std::stod(ReadPage("window.devicePixelRatio"));
    browser_.SetZoomLevel(1.0);
    EXPECT_TRUE(WaitUntil([&] {
        // A zoom level is an exponent of 1.2 in the engine, so level 1.0 enlarges by 1.2. The
        // tolerance absorbs rounding, and the polling allows for a zoom that takes effect later.
        return std::abs(std::stod(ReadPage("window.devicePixelRatio")) / base - 1.2) < 0.01;
    }));
}

// The callbacks are registered out of alphabetical order on purpose, so the sorted result cannot
// come from the order of registration. A registered name without a cookie is still reported, as
// (none).
TEST_F(EngineBrowserTest, CookiesAreVisitedInNameOrderAndDeletedByUrl) {
    LocalHttpServer::Reply login;
    login.body = kMarkerPage;
    // The cart's value contains a comma, which must come through as part of one value and not
    // split it.
    login.headers = {"Set-Cookie: sid=abc123; Path=/", "Set-Cookie: nets_cart_ids=7,9; Path=/"};
    server_.Route("/login", login);
    browser_.RegisterCookieCallback("sid", &OnSidCookie);
    browser_.RegisterCookieCallback("nets_cart_ids", &OnCartCookie);
    browser_.RegisterCookieCallback("a_absent", &OnAbsentCookie);
    // A name registered with a null callback must add no record and must not upset the visit;
    // three calls are expected, not four.
    browser_.RegisterCookieCallback("ignored", nullptr);
    // This comes before the page is opened, so it cannot remove the cookies that the page is about
    // to set.
    browser_.DeleteCookies("");
    Open(server_.Url("/login"));

    // The entries are compared as a whole list, so the records of the page load have to go first.
    Calls().Clear();
    browser_.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("cookie") == 3; }));
    EXPECT_EQ(Calls().Entries(),
              (std::vector<std::string>{"cookie a_absent=(none) 1/1",
                                        "cookie nets_cart_ids=7,9 1/1", "cookie sid=abc123 1/1"}));

    // By name, for the store of this browser: the cart goes, the session stays.
    browser_.DeleteCookiesNamed("nets_cart_ids");
    browser_.DeleteCookiesNamed("");  // not "every cookie"
    Calls().Clear();
    browser_.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("cookie") == 3; }));
    EXPECT_EQ(Calls().Entries(), (std::vector<std::string>{"cookie a_absent=(none) 1/1",
                                                           "cookie nets_cart_ids=(none) 1/1",
                                                           "cookie sid=abc123 1/1"}));

    // Deleting by address removes what the named deletion left, so now all three names report
    // (none).
    browser_.DeleteCookies(server_.Url("/").c_str());
    Calls().Clear();
    browser_.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("cookie") == 3; }));
    EXPECT_EQ(Calls().Entries(), (std::vector<std::string>{"cookie a_absent=(none) 1/1",
                                                           "cookie nets_cart_ids=(none) 1/1",
                                                           "cookie sid=(none) 1/1"}));
}

TEST_F(EngineBrowserTest, ACookieFolderKeepsItsCookiesForTheNextBrowser) {
    LocalHttpServer::Reply login;
    login.body = kMarkerPage;
    // Max-Age makes this a persistent cookie. Without it the cookie would belong to the session,
    // and the test could not expect it back after the browser is closed.
    login.headers = {"Set-Cookie: sid=alice-session; Path=/; Max-Age=3600"};
    server_.Route("/login", login);
    browser_.RegisterCookieCallback("sid", &OnSidCookie);
    // Only one cookie callback is registered, so a visit yields one record. Clearing first also
    // removes old end-a records, without which the wait after the next Create would be satisfied
    // at once by the earlier load.
    const auto visit = [this] {
        Calls().Clear();
        browser_.VisitCookies();
        EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("cookie") == 1; }));
        return Calls().Entries().front();
    };

    browser_.CreateWithCookieFolder(Parent(), {0, 0, 800, 600}, nullptr, &OnEndA, nullptr,
                                    server_.Url("/login").c_str(), "alice");
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") > 0; }));
    EXPECT_EQ(visit(), "cookie sid=alice-session 1/1");
    browser_.Close();

    // The server and the cookie name are the same, only the folder differs, so a value here would
    // mean that the folders share a store.
    browser_.CreateWithCookieFolder(Parent(), {0, 0, 800, 600}, nullptr, &OnEndA, nullptr,
                                    server_.Url("/one").c_str(), "bob");
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") > 0; }));
    EXPECT_EQ(visit(), "cookie sid=(none) 1/1");

    // Back to the first folder: the visits go there at once, the page shown
    // stays where it is (no reload) until the next page the program loads.
    const int hits = server_.Hits("/one");
    browser_.SetCookieFolder("alice");
    EXPECT_EQ(visit(), "cookie sid=alice-session 1/1");
    Settle(std::chrono::milliseconds(300));
    EXPECT_EQ(server_.Hits("/one"), hits);
    LoadAndWait(server_.Url("/two"));
    // Until now only the visits showed the change of folder; this shows that a page loaded
    // afterwards sees the cookies of that folder too.
    EXPECT_EQ(ReadPage("document.cookie"), "sid=alice-session");

    // Any name is a folder of its own below the cache folder, never another's.
    browser_.SetCookieFolder("../alice");
    // The name must not act as a path: with dots and slash percent-encoded it becomes one folder,
    // %2E%2E%2Falice, and so does not find the cookie kept for alice.
    EXPECT_EQ(visit(), "cookie sid=(none) 1/1");
    EXPECT_TRUE(std::filesystem::is_directory(TestCacheDir() + "/%2E%2E%2Falice"));
}

// A browser's cookie folder is its own: another browser's page goes on as it
// was, neither reloaded (a posted form would be sent again) nor moved.
TEST_F(EngineBrowserTest, ChangingOneBrowsersCookieFolderLeavesTheOthersAlone) {
    LocalHttpServer::Reply login;
    login.body = kMarkerPage;
    login.headers = {"Set-Cookie: sid=shared; Path=/"};
    server_.Route("/login", login);
    // A second browser lives beside the fixture's one under the same parent, with its own end
    // callback, so that a reload of its page would show as another end-b.
    BrowserClient::CEFWebBrowser downloader;
    downloader.CreateWithCookieFolder(Parent(), {0, 0, 400, 300}, nullptr, &OnEndB, nullptr,
                                      server_.Url("/login").c_str(), "downloads");
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-b") > 0; }));
    Open(server_.Url("/one"));
    LoadAndWait(server_.Url("/two"));
    const int hits = server_.Hits("/login");

    browser_.SetCookieFolder("store-user");
    LoadAndWait(server_.Url("/one"));
    EXPECT_EQ(ReadPage("document.cookie"), "");
    Settle(std::chrono::milliseconds(300));
    // Three signs together show the other browser undisturbed: no new request, the same address
    // and no second end of load.
    EXPECT_EQ(server_.Hits("/login"), hits);
    EXPECT_EQ(downloader.GetURL(), server_.Url("/login"));
    EXPECT_EQ(Calls().CountPrefix("end-b"), 1);

    // The handler is held past Close so the test can wait until the engine has released the second
    // browser, before the local object goes out of scope.
    CefRefPtr<ClientHandler> handler = downloader.GetHandler();
    downloader.Close();
    EXPECT_TRUE(WaitUntil([&] { return !handler->GetBrowser(); }));
}

TEST_F(EngineBrowserTest, APopupGetsItsOwnWindowThatClosesWhileTheHandlerKeepsItsBrowser) {
    // The popup reports itself by a command and closes 100 milliseconds later, so the test needs
    // no hold on its window.
    server_.Page("/popup", "<html><body>popup<script>" + CommandFrame("'client://probe/popup-up'") +
                               "setTimeout(() => window.close(), 100);</script></body></html>");
    Open(server_.Url("/one"));
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    const CefWindowHandle main_window = handler->GetBrowserWindow();
    // Counts the visible top-level windows other than the test's parent; each comparison adds 0 or
    // 1.
    const auto windows = [this] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            count += widget != &parent_ && widget->isVisible();
        }
        return count;
    };
    EXPECT_EQ(windows(), 0);

    // The popup is opened from a click because engines commonly block window.open without a user's
    // gesture. The handler removes itself first, so repeated clicks open just one popup.
    browser_.ExecuteJavaScript(("document.onclick = () => { document.onclick = null; "
                                "window.open('" +
                                server_.Url("/popup") + "'); };")
                                   .c_str());
    ASSERT_TRUE(ClickUntil("probe client://probe/popup-up"));
    // The popup's load is told like the main one's.
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return windows() == 0; }));  // it closed itself
    // The handler hears of the popup's loads as well, so the popup's window and browser must not
    // have taken the place of the main ones, nor cleared them on closing.
    EXPECT_EQ(handler->GetBrowserWindow(), main_window);
    ASSERT_TRUE(handler->GetBrowser());
    EXPECT_EQ(handler->GetBrowser()->GetWindowHandle(), main_window);
    EXPECT_EQ(browser_.GetURL(), server_.Url("/one"));
}

TEST_F(EngineBrowserTest, ARightClickOpensNoMenu) {
    server_.Page("/menu", kMenuPage);
    Open(server_.Url("/menu"));
    // The probe shows that the page did get the request for a menu; otherwise the check below
    // would pass merely because no click had arrived.
    ASSERT_TRUE(RightClickUntil("probe client://probe/menu-asked"));
    Settle(std::chrono::milliseconds(300));
    // Qt reports an open menu as the active popup widget, so null means that none is shown.
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// A plain test without the fixture: no Create is ever called, so each method has to cope without a
// browser, including Resize with a null parent and Close with nothing to close.
TEST(CEFWebBrowserTest, WithoutABrowserHistoryAnswersTrueAndTheRestDoesNothing) {
    BrowserClient::CEFWebBrowser browser;
    EXPECT_TRUE(browser.CanGoBack());
    EXPECT_TRUE(browser.CanGoForward());
    EXPECT_EQ(browser.GetURL(), "");
    browser.ExecuteJavaScript("nothing()");
    browser.LoadURL("http://127.0.0.1:1/");
    browser.GoBack();
    browser.Reload(false);
    browser.SetZoomLevel(2);
    browser.Resize(nullptr);
    browser.Close();
    EXPECT_FALSE(browser.IsCreated());
    EXPECT_FALSE(browser.GetHandler());
}

// Differences of spelling do not count: the case of scheme and host, a default port, dot segments,
// needless escapes and the case of hex digits in an escape. The case of the path, another port,
// the query and the scheme itself do count.
TEST(SameUrlTest, UrlsCompareInTheirNormalForm) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://store.test/reg", "http://store.test/reg", true},
        {"HTTP://Store.Test/reg", "http://store.test/reg", true},
        {"http://store.test:80/reg", "http://store.test/reg", true},
        {"https://store.test:443", "https://store.test/", true},
        {"http://store.test/a/../reg", "http://store.test/reg", true},
        {"http://store.test/%7Euser", "http://store.test/~user", true},
        {"http://store.test/a b", "http://store.test/a%20b", true},
        {"http://store.test/reg?x=%2f", "http://store.test/reg?x=%2F", true},
        {"http://store.test/Reg", "http://store.test/reg", false},
        {"http://store.test:8080/reg", "http://store.test/reg", false},
        {"http://store.test/reg?x=1", "http://store.test/reg", false},
        {"https://store.test/reg", "http://store.test/reg", false},
        {"", "", true},
        {"", "http://store.test/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameURL(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace browser_test
