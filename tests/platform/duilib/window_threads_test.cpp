// Windows across threads and at exit: nested modal loops that end out of
// order, a quit before the message loop, workers that make windows under a
// lock the GUI thread takes, workers left in ShowModal when the loop ends, and
// window objects that go away on another thread. Every wait is bounded, so a
// hang shows as a failure.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "test_support.h"

using namespace DuiLib;
using duitest::Centre;
using duitest::kForm;
using duitest::PumpFor;
using duitest::PumpUntil;
using duitest::TestWindow;

namespace {

using namespace std::chrono_literals;

class WindowThreadsTest : public duitest::WindowTestBase {};

// Waits on a worker's flag without running the GUI thread's events.
bool WaitWithoutPumping(const std::atomic<bool>& flag, int timeoutMs = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!flag && timer.elapsed() < timeoutMs) std::this_thread::sleep_for(1ms);
    return flag;
}

POINT CentreOf(const RECT& rc) { return POINT{(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2}; }

TEST_F(WindowThreadsTest, ClosingChildrenOuterFirstEndsBothModalLoops) {
    // The client's close-all-children sweep: the version window goes first,
    // then the confirm box that runs modally inside the version window's loop.
    TestWindow* frame = MakeWindow();
    TestWindow* version = Keep(new TestWindow(kForm));
    TestWindow* confirm = Keep(new TestWindow(kForm));
    ASSERT_NE(version->Create(frame->GetHWND(), "version", UI_WNDSTYLE_DIALOG, 0), nullptr);
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        watchdogFired = true;
        if (IsWindow(confirm->GetHWND())) DestroyWindow(confirm->GetHWND());
        if (IsWindow(version->GetHWND())) DestroyWindow(version->GetHWND());
    });
    watchdog.start(3000);
    UINT confirmCode = 0;
    QTimer::singleShot(0, [&] {  // inside the version window's loop
        ASSERT_NE(confirm->Create(frame->GetHWND(), "confirm", UI_WNDSTYLE_DIALOG, 0), nullptr);
        QTimer::singleShot(20, [&] {  // inside the confirm box's loop
            version->Close(IDCANCEL);
            confirm->Close(IDNO);
        });
        confirmCode = confirm->ShowModal();
    });
    const UINT versionCode = version->ShowModal();
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(versionCode, static_cast<UINT>(IDCANCEL));
    EXPECT_EQ(confirmCode, static_cast<UINT>(IDNO));
    EXPECT_EQ(version->finalMessages, 1);
    EXPECT_EQ(confirm->finalMessages, 1);
    // Messages flow again and the program can end.
    EXPECT_TRUE(PostMessage(frame->GetHWND(), WM_USER + 3, 0, 0));
    EXPECT_TRUE(PumpUntil([&] { return !frame->customMessages.empty(); }, 2000));
    QTimer::singleShot(10, [] { PostQuitMessage(0); });
    watchdog.start(3000);
    CPaintManagerUI::MessageLoop();
    EXPECT_FALSE(watchdogFired);
}

TEST_F(WindowThreadsTest, AWorkerMakesAndCentresAWindowUnderALockThatAClickHandlerTakes) {
    TestWindow* frame = MakeWindow();
    TestWindow* dialog = Keep(new TestWindow(R"(<Window size="160,100"><VerticalLayout>
        <Label name="msg" text="?" /></VerticalLayout></Window>)"));
    std::mutex frameLock;
    std::atomic<bool> locked{false}, handlerRan{false}, handlerGotLock{false}, workerDone{false};
    std::atomic<HWND> made{nullptr};
    frame->onClick = [&](const std::string& name) {
        if (name != "okbtn") return;
        handlerRan = true;
        // Bounded, so a worker waiting for this thread shows as a failure.
        for (int i = 0; i < 3000 && !handlerGotLock; ++i) {
            if (frameLock.try_lock()) {
                handlerGotLock = true;
                frameLock.unlock();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    };
    std::thread worker([&] {
        std::lock_guard<std::mutex> guard(frameLock);
        locked = true;
        WaitWithoutPumping(handlerRan);  // the GUI thread now waits for the lock
        made = dialog->Create(frame->GetHWND(), "", 0x96C80000, 0x81, 0, 0, 0, 0);
        dialog->CenterWindow();
        dialog->Find("msg");  // the tree may not be there yet: no crash, no wait
        SetWindowPos(made, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
        workerDone = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return locked.load(); }));
    QTest::mouseClick(WidgetFromHandle(frame->GetHWND()), Qt::LeftButton, {},
                      Centre(frame->Find("okbtn")));
    EXPECT_TRUE(PumpUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_TRUE(handlerGotLock);
    ASSERT_NE(made.load(), nullptr);
    EXPECT_TRUE(IsWindow(made));
    // Built, shown and centred over the frame on the GUI thread.
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(made) && dialog->initWindowCalls == 1; }));
    PumpFor(20);
    EXPECT_NE(dialog->Find("msg"), nullptr);
    RECT frameRc{}, dialogRc{};
    ASSERT_TRUE(GetWindowRect(frame->GetHWND(), &frameRc));
    ASSERT_TRUE(GetWindowRect(made, &dialogRc));
    EXPECT_EQ(dialogRc.right - dialogRc.left, 160);
    EXPECT_NEAR(CentreOf(dialogRc).x, CentreOf(frameRc).x, 1);
    EXPECT_NEAR(CentreOf(dialogRc).y, CentreOf(frameRc).y, 1);
    // A tool window: no task-bar entry.
    EXPECT_EQ(WidgetFromHandle(made)->windowType(), Qt::Tool);
}

TEST_F(WindowThreadsTest, AWindowMadeOnAWorkerThatRefusesCreationIsGone) {
    TestWindow* bad =
        Keep(new TestWindow("<Window><VerticalLayout><Bogus /></VerticalLayout></Window>"));
    std::atomic<HWND> made{nullptr};
    std::atomic<UINT> code{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        made = bad->Create(nullptr, "bad", UI_WNDSTYLE_DIALOG, 0);
        code = bad->ShowModal();
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_NE(made.load(), nullptr);  // the handle came at once
    EXPECT_FALSE(IsWindow(made));
    EXPECT_EQ(bad->initWindowCalls, 0);
    EXPECT_EQ(bad->finalMessages, 1);
}

TEST_F(WindowThreadsTest, WorkersInShowModalReturnOnceTheMessageLoopHasEnded) {
    TestWindow* frame = MakeWindow();
    TestWindow* settings = Keep(new TestWindow(kForm));
    std::atomic<bool> done{false};
    std::atomic<UINT> result{0};
    std::thread processor([&] {
        settings->Create(frame->GetHWND(), "settings", UI_WNDSTYLE_DIALOG, 0);
        result = settings->ShowModal();
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(settings->GetHWND()); }));
    QTimer::singleShot(20, [] { PostQuitMessage(0); });
    CPaintManagerUI::MessageLoop();
    // The program now joins its processor thread; the GUI thread serves no more.
    const bool returned = WaitWithoutPumping(done);
    if (!returned) {
        settings->Close(IDOK);  // so the join below cannot hang
        PumpUntil([&] { return done.load(); });
    }
    processor.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, static_cast<UINT>(IDCANCEL));
    // A window a worker asks to run after the loop has ended returns at once.
    TestWindow* late = Keep(new TestWindow(kForm));
    std::atomic<bool> lateDone{false};
    std::atomic<UINT> lateResult{0};
    std::thread lateWorker([&] {
        late->Create(frame->GetHWND(), "late", UI_WNDSTYLE_DIALOG, 0);
        lateResult = late->ShowModal();
        lateDone = true;
    });
    const bool lateReturned = WaitWithoutPumping(lateDone);
    if (!lateReturned) {
        late->Close(IDOK);
        PumpUntil([&] { return lateDone.load(); });
    }
    lateWorker.join();
    EXPECT_TRUE(lateReturned);
    EXPECT_EQ(lateResult, static_cast<UINT>(IDCANCEL));
}

TEST_F(WindowThreadsTest, CloseAndGetHwndFromAWorkerWhileTheWindowIsDestroyed) {
    for (int round = 0; round < 10; ++round) {
        auto* w = new TestWindow(kForm);
        ASSERT_NE(w->Create(nullptr, "w", UI_WNDSTYLE_FRAME, 0), nullptr);
        const HWND h = w->GetHWND();
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            while (!stop) {
                w->Close(IDOK);
                (void)w->GetHWND();
                std::this_thread::sleep_for(100us);
            }
        });
        EXPECT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
        stop = true;
        worker.join();
        EXPECT_EQ(w->finalMessages, 1);
        EXPECT_EQ(w->GetHWND(), nullptr);
        delete w;
    }
    PumpFor(10);
}

// A window whose notifications count into a counter it does not own.
class CountingWindow : public WindowImplBase {
public:
    explicit CountingWindow(std::atomic<int>& count) : m_count(count) {}
    LPCTSTR GetWindowClassName() const override { return "CountingWnd"; }
    CDuiString GetSkinFolder() override { return ""; }
    CDuiString GetSkinFile() override {
        return R"(<Window size="100,60"><VerticalLayout name="root" /></Window>)";
    }
    void Notify(TNotifyUI& msg) override {
        ++m_count;
        WindowImplBase::Notify(msg);
    }
    CPaintManagerUI& Manager() { return m_PaintManager; }

private:
    std::atomic<int>& m_count;
};

TEST_F(WindowThreadsTest, AWindowObjectDeletedOnAWorkerGetsNoNotificationOnceItGoes) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> notes{0};
        auto* w = new CountingWindow(notes);
        ASSERT_NE(w->Create(nullptr, "w", UI_WNDSTYLE_FRAME, 0), nullptr);
        const HWND h = w->GetHWND();
        CControlUI* root = w->Manager().FindControl("root");
        ASSERT_NE(root, nullptr);
        w->Manager().SetTimer(root, 1, 1);
        std::atomic<bool> deleted{false};
        std::thread worker([&] {
            for (int i = 0; i < 3000 && notes < 5; ++i) std::this_thread::sleep_for(1ms);
            for (int i = 0; i < 20; ++i) w->Manager().SendNotify(root, "queued", 0, 0, true);
            delete w;  // while the GUI thread delivers its timer and queued notifications
            deleted = true;
        });
        ASSERT_TRUE(PumpUntil([&] { return deleted.load(); }));
        worker.join();
        const int atDeletion = notes;
        PumpFor(30);
        EXPECT_EQ(notes, atDeletion);
        EXPECT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
    }
}

}  // namespace
