// Pages that flood the program: commands past what a person could send, and JavaScript
// dialogs one after another. The program drops the excess and stays in a person's hands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "platform/cef/engine_context.h"

namespace browser_test {
namespace {

// The warnings the engine layer writes while it lives.
class WarningLog {
public:
    WarningLog() {
        std::lock_guard lock(mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&Handle);
    }
    ~WarningLog() { qInstallMessageHandler(previous()); }

    int Count(const std::string& part) const {
        std::lock_guard lock(mutex());
        int count = 0;
        for (const std::string& line : lines()) count += line.find(part) != std::string::npos;
        return count;
    }

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg) {
            std::lock_guard lock(mutex());
            lines().push_back(text.toStdString());
        }
        if (previous()) previous()(type, context, text);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler p = nullptr;
        return p;
    }
};

// Runs the GUI thread's events without pause (as a program's event loop does) until the
// condition holds: a page's frames are made through the GUI thread, as fast as it runs.
bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (condition()) loop.quit();
    });
    check.start(10);
    QTimer::singleShot(test_wait::Stretched(limit), &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

class PageFloodTest : public EngineBrowserTest {
protected:
    // Sends probe commands one after another until one is heard: the page's allowance has
    // come back, and every command it sent before has been taken or dropped.
    bool HeardAgain() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string url = "client://probe/again-" + std::to_string(++agains_);
            browser_.ExecuteJavaScript(CommandFrame("'" + url + "'").c_str());
            if (RunUntil([&] { return Calls().Contains("probe " + url); },
                         std::chrono::milliseconds(300))) {
                return true;
            }
        }
        return false;
    }
    int agains_ = 0;
};

// Makes `count` (a script expression) hidden frames, each made with a command as its address, all
// in one go. A frame sent to a command after it was made is refused whatever the rate (the engine
// reports that navigation as it reports a server's redirect), so a flood is made of new frames.
std::string CommandFrames(const std::string& count, const std::string& prefix) {
    return "for (let i = 0; i < " + count +
           "; ++i) document.body.appendChild(Object.assign(document.createElement('iframe'), "
           "{hidden: true, src: '" +
           prefix + "' + i}));";
}

TEST_F(PageFloodTest, CommandsPastAPersonsRateAreDroppedWithOneLogLine) {
    WarningLog log;
    LocalHttpServer foreign;
    // Fifty new frames sent to a command every 10 ms for five seconds: far past a person's rate
    // however slowly a busy machine makes them.
    foreign.Page("/flood",
                 "<html><body><script>var round = 0; function flood(count) { ++round; " +
                     CommandFrames("count", "client://download-game/burst-' + round + '-") +
                     " } const t = setInterval(() => flood(50), 10);"
                     " setTimeout(() => clearInterval(t), 5000);</script></body></html>");
    Open(server_.Url("/one"));
    const auto start = std::chrono::steady_clock::now();
    LoadAndWait(foreign.Url("/flood"));
    const std::string dropped = "page commands dropped: " + foreign.Origin();
    EXPECT_TRUE(RunUntil([&] { return log.Count(dropped) >= 1; }, std::chrono::seconds(60)));
    LoadAndWait(server_.Url("/one"));
    ASSERT_TRUE(HeardAgain());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What is dropped is told in a line per run of drops, never a line per command; a page of
    // another origin runs no command anyway.
    EXPECT_LE(log.Count(dropped), 1 + static_cast<int>(seconds));
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0);
    // The installation's own pages are never held to that rate.
    EXPECT_EQ(log.Count("page commands dropped: " + server_.Origin()), 0);
    EXPECT_EQ(ReadPage("'after the burst'"), "after the burst");
}

// A foreign frame that floods commands past the thousand frames a page may hold, and goes on
// flooding, would leave the trusted page around it no frame for its own commands: the frame
// is ended, and the trusted page's commands run.
TEST_F(PageFloodTest, ATrustedPagesCommandsRunBesideAFloodingForeignFrame) {
    WarningLog log;
    LocalHttpServer foreign;
    // Twelve hundred new frames sent to a command at once, then fifty every 10 ms for 15 s; the
    // page around it is told when the first ones are made.
    foreign.Page("/flood",
                 "<html><body><script>var round = 0; function flood(count) { ++round; " +
                     CommandFrames("count", "client://download-game/flood-' + round + '-") +
                     " } flood(1200); parent.postMessage('flooded', '*');"
                     " const t = setInterval(() => flood(50), 10);"
                     " setTimeout(() => clearInterval(t), 15000);</script></body></html>");
    server_.Page("/beside",
                 "<html><body><p id=m>marker</p><script>window.flooded = ''; "
                 "addEventListener('message', e => { window.flooded = String(e.data); });"
                 "</script><iframe src='" +
                     foreign.Url("/flood") + "'></iframe></body></html>");
    Open(server_.Url("/beside"));
    ASSERT_TRUE(RunUntil([&] { return ReadPage("window.flooded") == "flooded"; },
                         std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) {
        const std::string url = "client://probe/beside-" + std::to_string(i);
        browser_.ExecuteJavaScript(CommandFrame("'" + url + "'").c_str());
        EXPECT_TRUE(
            RunUntil([&] { return Calls().Contains("probe " + url); }, std::chrono::seconds(20)))
            << url;
    }
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0);
    EXPECT_EQ(log.Count("page commands dropped: " + server_.Origin()), 0);
    LoadAndWait(server_.Url("/one"));
}

// Twenty alerts in a row, or a loop of them, give a person three boxes, titled in Chinese;
// the page carries on, and a click lets three more come. A page's question before it is left
// never holds a load the program starts, though it still asks when the page leaves by itself.
TEST_F(EngineBrowserTest, APageGetsAFewDialogsInARowAndNeverHoldsTheProgramsLoads) {
    server_.Page("/alerts",
                 "<html><body style='height:100%'><p id=m>marker</p><script>"
                 "function burst() { for (let i = 0; i < 20; ++i) alert('alert ' + i);"
                 " return confirm('go on?') ? 'yes' : 'no'; }"
                 "var clicked = false; document.addEventListener('click', () => {"
                 " if (clicked) return; clicked = true; const answer = burst(); " +
                     CommandFrame("'client://probe/after-click-' + answer") +
                     "});</script></body></html>");
    server_.Page("/leave",
                 "<html><body style='height:100%'><p id=m>marker</p><script>"
                 "addEventListener('beforeunload', e => { e.preventDefault(); "
                 "e.returnValue = ''; });"
                 "document.addEventListener('click', () => { " +
                     CommandFrame("'client://probe/clicked-leave'") +
                     " });</script></body></html>");
    Open(server_.Url("/alerts"));
    DialogAnswerer answerer;

    EXPECT_EQ(ReadPage("burst()"), "no");
    ASSERT_EQ(answerer.titles().size(), 3u);
    const std::string title = "网页消息 - 127.0.0.1:" + std::to_string(server_.port());
    for (const std::string& seen : answerer.titles()) EXPECT_EQ(seen, title);

    // A person's click: three more, then none.
    ASSERT_TRUE(ClickUntil("probe client://probe/after-click-no"));
    EXPECT_EQ(answerer.titles().size(), 6u);

    // The question before leaving: the program's loads go on, after a click in the page too.
    for (const std::string& to : {server_.Url("/one"), server_.Url("/two")}) {
        LoadAndWait(server_.Url("/leave"));
        ASSERT_TRUE(ClickUntil("probe client://probe/clicked-leave"));
        const std::size_t before = answerer.titles().size();
        LoadAndWait(to);
        EXPECT_EQ(answerer.titles().size(), before) << to;
        Calls().Clear();
    }
    // Left by its own script, the page asks (in Chinese) and leaves once answered.
    LoadAndWait(server_.Url("/leave"));
    ASSERT_TRUE(ClickUntil("probe client://probe/clicked-leave"));
    const std::size_t before = answerer.titles().size();
    browser_.ExecuteJavaScript(("location.href = '" + server_.Url("/one") + "';").c_str());
    EXPECT_TRUE(WaitUntil([&] { return browser_.GetURL() == server_.Url("/one"); }));
    EXPECT_EQ(answerer.titles().size(), before + 1);
}

}  // namespace
}  // namespace browser_test
