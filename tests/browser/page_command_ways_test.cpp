// The ways a page sends a command: every ordinary way the installation's own pages use runs,
// whenever the page uses it, at the top or in a frame of theirs; no foreign or opaque document,
// and no server's or worker's hop, reaches one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

#include "browser_fixture.h"

namespace browser_test {
namespace {

LocalHttpServer::Reply Refreshing(const std::string& to) {
    LocalHttpServer::Reply reply;
    reply.body = kMarkerPage;
    reply.headers = {"Refresh: 0; url=" + to};
    return reply;
}

// An installation page whose script sends the command; a frame of the page loads beside it,
// as an advertisement would.
std::string OwnPage(const std::string& head, const std::string& script) {
    return "<html><head>" + head +
           "</head><body><p id=m>marker</p><iframe src='/one'></iframe><script>" + script +
           "</script></body></html>";
}

TEST_F(EngineBrowserTest, EveryOrdinaryWayOfTheInstallationsPagesRunsAtTheTopAndInAFrame) {
    struct Way {
        const char* what;
        // The page, given the command it sends (a quoted address).
        std::string (*page)(const std::string& command);
        bool refresh_header = false;  // the command comes in the page's Refresh header
    };
    const Way ways[] = {
        {"inline script", [](const std::string& c) { return OwnPage("", "location.href = " + c); }},
        {"location.replace",
         [](const std::string& c) { return OwnPage("", "location.replace(" + c + ")"); }},
        {"DOMContentLoaded",
         [](const std::string& c) {
             return OwnPage(
                 "", "addEventListener('DOMContentLoaded', () => location.href = " + c + ")");
         }},
        {"load event",
         [](const std::string& c) { return OwnPage("", "onload = () => location.href = " + c); }},
        {"after the load",
         [](const std::string& c) {
             return OwnPage("", "onload = () => setTimeout(() => location.href = " + c + ", 300)");
         }},
        {"meta refresh",
         [](const std::string& c) {
             return OwnPage(
                 "<meta http-equiv=refresh content=\"0;url=" + c.substr(1, c.size() - 2) + "\">",
                 "");
         }},
        {"form",
         [](const std::string& c) {
             return OwnPage("",
                            "var f = document.createElement('form'); f.method = 'post'; "
                            "f.action = " +
                                c + "; document.body.appendChild(f); f.submit();");
         }},
        {"link",
         [](const std::string& c) {
             return OwnPage(
                 "", "Object.assign(document.createElement('a'), {href: " + c + "}).click();");
         }},
        {"Refresh header", nullptr, true},
    };
    Open(server_.Url("/one"));
    int n = 0;
    for (const Way& way : ways) {
        for (const bool framed : {false, true}) {
            const std::string id = std::to_string(++n);
            const std::string command = "client://download-game/way-" + id;
            const std::string path = "/way-" + id;
            if (way.refresh_header) {
                server_.Route(path, Refreshing(command));
            } else {
                server_.Page(path, way.page("'" + command + "'"));
            }
            std::string url = server_.Url(path);
            if (framed) {
                server_.Page("/holds-" + id, "<html><body><p id=m>marker</p><iframe src='" + path +
                                                 "'></iframe></body></html>");
                url = server_.Url("/holds-" + id);
            }
            LoadAndWait(url);
            EXPECT_TRUE(WaitUntil([&] { return Calls().CountPrefix("download-game " + command); }))
                << way.what << (framed ? " in a frame" : " at the top") << ": "
                << testing::PrintToString(Calls().Entries());
        }
    }

    // One hidden frame carries command after command, at the top and in a frame.
    const std::string reused =
        "<html><body><p id=m>marker</p><script>var g = document.createElement('iframe');"
        "g.hidden = true; g.src = 'client://download-game/again-1'; document.body.appendChild(g);"
        "setTimeout(() => { g.src = 'client://download-game/again-2'; }, 500);"
        "setTimeout(() => { g.src = 'client://download-game/again-3'; }, 1000);"
        "</script></body></html>";
    server_.Page("/reused", reused);
    server_.Page("/holds-reused",
                 "<html><body><p id=m>marker</p><iframe src='/reused'></iframe></body></html>");
    for (const char* path : {"/reused", "/holds-reused"}) {
        Calls().Clear();
        LoadAndWait(server_.Url(path));
        EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") == 3; }))
            << path << ": " << testing::PrintToString(Calls().Entries());
    }

    // A list page sends a command for each of its three hundred games at once: none is lost.
    Calls().Clear();
    LoadAndWait(server_.Url("/one"));
    browser_.ExecuteJavaScript(
        "for (let i = 0; i < 300; ++i) document.body.appendChild(Object.assign("
        "document.createElement('iframe'), {hidden: true, src: 'client://download-game/list-' + "
        "i}));");
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") == 300; },
                          std::chrono::seconds(60)))
        << Calls().CountPrefix("download-game");
    for (int i : {0, 149, 299}) {
        EXPECT_TRUE(
            Calls().Contains("download-game client://download-game/list-" + std::to_string(i)));
    }
}

TEST_F(EngineBrowserTest, NoForeignOrOpaqueDocumentAndNoHopReachesACommand) {
    LocalHttpServer foreign;
    // A page of the installation that sends a command as soon as it has loaded.
    server_.Page("/cmd-page", "<html><body style='height:100%'><script>onload = () => { " +
                                  CommandFrame("'client://download-game/framed'") +
                                  " };</script></body></html>");
    const std::string store_inside = "<iframe src=\"" + server_.Url("/cmd-page") + "\"></iframe>";
    const std::string data_frame =
        "<iframe src=\"data:text/html," + store_inside + "\" style='opacity:0.01'></iframe>";
    foreign.Page("/ad-data", "<html><body>" + data_frame + "</body></html>");
    foreign.Page("/ad-data-data",
                 "<html><body><iframe src=\"data:text/html,<iframe src='data:text/html,"
                 "<iframe src=&quot;" +
                     server_.Url("/cmd-page") +
                     "&quot;></iframe>'></iframe>\"></iframe></body></html>");
    foreign.Route("/to-cmd", Redirect(302, "client://download-game/foreign-302"));
    foreign.Route("/refresh", Refreshing("client://download-game/foreign-refresh"));
    server_.Route("/own-302", Redirect(302, "client://download-game/own-302"));
    server_.Route("/own-307", Redirect(307, "client://download-game/own-307"));
    const auto holds = [&](const std::string& path, const std::string& inner) {
        server_.Page(path, "<html><body><p id=m>marker</p>" + inner + "</body></html>");
        return server_.Url(path);
    };
    const auto framing = [&](const std::string& path, const std::string& src) {
        return holds(path, "<iframe src=\"" + src + "\"></iframe>");
    };
    server_.Page("/p6", OwnPage("", "location.href = '/own-302';"));
    server_.Page("/p7", OwnPage("", "frames[0].location = '/own-307';"));
    const struct {
        const char* what;
        std::string url;
    } refused[] = {
        {"store page in a data: frame of a foreign frame", framing("/h1", foreign.Url("/ad-data"))},
        {"store page two data: frames deep in a foreign frame",
         framing("/h2", foreign.Url("/ad-data-data"))},
        {"store page in a sandboxed frame of its own page",
         holds("/h3", "<iframe sandbox='allow-scripts' srcdoc=\"" + store_inside + "\"></iframe>")},
        {"sandboxed frame's own command",
         holds("/h4",
               "<iframe sandbox='allow-scripts' srcdoc=\"<script>location.href = "
               "'client://download-game/sandboxed';</script>\"></iframe>")},
        {"data: frame's own command", framing("/h5",
                                              "data:text/html,<script>location.href = "
                                              "'client://download-game/data';</script>")},
        {"own server's 302 while the page loads", server_.Url("/p6")},
        {"own server's 307 in a frame while the page loads", server_.Url("/p7")},
        {"foreign server's 302 in a frame", framing("/h8", foreign.Url("/to-cmd"))},
        {"foreign page's Refresh header in a frame", framing("/h9", foreign.Url("/refresh"))},
    };

    Open(server_.Url("/one"));
    int attempt = 0;
    for (const auto& c : refused) {
        LoadAndWait(c.url);
        Settle(std::chrono::milliseconds(800));
        LoadAndWait(server_.Url("/one") + "?after=" + std::to_string(++attempt));
        Drain();
        EXPECT_EQ(Calls().CountPrefix("download-game"), 0)
            << c.what << ": " << testing::PrintToString(Calls().Entries());
        Calls().Clear();
    }

    // A foreign page is shown while the program loads a store page slowly: its frames keep
    // trying to reach the store's page; trust follows the page shown, not the one coming.
    foreign.Page("/keeps-trying",
                 "<html><body><script>setInterval(() => document.body.insertAdjacentHTML("
                 "'beforeend', '" +
                     data_frame + "'), 100);</script></body></html>");
    LocalHttpServer::Reply slow;
    slow.body = kMarkerPage;
    slow.delay = std::chrono::milliseconds(3000);
    server_.Route("/slow", slow);
    LoadAndWait(foreign.Url("/keeps-trying"));
    Settle(std::chrono::milliseconds(500));
    LoadAndWait(server_.Url("/slow"));
    Drain();
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0) << testing::PrintToString(Calls().Entries());

    // Dialogs are titled by the frame that asks, port and all, and a frame's dialogs do not
    // silence the page's own.
    foreign.Page("/asks",
                 "<html><body><script>for (let i = 0; i < 5; ++i) alert('ad ' + i);</script>"
                 "<iframe src=\"data:text/html,<script>alert('opaque')</script>\"></iframe>"
                 "</body></html>");
    server_.Page("/own-asks", "<html><body><p id=m>marker</p><iframe id=f src='" +
                                  foreign.Url("/asks") + "'></iframe></body></html>");
    {
        DialogAnswerer recorder;
        LoadAndWait(server_.Url("/own-asks"));
        ASSERT_TRUE(WaitUntil([&] { return recorder.titles().size() >= 4; }));
        Settle(std::chrono::milliseconds(500));
        EXPECT_EQ(ReadPage("confirm('own question') ? 'ok' : 'cancelled'"), "ok");
        const std::string foreign_title = "网页消息 - 127.0.0.1:" + std::to_string(foreign.port());
        const std::string own_title = "网页消息 - 127.0.0.1:" + std::to_string(server_.port());
        const std::vector<std::string> titles = recorder.titles();
        EXPECT_EQ(std::count(titles.begin(), titles.end(), foreign_title), 3)
            << testing::PrintToString(titles);
        EXPECT_EQ(std::count(titles.begin(), titles.end(), std::string("网页消息")), 1)
            << testing::PrintToString(titles);
        EXPECT_EQ(titles.back(), own_title) << testing::PrintToString(titles);
    }
}

// A foreign frame that floods command frames is ended however it writes their addresses: with
// a tab or a newline inside the scheme, relative to a base address of the scheme, or inside a
// blank frame of its own.
TEST_F(EngineBrowserTest, AFloodingForeignFrameIsEndedHoweverItWritesItsCommands) {
    LocalHttpServer foreign;
    const auto flood = [](const std::string& into, const std::string& address) {
        return "for (let i = 0; i < 200; ++i) " + into +
               ".body.appendChild(Object.assign(document.createElement('iframe'), "
               "{hidden: true, src: " +
               address + " + i}));";
    };
    struct Vector {
        const char* what;
        std::string head;
        std::string script;
    };
    const Vector vectors[] = {
        {"tab in the scheme", "", flood("document", "'cli\\tent://download-game/t'")},
        {"newline in the scheme", "", flood("document", "'client\\n://download-game/n'")},
        {"base address", "<base href='client://download-game/'>", flood("document", "'b'")},
        {"blank child", "",
         "var c = document.body.appendChild(document.createElement('iframe'));" +
             flood("c.contentDocument", "'client://download-game/c'")},
    };
    Open(server_.Url("/one"));
    int n = 0;
    for (const Vector& v : vectors) {
        const std::string path = "/flood-" + std::to_string(++n);
        foreign.Page(path, "<html><head>" + v.head + "</head><body><script>" + v.script +
                               "</script></body></html>");
        server_.Page("/beside" + path, "<html><body><p id=m>marker</p><iframe src='" +
                                           foreign.Url(path) + "'></iframe></body></html>");
        // The frame has made its flood once the page has loaded; the blank page that ends it
        // holds no frames.
        LoadAndWait(server_.Url("/beside" + path));
        EXPECT_TRUE(WaitUntil([&] { return ReadPage("frames[0].length") == "0"; },
                              std::chrono::seconds(20)))
            << v.what;
    }
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0);
}

}  // namespace
}  // namespace browser_test
