// Pages that flood the program: commands past what a person could send, and JavaScript
// dialogs one after another. The program drops the excess and stays in a person's hands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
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

class PageFloodTest : public EngineBrowserTest {
protected:
    // Sends probe commands one after another until one is heard: the page's allowance has
    // come back, and every command it sent before has been taken or dropped.
    bool HeardAgain() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string url = "client://probe/again-" + std::to_string(++agains_);
            browser_.ExecuteJavaScript(CommandFrame("'" + url + "'").c_str());
            if (WaitUntil([&] { return Calls().Contains("probe " + url); },
                          std::chrono::milliseconds(300))) {
                return true;
            }
        }
        return false;
    }
    int agains_ = 0;
};

TEST_F(PageFloodTest, CommandsPastAPersonsRateAreDroppedWithOneLogLine) {
    WarningLog log;
    Open(server_.Url("/one"));
    constexpr int kSent = 1000;
    const auto start = std::chrono::steady_clock::now();
    browser_.ExecuteJavaScript(("for (let i = 0; i < " + std::to_string(kSent) + "; ++i) " +
                                CommandFrame("'client://download-game/burst-' + i"))
                                   .c_str());
    ASSERT_TRUE(HeardAgain());
    // The burst at once, then the rate for as long as the page took to send them all.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int heard = Calls().CountPrefix("download-game");
    EXPECT_GE(heard, cef_engine::kCommandsPerSecond);
    EXPECT_LE(heard, cef_engine::kCommandsPerSecond * (1 + seconds)) << seconds << " s";
    EXPECT_EQ(log.Count("page commands dropped: " + server_.Origin()), 1);
    // Past the burst the page's commands run as before.
    EXPECT_EQ(ReadPage("'after the burst'"), "after the burst");
}

TEST_F(PageFloodTest, ATrustedPagesCommandsRunBesideAFloodingForeignFrame) {
    WarningLog log;
    LocalHttpServer foreign;
    // Five frames every 10 ms to a command, each removed again a second later.
    foreign.Page("/flood",
                 "<html><body><script>setInterval(() => { for (let i = 0; i < 5; ++i) {"
                 " const f = document.createElement('iframe'); f.hidden = true;"
                 " f.src = 'client://download-game/flood'; document.body.appendChild(f);"
                 " setTimeout(() => f.remove(), 1000); } }, 10);</script></body></html>");
    server_.Page("/beside", "<html><body><p id=m>marker</p><iframe src='" + foreign.Url("/flood") +
                                "'></iframe></body></html>");
    Open(server_.Url("/beside"));
    ASSERT_TRUE(WaitUntil([&] { return log.Count(foreign.Origin()) > 0; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ReadPage("'beside ' + " + std::to_string(i)), "beside " + std::to_string(i));
    }
    EXPECT_EQ(Calls().CountPrefix("download-game"), 0);
    EXPECT_EQ(log.Count("page commands dropped: " + foreign.Origin()), 1);
    EXPECT_EQ(log.Count("page commands dropped: " + server_.Origin()), 0);
    LoadAndWait(server_.Url("/one"));
}

// Answers every dialog the pages open, noting its title.
class DialogAnswerer {
public:
    DialogAnswerer() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            titles_.push_back(dialog->windowTitle().toStdString());
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (box && box->defaultButton()) {
                box->defaultButton()->click();
            } else {
                dialog->accept();
            }
        });
        timer_.start();
    }
    const std::vector<std::string>& titles() const { return titles_; }

private:
    QTimer timer_;
    std::vector<std::string> titles_;
};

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
    const std::string title = "网页消息 - 127.0.0.1";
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
