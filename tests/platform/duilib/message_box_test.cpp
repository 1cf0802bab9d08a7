// Message boxes through the recorder stand-in, and the real box offscreen.
#include "platform/duilib/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <thread>

#include "test_support.h"

using namespace DuiLib;

namespace {

// Exercises MessageBox along two paths. With a recorder installed as host, a call returns a
// scripted answer and leaves an entry to inspect. With no host installed, a worker thread makes
// the call while the test thread pumps events, and a polling QTimer on that thread finds the
// visible QMessageBox, notes its texts and clicks a button, which lets the worker's call return.
class MessageBoxTest : public duitest::DuiTest {
protected:
    void SetUp() override {
        DuiTest::SetUp();
        SetMessageBoxHost(&recorder);
    }
    // The recorder is a member of the fixture, so the host pointer is cleared before the recorder
    // is destroyed.
    void TearDown() override { SetMessageBoxHost(nullptr); }
    CMessageBoxRecorder recorder;
};

TEST_F(MessageBoxTest, TheRecorderKeepsTextsAndAnswersAsScripted) {
    recorder.Answer(IDNO);
    EXPECT_EQ(MessageBox(nullptr, "确定要退出吗？", "Brightvale", MB_YESNO | MB_ICONWARNING), IDNO);
    int fromWorker = 0;
    std::thread worker([&] { fromWorker = MessageBox(nullptr, "启动失败", "ERROR", MB_OK); });
    // Joined without pumping events, so the recorder must answer on the calling thread; a call
    // that waited for the GUI thread would hang here.
    worker.join();
    EXPECT_EQ(fromWorker, IDOK);
    const auto entries = recorder.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "确定要退出吗？");
    EXPECT_EQ(entries[0].caption, "Brightvale");
    EXPECT_EQ(entries[0].type, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(entries[1].caption, "ERROR");
}

class RealMessageBoxTest : public duitest::DuiTest {};

TEST_F(RealMessageBoxTest, RunsOnTheGuiThreadForAWorker) {
    // Answer the box as a person would, by pressing its "No" button.
    QTimer poll;
    QString shownText;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                shownText = box->text();
                box->button(QMessageBox::No)->click();
            }
        }
    });
    poll.start(10);
    // Zero stands for "no answer yet", which works because IDOK is 1 and IDNO is 7.
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = MessageBox(nullptr, "继续下载？", "自动更新", MB_YESNO); });
    // Pumping comes before the join: a join first would block the thread whose timer has to press
    // the button.
    ASSERT_TRUE(duitest::PumpUntil([&] { return answer != 0; }));
    worker.join();
    EXPECT_EQ(answer, IDNO);
    EXPECT_EQ(shownText, QString::fromUtf8("继续下载？"));
}

// A box without a caption of its own, and the toolkit's own button texts, speak the programs'
// language.
TEST_F(RealMessageBoxTest, TheDefaultCaptionAndTheButtonsAreChinese) {
    QTimer poll;
    QString title, okText;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // Only a box with an OK button matches, so the pointer used below is not null.
            if (box && box->isVisible() && box->button(QMessageBox::Ok)) {
                title = box->windowTitle();
                okText = box->button(QMessageBox::Ok)->text();
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    poll.start(10);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = MessageBox(nullptr, "下载失败", nullptr, MB_OK); });
    ASSERT_TRUE(duitest::PumpUntil([&] { return answer != 0; }));
    worker.join();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(title, QString::fromUtf8("错误"));
    EXPECT_EQ(okText, QString::fromUtf8("确定"));
}

}  // namespace
