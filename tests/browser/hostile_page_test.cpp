// Pages that try to harm the program: popups that would crash it, commands
// smuggled in through redirects, images dragged out of the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <string>

#include "browser_fixture.h"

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
    Open(server_.Url("/one"));
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"trusted page opens its own page", "window.open('" + server_.Url("/one") + "');"},
        {"trusted page opens and writes its own page",
         "var w = window.open('" + server_.Url("/one") + "'); w.document.write('x');"},
        {"trusted page writes its own page once loaded",
         "var w = window.open('" + server_.Url("/one") +
             "'); w.onload = () => w.document.write('x');"},
        {"trusted page writes", write},
        {"trusted page opens none", bare},
        {"frame writes", "location.href = '" + server_.Url("/host-write") + "';"},
        {"frame opens none", "location.href = '" + server_.Url("/host-bare") + "';"},
        {"foreign page writes", "location.href = '" + foreign.Url("/top-write") + "';"},
    };
    for (const auto& c : cases) {
        LoadAndWait(server_.Url("/one"));
        browser_.ExecuteJavaScript(c.script.c_str());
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

// A command counts only when no foreign server stood in its way: a trusted
// page's link to a foreign address that redirects to client:// runs nothing;
// a redirect by the trusted server itself still does, for a link and an image.
TEST_F(EngineBrowserTest, NavigationsAForeignServerRedirectsToACommandRunNothing) {
    LocalHttpServer foreign;
    const auto redirect = [](const std::string& to) {
        LocalHttpServer::Reply reply;
        reply.status = 302;
        reply.headers = {"Location: " + to};
        return reply;
    };
    foreign.Route("/nav", redirect("client://download-game/foreign"));
    server_.Route("/own-nav", redirect("client://download-game/own-nav"));
    server_.Route("/own-img", redirect("client://download-game/own-img"));
    server_.Page("/page", "<html><body><p id=m>marker</p><a id=foreign href='" +
                              foreign.Url("/nav") + "'>x</a><a id=own href='/own-nav'>y</a>" +
                              "</body></html>");
    Open(server_.Url("/page"));
    browser_.ExecuteJavaScript("document.getElementById('foreign').click();");
    ASSERT_TRUE(WaitUntil([&] { return foreign.Hits("/nav") > 0; }));
    ASSERT_TRUE(WaitUntil([&] { return !EngineBrowser()->IsLoading(); }));
    browser_.ExecuteJavaScript("document.getElementById('own').click();");
    ASSERT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/own-nav"); }));
    browser_.ExecuteJavaScript(("new Image().src = '" + server_.Url("/own-img") + "';").c_str());
    ASSERT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/own-img"); }));
    Drain();
    EXPECT_EQ(Calls().CountPrefix("download-game"), 2) << testing::PrintToString(Calls().Entries());
    EXPECT_EQ(ReadPage("document.getElementById('m').textContent"), "marker");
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
