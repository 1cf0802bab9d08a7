// Page commands may block (a command may open a modal window and wait for
// it): nothing else waits for them, and closing the browser from one runs no
// other callback inside it.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "browser_fixture.h"

namespace browser_test {
namespace {

using Clock = std::chrono::steady_clock;

void OnBlock(const char*) {
    Calls().Add("block-start");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Calls().Add("block-end");
}

TEST_F(EngineBrowserTest, ABlockedCommandHoldsUpNoOtherCommandEventVisitOrQuestion) {
    RegisterSchemeCallback("block", &OnBlock);
    browser_.RegisterCookieCallback("sid", &OnSidCookie);
    server_.Page("/menu", kMenuPage);
    Open(server_.Url("/menu"));
    browser_.ExecuteJavaScript(CommandFrame("'client://block/1'").c_str());
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("block-start"); }));
    const auto blocked = Clock::now();

    EXPECT_EQ(ReadPage("'another command'"), "another command");
    const int ends = Calls().CountPrefix("end-a");
    browser_.LoadURL(server_.Url("/menu").c_str());
    EXPECT_TRUE(WaitUntil([&] { return Calls().CountPrefix("end-a") > ends; }));
    browser_.VisitCookies();
    EXPECT_TRUE(WaitUntil([] { return Calls().Contains("cookie sid=(none) 1/1"); }));
    // The engine asks whether to show its menu; the answer (none) comes at once.
    EXPECT_TRUE(RightClickUntil("probe client://probe/menu-asked"));
    Settle(std::chrono::milliseconds(200));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    EXPECT_LT(Clock::now() - blocked, std::chrono::milliseconds(3500));
    EXPECT_FALSE(Calls().Contains("block-end"));
    EXPECT_TRUE(WaitUntil([] { return Calls().Contains("block-end"); }));
}

// Callbacks of the program nested inside one another on one thread.
thread_local int depth = 0;
std::atomic<int> deepest{0};
BrowserClient::CEFWebBrowser* closing = nullptr;

struct Nested {
    Nested() {
        ++depth;
        int seen = deepest.load();
        while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
        }
    }
    ~Nested() { --depth; }
};

void OnCloseNow(const char*) {
    Nested nested;
    Calls().Add("close-now");
    // Time for the commands and events behind this one to queue up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closing->Close();
    Calls().Add("closed");
}
void OnCounted(const char* url) {
    Nested nested;
    Calls().Add(std::string("counted ") + url);
}
void OnEndCounted() {
    Nested nested;
    Calls().Add("end-counted");
}

TEST_F(EngineBrowserTest, CloseFromACommandRunsNoOtherCallbackInsideIt) {
    RegisterSchemeCallback("close-now", &OnCloseNow);
    RegisterSchemeCallback("counted", &OnCounted);
    LocalHttpServer::Reply slow;
    slow.body = kMarkerPage;
    slow.delay = std::chrono::seconds(30);
    server_.Route("/slow", slow);
    closing = &browser_;
    deepest = 0;
    browser_.Create(Parent(), {0, 0, 800, 600}, nullptr, &OnEndCounted, nullptr,
                    server_.Url("/one").c_str(), false);
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("end-counted"); }));
    CefRefPtr<ClientHandler> handler = browser_.GetHandler();
    ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(handler->GetBrowser()); }));
    // A load under way: Close waits for it to end.
    browser_.LoadURL(server_.Url("/slow").c_str());
    ASSERT_TRUE(WaitUntil([&] { return handler->IsLoading() && server_.Hits("/slow") > 0; }));
    Calls().Clear();
    browser_.ExecuteJavaScript((CommandFrame("'client://close-now/1'") +
                                CommandFrame("'client://counted/a'") +
                                CommandFrame("'client://counted/b'"))
                                   .c_str());
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("closed"); }));
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("counted") == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return !handler->GetBrowser(); }));
    EXPECT_EQ(deepest.load(), 1) << testing::PrintToString(Calls().Entries());
    closing = nullptr;
}

// A browser the engine had not reported yet when its owner let go of it is
// closed when it arrives, not left loading where nobody can close it.
TEST_F(EngineBrowserTest, BrowsersLetGoOfBeforeTheyArriveAreClosed) {
    const auto views = [this] {
        int count = 0;
        for (QObject* child : parent_.children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            count += widget && widget->isVisible();
        }
        return count;
    };
    BrowserClient::CEFWebBrowser other;
    other.Create(Parent(), {0, 0, 400, 300}, nullptr, nullptr, nullptr, server_.Url("/one").c_str(),
                 false);
    other.Close();
    browser_.Create(Parent(), {0, 0, 800, 600}, nullptr, &OnEndB, nullptr,
                    server_.Url("/one").c_str(), false);
    browser_.Create(Parent(), {0, 0, 800, 600}, nullptr, &OnEndA, nullptr,
                    server_.Url("/two").c_str(), false);
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("end-a"); }));
    EXPECT_TRUE(WaitUntil([&] { return views() == 1; })) << views();
    Settle(std::chrono::milliseconds(300));
    EXPECT_EQ(views(), 1);
    EXPECT_EQ(browser_.GetURL(), server_.Url("/two"));
}

// The same command twice, a moment apart, is two commands.
TEST_F(EngineBrowserTest, ACommandRepeatedSoonAfterIsHeardAgain) {
    Open(server_.Url("/one"));
    // Two frames sent to the same command, the second a moment after the first.
    browser_.ExecuteJavaScript(("var u = 'client://download-game/same';" + CommandFrame("u") +
                                "setTimeout(() => { " + CommandFrame("u") + " }, 100);")
                                   .c_str());
    EXPECT_TRUE(WaitUntil([] { return Calls().CountPrefix("download-game") == 2; }));
    Drain();
    EXPECT_EQ(Calls().CountPrefix("download-game"), 2);
}

}  // namespace
}  // namespace browser_test
