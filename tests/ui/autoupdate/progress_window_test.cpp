// The progress window and its cancel question, offscreen, with the packed skin.
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "gtest/gtest.h"
#include "platform/duilib/duilib.h"
#include "ui/autoupdate/main_dlg.h"
#include "ui/autoupdate/setup_download.h"
#include "updater_env.h"

using namespace DuiLib;
namespace fs = std::filesystem;

namespace {

// Runs Qt events on the calling thread until done() holds, in slices of up to 20 ms. The condition
// is tested before the clock, so one that already holds succeeds at once, and false means the
// timeout passed first.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Midpoint in whole pixels: left 10 and right 31 give 20, as the division drops the half.
QPoint Centre(CControlUI* control) {
    const RECT rc = control->GetPos();
    return QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

// Gives each test a new main window that is laid out and visible, and ends whatever window the
// test leaves open.
class ProgressWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        CancelRequested = 0;
        SetCurrentVariant(kUpdaterVariant);
        CPaintManagerUI::SetInstance(nullptr);
        CPaintManagerUI::SetResourcePath(QOR_BIN_DIR "/skin");
        dialog = new CMainDlg;
        SetMainDlg(dialog);
        ASSERT_NE(dialog->Create(nullptr, "自动更新", 0x96C80000, 0x300, 0, 0, 0, 0), nullptr);
        dialog->CenterWindow();
        dialog->ShowWindow(true);
        hwnd = dialog->GetHWND();
        // Tests compute the marker's place from the bar's width and click at control positions, so
        // they must wait for the layout; at width 0 the marker formula would give 24 for any
        // percentage.
        ASSERT_TRUE(PumpUntil([&] { return Bar()->GetWidth() > 0; }));
    }
    void TearDown() override {
        // The loop ends on the quit posted by the window's last message, so it is run only for a
        // window that still exists. A test that already ended its window has used up that quit.
        if (IsWindow(hwnd)) {
            CloseUpdaterWindows();
            CPaintManagerUI::MessageLoop();
        }
        SetMainDlg(nullptr);
        CancelRequested = 0;
    }
    CControlUI* Find(const char* name) { return dialog->m_PaintManager.FindControl(name); }
    // The cast is unchecked and holds only while the skin's "jdt" is a progress control.
    CProgressUI* Bar() { return static_cast<CProgressUI*>(Find("jdt")); }
    void Click(HWND window, CControlUI* control) {
        QTest::mouseClick(WidgetFromHandle(window), Qt::LeftButton, {}, Centre(control));
    }

    CMainDlg* dialog = nullptr;
    // Kept apart from the dialog so that IsWindow can be asked after the window has ended, without
    // touching the dialog object.
    HWND hwnd = nullptr;
};

TEST_F(ProgressWindowTest, ProgressShowsBarPercentMarkerAndASpeedLineAtMostOncePerSecond) {
    // Start right after a second turns, so both reports fall into the same second.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) QTest::qWait(5);
    // Progress is given in hundredths of a percent of the total in bytes: 5000 of 10000 is 50%,
    // and half of 10485760 bytes is the 5.00MB expected below.
    dialog->ShowProgress(5000, 10485760);
    EXPECT_EQ(Bar()->GetValue(), 50);
    EXPECT_EQ(Find("percentlbl")->GetText(), "50%");
    EXPECT_EQ(Find("progresslbl")->GetText(), "0KB/秒  总计10.00MB  已下载5.00MB");
    const RECT marker = Find("indicatebtn")->GetPos();
    // The marker follows the filled part of the bar, shifted by 24: a bar 400 wide at 50% puts its
    // left edge at 200 + 24 = 224.
    EXPECT_EQ(marker.left, 50 * Bar()->GetWidth() / 100 + 24);
    EXPECT_EQ(marker.right - marker.left, 12);

    dialog->ShowProgress(6000, 10485760);
    EXPECT_EQ(Find("percentlbl")->GetText(), "60%");
    // Still the 5.00MB line: within the same second the percentage moves on but this text does
    // not.
    EXPECT_EQ(Find("progresslbl")->GetText(), "0KB/秒  总计10.00MB  已下载5.00MB");

    // A second later the line shows the speed since the last line.
    QTest::qWait(1100);
    dialog->ShowProgress(7000, 10485760);
    const std::string line = Find("progresslbl")->GetText().Str();
    EXPECT_NE(line.find("总计10.00MB  已下载7.00MB"), std::string::npos) << line;
    // rfind with position 0 matches only at the start of the line, so this demands a speed other
    // than zero without fixing its value, which depends on timing.
    EXPECT_NE(line.rfind("0KB/秒", 0), 0u) << line;

    QPixmap shot = WidgetFromHandle(hwnd)->grab();
    shot.save(QOR_TEST_OUTPUT_DIR "/updater_progress_window.png");
}

TEST_F(ProgressWindowTest, ContinueKeepsTheDownloadAndCancelEndsTheWindow) {
    // The question runs its own loop; the test answers from inside it.
    QTimer::singleShot(100, [&] {
        CCancelDlg* question = dialog->OpenCancelDialog();
        ASSERT_NE(question, nullptr);
        Click(question->GetHWND(), question->m_PaintManager.FindControl("continuebtn"));
    });
    // The click returns only after the question has been answered, so the timer that answers it
    // has to be set beforehand.
    Click(hwnd, Find("cancelbtn"));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(CancelRequested.load(), 0);
    EXPECT_FALSE(dialog->IsCancelDialogOpen());

    QTimer::singleShot(100, [&] {
        CCancelDlg* question = dialog->OpenCancelDialog();
        ASSERT_NE(question, nullptr);
        QPixmap shot = WidgetFromHandle(question->GetHWND())->grab();
        shot.save(QOR_TEST_OUTPUT_DIR "/updater_cancel_question.png");
        // The main window has a "cancelbtn" too; looking it up through the question's own paint
        // manager picks the right one.
        Click(question->GetHWND(), question->m_PaintManager.FindControl("cancelbtn"));
    });
    Click(hwnd, Find("closebtn"));
    EXPECT_EQ(CancelRequested.load(), 1);
    CPaintManagerUI::MessageLoop();  // ends once the window's final message posts quit
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(ProgressWindowTest, AFinishedDownloadClosesAnOpenQuestionAndTheWindow) {
    // The join blocks the window's thread, so CloseUpdaterWindows must return without waiting for
    // that thread; if it waited, neither could go on.
    QTimer::singleShot(100, [&] {
        ASSERT_TRUE(dialog->IsCancelDialogOpen());
        // The download thread ends while the question is on screen.
        std::thread([] { CloseUpdaterWindows(); }).join();
    });
    Click(hwnd, Find("cancelbtn"));
    // A question closed by the end of the download does not count as a yes to cancelling.
    EXPECT_EQ(CancelRequested.load(), 0);
    CPaintManagerUI::MessageLoop();
    EXPECT_FALSE(IsWindow(hwnd));
}

// A download the installation lacks a setting for says which in the window and ends at once,
// never fetching a setup that could not run nor trying again for ever.
TEST_F(ProgressWindowTest, AMissingSettingIsNamedInTheWindowAndTheDownloadEnds) {
    updater_test::UpdaterWorld world;
    ASSERT_TRUE(world.portal().ready());
    struct Case {
        const char* setting;
        const char* value;
    };
    for (const Case& c : {Case{"download_server", ""}, Case{"ca_file", ""},
                          Case{"setup_signer", ""}, Case{"install_dir", "relative/install"}}) {
        SCOPED_TRACE(c.setting);
        const std::string kept = GetSettingValue(c.setting);
        ASSERT_TRUE(SetSettingValue(c.setting, c.value));
        // 1000 marks a download that has not returned yet. The value is atomic because the worker
        // writes it while this thread polls.
        std::atomic<int> result{1000};
        std::thread download([&] { result = DownloadThreadProc(nullptr); });
        const bool ended = PumpUntil([&] { return result.load() != 1000; });
        // After a timeout the cancel flag asks the worker to stop, so that the join can return. It
        // is cleared only after the join, or the worker could miss it, and before the next case,
        // which it would cancel.
        if (!ended) CancelRequested = 1;
        download.join();
        CancelRequested = 0;
        EXPECT_TRUE(ended);
        EXPECT_EQ(result.load(), kDownloadNotConfigured);
        ASSERT_TRUE(IsWindow(hwnd));
        EXPECT_NE(Find("progresslbl")->GetText().Str().find(c.setting), std::string::npos)
            << Find("progresslbl")->GetText().Str();
        EXPECT_TRUE(world.SetupRanges().empty()) << "the setup was fetched";
        // Put back so that the next case fails on its own setting and not on this one.
        ASSERT_TRUE(SetSettingValue(c.setting, kept));
    }
}

// Whatever stops the download is said in the window, which stays open.
TEST_F(ProgressWindowTest, AStoppedDownloadSaysWhyInTheWindow) {
    updater_test::UpdaterWorld world;
    ASSERT_TRUE(world.portal().ready());
    SetRetryPauseForTesting(std::chrono::milliseconds(20));
    const std::string folder = SetupDownloadFolder();
    const auto script = [&](const std::string& replies) {
        world.portal().Control(
            R"({"op":"script","server":"download","endpoint":"/client/qor_main_setup.exe","replies":)" +
            replies + "}");
    };
    // Bytes fetched before a failure stay on disk, so both the partial file and the info beside it
    // go; otherwise the next case would resume from them.
    const auto unscript = [&] {
        world.portal().Control(R"({"op":"clear_scripts"})");
        std::error_code ignored;
        fs::remove(world.partialPath(), ignored);
        fs::remove(world.partialPath().string() + kPartialInfoSuffix, ignored);
    };
    // A floor of 65536 bytes a second, judged over 400 ms, lets the slow case fail quickly; its
    // scripted rate of 2000 is far below that.
    const SetupDownloadLimits shortFloor{64 * 1024, std::chrono::milliseconds(400)};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> restore;
        std::string text;
        const SetupDownloadLimits* limits = nullptr;
    };
    // The unsigned setup comes last because its restore does nothing, and a case after it would
    // still be served that setup.
    const Case cases[] = {
        {"a folder others can write to",
         [&] { fs::permissions(folder, fs::perms::all, fs::perm_options::replace); },
         [&] { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace); },
         "无法下载安装程序：其他用户可以写入文件夹 " + folder},
        {"a final name that cannot be replaced",
         [&] { fs::create_directories(world.setupPath() / "in-the-way"); },
         [&] {
             // The final name is a folder with an entry inside, hence remove_all. The complete
             // download could not be renamed over it and is still under its partial name, so that
             // goes as well.
             fs::remove_all(world.setupPath());
             fs::remove(world.partialPath());
         },
         std::string("下载安装程序失败：无法替换安装程序文件（") + std::strerror(EISDIR) + "）"},
        {"a server that trickles",
         [&] {
             // Large enough not to come whole in the tries.
             world.ServeLargeSetup(2 * 1024 * 1024);
             script(R"([{"rate":2000,"times":-1}])");
         },
         unscript, "下载安装程序失败：服务器传输太慢（平均每秒不到 64 KB）", &shortFloor},
        {"a file larger than a setup may be",
         [&] { script(R"([{"length":10737418240,"times":-1}])"); }, unscript,
         "下载安装程序失败：安装程序的大小 10.00GB 超过上限 4.00GB"},
        {"a setup that never verifies",
         [&] { world.portal().Control(R"({"op":"setup","signer":"none"})"); }, [] {},
         "安装程序的签名无法验证，未运行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::atomic<int> result{1000};
        std::thread download([&] { result = DownloadThreadProc(c.limits); });
        const bool ended = PumpUntil([&] { return result.load() != 1000; }, 30000);
        if (!ended) CancelRequested = 1;
        download.join();
        CancelRequested = 0;
        EXPECT_TRUE(ended);
        ASSERT_TRUE(IsWindow(hwnd));
        // The whole text is compared, so the reason must appear with its exact prefix and figures,
        // such as 10737418240 bytes shown as 10.00GB.
        EXPECT_EQ(Find("progresslbl")->GetText().Str(), c.text);
        c.restore();
    }
    QPixmap shot = WidgetFromHandle(hwnd)->grab();
    shot.save(QOR_TEST_OUTPUT_DIR "/updater_stopped_download.png");
    // The pause outlives this test's objects, so the 20 ms set above is replaced for the tests
    // that follow.
    SetRetryPauseForTesting(std::chrono::milliseconds(1000));
    // A setup that runs leaves the marker, so its absence shows that none of the stopped downloads
    // started one.
    EXPECT_FALSE(fs::exists(world.marker()));
}

}  // namespace
