// Pages that try to harm the program: popups that would crash it, commands
// smuggled in through redirects and fetches, images dragged out of the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <fstream>
#include <string>

#include "browser_fixture.h"
#include "platform/cef/browser_host.h"
#include "platform/cef/engine_context.h"

namespace browser_test {
namespace {

// A page opening a window it then writes into (an ad would do) must not take
// the program down, whether it is trusted, foreign or a frame of a trusted page.
TEST_F(EngineBrowserTest, PopupsOpenedAndWrittenToCannotCrashTheProgram) {
    LocalHttpServer foreign;
    const std::string write = "var w = window.open('about:blank'); w.document.write('x');";
    const std::string bare = "window.open();";
    foreign.Page("/frame-write", "<html><body><script>" + write + "</script></body></html>");
    foreign.Page("/frame-bare", "<html><body><script>" + bare + "</script></body></html>");
    foreign.Page("/top-write", "<html><body><script>" + write + "</script></body></html>");
    server_.Page("/host-write", "<html><body><iframe src='" + foreign.Url("/frame-write") +
                                    "'></iframe></body></html>");
    server_.Page("/host-bare", "<html><body><iframe src='" + foreign.Url("/frame-bare") +
                                   "'></iframe></body></html>");
    Open(server_.Url("/two"));
    // The trusted page's popups open from a click (a page opens none on its own).
    const struct {
        const char* what;
        std::string script;
        bool click;
    } cases[] = {
        {"trusted page opens its own page", "window.open('" + server_.Url("/one") + "');", true},
        {"trusted page opens and writes its own page",
         "var w = window.open('" + server_.Url("/one") + "'); w.document.write('x');", true},
        {"trusted page writes its own page once loaded",
         "var w = window.open('" + server_.Url("/one") +
             "'); w.onload = () => w.document.write('x');",
         true},
        {"trusted page writes", write, true},
        {"trusted page opens none", bare, true},
        {"frame writes", "location.href = '" + server_.Url("/host-write") + "';", false},
        {"frame opens none", "location.href = '" + server_.Url("/host-bare") + "';", false},
        {"foreign page writes", "location.href = '" + foreign.Url("/top-write") + "';", false},
    };
    int clicks = 0;
    for (const auto& c : cases) {
        LoadAndWait(server_.Url("/one"));
        if (c.click) {
            const std::string probe = "client://probe/clicked-" + std::to_string(++clicks);
            browser_.ExecuteJavaScript(("document.onclick = () => { document.onclick = null; " +
                                        CommandFrame("'" + probe + "'") + c.script + " };")
                                           .c_str());
            ASSERT_TRUE(ClickUntil("probe " + probe)) << c.what;
        } else {
            browser_.ExecuteJavaScript(c.script.c_str());
        }
        Settle(std::chrono::milliseconds(400));
        // A window manager may resize any window, a popup's too.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget != &parent_ && widget->isVisible()) widget->resize(500, 400);
        }
        LoadAndWait(server_.Url("/two"));
        EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "second") << c.what;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != &parent_) delete widget;
    }
}

// A page opens windows only for a click, one a click and a few at most; the ones that never
// got a window of their own (a loop of about:blank) go when their opener's page goes, or when
// the opener closes, instead of living until the program ends.
TEST_F(EngineBrowserTest, PopupsOnlyFromClicksAFewAtMostAndTheWindowlessEndWithTheirOpener) {
    // Each click the test announces (round) tries fifty popups, then reports.
    const std::string opener =
        "<html><body style='height:100%'><p id=m>marker</p><script>"
        "var opened = 0, round = '';"
        "function burst(n) { for (let i = 0; i < n; ++i)"
        "  if (window.open('about:blank')) ++opened; }"
        "document.addEventListener('click', () => { if (!round) return;"
        "  const r = round; round = ''; burst(50); " +
        CommandFrame("'client://probe/clicked-' + r") + " });</script></body></html>";
    server_.Page("/opener", opener);
    server_.Page("/opener-again", opener);
    const auto click = [this](int round) {
        browser_.ExecuteJavaScript(("round = '" + std::to_string(round) + "';").c_str());
        return ClickUntil("probe client://probe/clicked-" + std::to_string(round));
    };
    Open(server_.Url("/opener"));
    const auto browsers = [] { return cef_engine::EngineContext::Get().Browsers().size(); };
    const std::size_t alone = browsers();

    // Without a click: not one of a thousand.
    EXPECT_EQ(ReadPage("(burst(1000), opened)"), "0");
    EXPECT_EQ(browsers(), alone);

    // A click opens some; clicks beyond the cap open none.
    ASSERT_TRUE(click(1));
    EXPECT_TRUE(WaitUntil([&] { return browsers() > alone; }));
    for (int round = 2; round <= 6; ++round) ASSERT_TRUE(click(round));
    Drain();
    EXPECT_EQ(browsers(), alone + 4);

    // The opener's page goes: its windowless popups go with it.
    LoadAndWait(server_.Url("/opener-again"));
    EXPECT_TRUE(WaitUntil([&] { return browsers() == alone; })) << browsers();

    // The opener closes: the same.
    ASSERT_TRUE(click(7));
    ASSERT_TRUE(WaitUntil([&] { return browsers() > alone; }));
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    browser_.Close();
    EXPECT_TRUE(WaitUntil([&] { return !handler->GetBrowser(); }));
    EXPECT_TRUE(WaitUntil([&] { return browsers() == alone - 1; })) << browsers();
}

// A command runs only from a navigation of a trusted page or of one of its frames: never from
// a server's redirect (foreign or the page's own, of the page or a frame, 302 or 307, at the
// end of a chain), and never from a fetch of data (image, script, style, background, media,
// fetch, XHR), whoever's server answered it.
TEST_F(EngineBrowserTest, OnlyThePagesOwnNavigationsRunCommands) {
    LocalHttpServer foreign;
    foreign.Route("/to-cmd", Redirect(302, "client://download-game/foreign"));
    foreign.Route("/to-cmd-307", Redirect(307, "client://download-game/foreign-307"));
    foreign.Route("/chain", Redirect(302, foreign.Url("/to-cmd")));
    server_.Route("/own-to-cmd", Redirect(302, "client://download-game/own"));
    const auto frame = [](const std::string& src) { return CommandFrame("'" + src + "'"); };
    const auto element = [](const std::string& tag, const std::string& fields) {
        return "document.body.appendChild(Object.assign(document.createElement('" + tag + "'), {" +
               fields + "}));";
    };
    struct Case {
        const char* what;
        std::string script;
        LocalHttpServer* server;  // the server the attempt passes, or none
        const char* path;
    };
    const Case refused[] = {
        {"page sent by a foreign redirect", "location.href = '" + foreign.Url("/to-cmd") + "';",
         &foreign, "/to-cmd"},
        {"page sent by its own server's redirect",
         "location.href = '" + server_.Url("/own-to-cmd") + "';", &server_, "/own-to-cmd"},
        {"frame sent by a foreign 302", frame(foreign.Url("/to-cmd")), &foreign, "/to-cmd"},
        {"frame sent by a foreign 307", frame(foreign.Url("/to-cmd-307")), &foreign, "/to-cmd-307"},
        {"frame at the end of a redirect chain", frame(foreign.Url("/chain")), &foreign, "/chain"},
        {"frame sent by the own server", frame(server_.Url("/own-to-cmd")), &server_,
         "/own-to-cmd"},
        {"image", "new Image().src = 'client://download-game/img';", nullptr, nullptr},
        {"image redirected", "new Image().src = '" + foreign.Url("/to-cmd") + "';", &foreign,
         "/to-cmd"},
        {"script", element("script", "src: 'client://download-game/script'"), nullptr, nullptr},
        {"stylesheet", element("link", "rel: 'stylesheet', href: 'client://download-game/style'"),
         nullptr, nullptr},
        {"background",
         "document.body.style.backgroundImage = \"url('client://download-game/bg')\";", nullptr,
         nullptr},
        {"media", element("video", "preload: 'auto', src: 'client://download-game/media'"), nullptr,
         nullptr},
        {"no-cors fetch",
         "fetch('client://download-game/fetch', {mode: 'no-cors'}).catch(() => 0);", nullptr,
         nullptr},
        {"fetch redirected",
         "fetch('" + foreign.Url("/to-cmd") + "', {mode: 'no-cors'}).catch(() => 0);", &foreign,
         "/to-cmd"},
        {"XHR",
         "var x = new XMLHttpRequest(); x.open('GET', 'client://download-game/xhr'); x.send();",
         nullptr, nullptr},
    };
    // Each attempt starts from a page of its own address: a load of the address the page
    // already shows could still be under way when the attempt starts.
    int attempt = 0;
    const auto fresh_page = [&] {
        LoadAndWait(server_.Url("/one") + "?attempt=" + std::to_string(++attempt));
    };
    Open(server_.Url("/two"));
    for (const Case& c : refused) {
        fresh_page();
        const int hits = c.server ? c.server->Hits(c.path) : 0;
        browser_.ExecuteJavaScript(c.script.c_str());
        if (c.server) {
            EXPECT_TRUE(WaitUntil([&] { return c.server->Hits(c.path) > hits; })) << c.what;
            EXPECT_TRUE(WaitUntil([&] { return !EngineBrowser()->IsLoading(); })) << c.what;
        }
        Drain();
        EXPECT_EQ(Calls().CountPrefix("download-game"), 0)
            << c.what << ": " << testing::PrintToString(Calls().Entries());
        EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "marker") << c.what;
        Calls().Clear();
    }

    // The page itself, a frame of it and a link of it do run their command.
    const struct {
        const char* what;
        std::string script;
        const char* call;
    } heard[] = {
        {"page", "location.href = 'client://download-game/page';",
         "download-game client://download-game/page"},
        {"frame", frame("client://download-game/frame"),
         "download-game client://download-game/frame"},
        {"link",
         "Object.assign(document.createElement('a'), {href: 'client://download-game/link'})"
         ".click();",
         "download-game client://download-game/link"},
    };
    for (const auto& c : heard) {
        fresh_page();
        browser_.ExecuteJavaScript(c.script.c_str());
        EXPECT_TRUE(WaitUntil([&] { return Calls().Contains(c.call); })) << c.what;
    }
}

// The same rule holds while the trusted page is still loading, when the page's script, a frame's
// own script, a refresh or the load event starts the navigation that a server then sends on; it
// holds for a hop that a service worker answers;
// and a page of the installation has no rights inside a page that is not: held in a foreign
// page, or in a foreign frame of a trusted page, its commands run nothing. A new frame that a
// page makes while it loads, and a trusted frame of a trusted page, still run theirs.
TEST_F(EngineBrowserTest, TheRuleHoldsWhileThePageLoadsThroughWorkersAndInsideForeignPages) {
    LocalHttpServer foreign;
    foreign.Route("/to-cmd", Redirect(302, "client://download-game/foreign"));
    foreign.Route("/to-cmd-307", Redirect(307, "client://download-game/foreign-307"));
    server_.Route("/own-to-cmd", Redirect(302, "client://download-game/own"));
    server_.Page("/frame-script", "<html><body><script>location.href = '" + foreign.Url("/to-cmd") +
                                      "';</script></body></html>");
    server_.Page("/frame-meta", "<html><head><meta http-equiv=refresh content='0;url=" +
                                    foreign.Url("/to-cmd") + "'></head><body></body></html>");
    // A page of the installation that sends a command from a frame of its own as it loads.
    server_.Page("/cmd-page",
                 "<html><body><iframe hidden src='client://download-game/framed'>"
                 "</iframe></body></html>");
    foreign.Page("/holds-ours", "<html><body><iframe src='" + server_.Url("/cmd-page") +
                                    "'></iframe></body></html>");
    server_.Page("/holds-foreign", std::string("<html><body><p id=m>marker</p><iframe src='") +
                                       foreign.Url("/holds-ours") + "'></iframe></body></html>");
    server_.Page("/holds-own",
                 "<html><body><p id=m>marker</p><iframe src='/cmd-page'></iframe>"
                 "</body></html>");
    // A worker that answers every navigation of its scope with a hop into a command.
    LocalHttpServer::Reply worker;
    worker.content_type = "text/javascript";
    worker.body =
        "self.addEventListener('install', () => self.skipWaiting());"
        "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
        "self.addEventListener('fetch', e => { if (e.request.mode === 'navigate')"
        "  e.respondWith(Response.redirect('client://download-game/worker', 302)); });";
    server_.Route("/sw/worker.js", worker);

    Open(server_.Url("/one"));
    browser_.ExecuteJavaScript(
        ("navigator.serviceWorker.register('/sw/worker.js', {scope: '/sw/'}).then(r => "
         "new Promise(done => { const w = r.installing || r.waiting || r.active;"
         "  if (w.state === 'activated') return done();"
         "  w.addEventListener('statechange', () => w.state === 'activated' && done()); }))"
         ".then(() => { " +
         CommandFrame("'client://probe/worker-ready'") + " }, e => { " +
         CommandFrame("'client://probe/worker-failed-' + encodeURIComponent(e)") + " });")
            .c_str());
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("probe client://probe/worker-") > 0; }));
    ASSERT_TRUE(Calls().Contains("probe client://probe/worker-ready"))
        << testing::PrintToString(Calls().Entries());

    // A trusted page with a frame, whose script runs while it loads.
    int attempt = 0;
    const auto loading = [&](const std::string& script) {
        const std::string path = "/loading-" + std::to_string(++attempt);
        server_.Page(path,
                     "<html><body><p id=m>marker</p><iframe id=f src='/one'></iframe>"
                     "<script>" +
                         script + "</script></body></html>");
        return server_.Url(path);
    };
    struct Case {
        const char* what;
        std::string url;          // the page loaded
        LocalHttpServer* server;  // the server the attempt passes, or none
        const char* path;
        bool foreign_top;  // the page loaded is not the installation's
    };
    const std::string to_cmd = foreign.Url("/to-cmd");
    const Case refused[] = {
        {"frame sent by a foreign 302", loading("f.src = '" + to_cmd + "';"), &foreign, "/to-cmd",
         false},
        {"frame sent by a foreign 307", loading("f.src = '" + foreign.Url("/to-cmd-307") + "';"),
         &foreign, "/to-cmd-307", false},
        {"frame's location set", loading("frames[0].location = '" + to_cmd + "';"), &foreign,
         "/to-cmd", false},
        {"new frame sent by a foreign 302", loading(CommandFrame("'" + to_cmd + "'")), &foreign,
         "/to-cmd", false},
        {"trusted frame's own script", loading("f.src = '/frame-script';"), &foreign, "/to-cmd",
         false},
        {"trusted frame's meta refresh", loading("f.src = '/frame-meta';"), &foreign, "/to-cmd",
         false},
        {"load event", loading("onload = () => { f.src = '" + to_cmd + "'; };"), &foreign,
         "/to-cmd", false},
        {"page sent by its own server", loading("location.href = '/own-to-cmd';"), &server_,
         "/own-to-cmd", false},
        {"frame sent by its own server", loading("f.src = '/own-to-cmd';"), &server_, "/own-to-cmd",
         false},
        {"frame sent by a worker", loading("f.src = '/sw/a';"), nullptr, nullptr, false},
        {"new frame sent by a worker", loading(CommandFrame("'/sw/b'")), nullptr, nullptr, false},
        {"trusted page in a foreign page", foreign.Url("/holds-ours"), nullptr, nullptr, true},
        {"trusted page in a foreign frame of a trusted page", server_.Url("/holds-foreign"),
         &foreign, "/holds-ours", false},
    };
    for (const Case& c : refused) {
        const int hits = c.server ? c.server->Hits(c.path) : 0;
        LoadAndWait(c.url);
        if (c.server) EXPECT_TRUE(WaitUntil([&] { return c.server->Hits(c.path) > hits; }));
        EXPECT_TRUE(WaitUntil([&] { return !EngineBrowser()->IsLoading(); })) << c.what;
        // Commands are heard from trusted pages only: the probe needs one.
        if (c.foreign_top) LoadAndWait(server_.Url("/one") + "?after=" + std::to_string(attempt));
        Drain();
        EXPECT_EQ(Calls().CountPrefix("download-game"), 0)
            << c.what << ": " << testing::PrintToString(Calls().Entries());
        EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "marker") << c.what;
        Calls().Clear();
    }

    const struct {
        const char* what;
        std::string url;
        const char* call;
    } heard[] = {
        {"new frame while the page loads", loading(CommandFrame("'client://download-game/new'")),
         "download-game client://download-game/new"},
        {"trusted frame of a trusted page", server_.Url("/holds-own"),
         "download-game client://download-game/framed"},
    };
    for (const auto& c : heard) {
        LoadAndWait(c.url);
        EXPECT_TRUE(WaitUntil([&] { return Calls().Contains(c.call); })) << c.what;
    }

    browser_.ExecuteJavaScript(("navigator.serviceWorker.getRegistrations().then(all => "
                                "Promise.all(all.map(r => r.unregister()))).then(() => { " +
                                CommandFrame("'client://probe/worker-gone'") + " });")
                                   .c_str());
    EXPECT_TRUE(WaitUntil([] { return Calls().Contains("probe client://probe/worker-gone"); }));
}

// A local page (the installation's own too) reaches no remote address: no image, fetch,
// request or frame of it goes out, while its commands still run.
TEST_F(EngineBrowserTest, LocalPagesReachNoRemoteAddress) {
    const std::string beacon = server_.Url("/beacon");
    const std::string reach =
        "new Image().src = '" + beacon +
        "?image';"
        "fetch('" +
        beacon +
        "?fetch', {mode: 'no-cors'}).catch(() => 0);"
        "var x = new XMLHttpRequest(); x.open('GET', '" +
        beacon +
        "?xhr'); x.send();"
        "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '" +
        beacon + "?frame'}));";
    engine_test::TempDir install;
    std::ofstream(install.path() + "/comingsoon.htm")
        << "<html><body><script>" << reach << CommandFrame("'client://download-game/local'")
        << "</script></body></html>";
    SetTrustedLocalPage("file://" + install.path() + "/comingsoon.htm");
    Open(server_.Url("/one"));
    LoadAndWait("file://" + install.path() + "/comingsoon.htm");
    EXPECT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/local"); }));
    // The requests went before the command; the server has seen the next page's by now.
    LoadAndWait(server_.Url("/one"));
    Drain();
    EXPECT_EQ(server_.Hits("/beacon"), 0);
    SetTrustedLocalPage("");
}

// Nothing dropped on the browser opens as a page: a link or a file is refused on entering;
// text (for a field of the page) is not.
TEST_F(EngineBrowserTest, DroppedLinksAndFilesAreRefused) {
    Open(server_.Url("/one"));
    auto* view = reinterpret_cast<QWidget*>(browser_.GetHandler()->GetBrowserWindow());
    ASSERT_TRUE(view);
    const auto enter = [view](QMimeData* data) {
        QDragEnterEvent event(QPoint(50, 50), Qt::CopyAction | Qt::LinkAction, data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(view, &event);
        return event.isAccepted();
    };
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile("/tmp/page.html")});
    EXPECT_FALSE(enter(&file));
    QMimeData link;
    link.setUrls({QUrl(QString::fromStdString(server_.Url("/two")))});
    EXPECT_FALSE(enter(&link));
    QMimeData text;
    text.setText(QStringLiteral("plain words"));
    EXPECT_TRUE(enter(&text));
}

// Images cannot be dragged out of the page (the handler refuses .png, .jpg
// and .gif, case-sensitive); other drags go on.
TEST_F(EngineBrowserTest, ImagesTheHandlerRefusesCannotBeDraggedOut) {
    server_.Page("/drag",
                 "<html><body><img id=png src='/pic.png'><img id=jpg src='/p/photo.jpg?v=2'>"
                 "<a id=link href='/x'><img src='/logo.gif'></a><img id=svg src='/pic.svg'>"
                 "<img id=upper src='/UP.PNG'><span id=text draggable=true>text</span>"
                 "<iframe id=f src='/inner'></iframe></body></html>");
    server_.Page("/inner", "<html><body><img id=png src='/pic.png'></body></html>");
    Open(server_.Url("/drag"));
    const std::string drag =
        "(node => node.dispatchEvent(new DragEvent('dragstart', "
        "{bubbles: true, cancelable: true})) ? 'go' : 'refused')";
    EXPECT_EQ(ReadPage("['png', 'jpg', 'link', 'svg', 'upper', 'text'].map(id => " + drag +
                       "(document.getElementById(id))).join()"),
              "refused,refused,refused,go,go,go");
    EXPECT_EQ(ReadPage(drag + "(document.getElementById('f').contentDocument"
                              ".getElementById('png'))"),
              "refused");
}

}  // namespace
}  // namespace browser_test
