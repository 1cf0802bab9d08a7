// Windows on the GUI thread and from other threads: creation, hooks, clicks,
// message maps, timers, modal loops, cross-thread messages and setters.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "test_support.h"

using namespace DuiLib;
using duitest::Centre;
using duitest::kForm;
using duitest::PumpFor;
using duitest::PumpUntil;
using duitest::TestWindow;

namespace duitest {
// Timer notifications reach TestWindow::OnTimer through this entry; messages without one go on to
// the map of WindowImplBase.
DUI_BEGIN_MESSAGE_MAP(TestWindow, WindowImplBase)
DUI_ON_MSGTYPE(DUI_MSGTYPE_TIMER, OnTimer)
DUI_END_MESSAGE_MAP()
}  // namespace duitest

namespace {

class WindowTest : public duitest::WindowTestBase {};

TEST_F(WindowTest, CreationBuildsTheTreeBeforeInitWindowAndTakesTheLayoutSize) {
    TestWindow* w = MakeWindow();
    EXPECT_EQ(w->initWindowCalls, 1);
    EXPECT_TRUE(w->controlsAtInit);
    // MakeWindow creates the window with zero width and height, so 320 by 200 can come only from
    // the size in the layout.
    RECT rc{};
    ASSERT_TRUE(GetClientRect(w->GetHWND(), &rc));
    EXPECT_EQ(rc.right, 320);
    EXPECT_EQ(rc.bottom, 200);
    // The handle is the widget's own address, which is why tests can turn one into the other.
    EXPECT_EQ(WidgetFromHandle(w->GetHWND()), reinterpret_cast<QWidget*>(w->GetHWND()));
    // "windowinit" arrives once the tree is laid out.
    EXPECT_TRUE(PumpUntil([&] {
        return std::find(w->notifications.begin(), w->notifications.end(), "windowinit") !=
               w->notifications.end();
    }));
    EXPECT_EQ(w->Find("okbtn")->GetWidth(), 80);
}

TEST_F(WindowTest, AMouseClickReachesOnClickThroughTheMessageMap) {
    TestWindow* w = MakeWindow();
    CControlUI* ok = w->Find("okbtn");
    ASSERT_NE(ok, nullptr);
    // The layout's coordinates are those of the host widget, so a control's centre can be used as
    // the mouse position. The click is delivered inside this call, and no pumping is needed before
    // the check.
    QTest::mouseClick(WidgetFromHandle(w->GetHWND()), Qt::LeftButton, {}, Centre(ok));
    ASSERT_EQ(w->clicks.size(), 1u);
    EXPECT_EQ(w->clicks[0], "okbtn");
    EXPECT_TRUE(w->clickOnGuiThread);
    // A press on one button released over another is no click.
    QWidget* host = WidgetFromHandle(w->GetHWND());
    QTest::mousePress(host, Qt::LeftButton, {}, Centre(ok));
    QTest::mouseMove(host, Centre(w->Find("otherbtn")));
    QTest::mouseRelease(host, Qt::LeftButton, {}, Centre(w->Find("otherbtn")));
    EXPECT_EQ(w->clicks.size(), 1u);
    // A disabled button takes no click; Activate is refused too.
    ok->SetEnabled(false);
    // Lets the disabled state reach the widgets before the next click.
    PumpFor(20);
    QTest::mouseClick(host, Qt::LeftButton, {}, Centre(ok));
    EXPECT_FALSE(ok->Activate());
    EXPECT_EQ(w->clicks.size(), 1u);
}

TEST_F(WindowTest, ActivateSendsClickAtOnceOnTheCallingThread) {
    TestWindow* w = MakeWindow();
    CControlUI* ok = w->Find("okbtn");
    // The GUI thread sits in join and runs no events, so the click found afterwards was sent by
    // the worker itself. That is why clickOnGuiThread is false.
    std::thread worker([&] { EXPECT_TRUE(ok->Activate()); });
    worker.join();
    ASSERT_EQ(w->clicks.size(), 1u);
    EXPECT_FALSE(w->clickOnGuiThread);
}

TEST_F(WindowTest, TimersSendTimerNotificationsUntilKilled) {
    TestWindow* w = MakeWindow();
    CControlUI* status = w->Find("status");
    ASSERT_TRUE(w->Manager().SetTimer(status, 7, 10));
    ASSERT_TRUE(PumpUntil([&] { return w->timers.size() >= 3; }));
    EXPECT_EQ(w->timers[0], 7u);
    ASSERT_TRUE(w->Manager().KillTimer(status, 7));
    // A tick already queued when the timer was killed may still arrive, so the queue is drained
    // before the count is taken. The 60 ms after that would be about six more ticks.
    PumpFor(30);
    const size_t fired = w->timers.size();
    PumpFor(60);
    EXPECT_EQ(w->timers.size(), fired);
    // The first call removed the timer, so a second finds nothing to kill.
    EXPECT_FALSE(w->Manager().KillTimer(status, 7));
}

TEST_F(WindowTest, ATimerOfARemovedControlStops) {
    TestWindow* w = MakeWindow();
    // The button's parent is the row of the two buttons. It is fetched first because the button
    // cannot be found once it is removed.
    auto* row = static_cast<CContainerUI*>(w->Find("okbtn")->GetParent());
    ASSERT_TRUE(w->Manager().SetTimer(w->Find("okbtn"), 1, 10));
    ASSERT_TRUE(PumpUntil([&] { return !w->timers.empty(); }));
    // No KillTimer is called: removing the control has to be enough to end its timer.
    row->RemoveAll();
    PumpFor(30);
    const size_t fired = w->timers.size();
    PumpFor(60);
    EXPECT_EQ(w->timers.size(), fired);
    EXPECT_EQ(w->Find("okbtn"), nullptr);
}

TEST_F(WindowTest, TheCloseButtonClosesAndTheFinalMessageComesOnce) {
    TestWindow* w = MakeWindow();
    // Copied now because GetHWND returns null once the window is gone, and the old value is needed
    // for the checks below.
    const HWND h = w->GetHWND();
    QTest::mouseClick(WidgetFromHandle(h), Qt::LeftButton, {}, Centre(w->Find("closebtn")));
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
    EXPECT_EQ(w->finalMessages, 1);
    EXPECT_EQ(w->GetHWND(), nullptr);
    // Posting to a handle that no longer exists is refused instead of being queued.
    EXPECT_FALSE(PostMessage(h, WM_USER + 1, 0, 0));
}

TEST_F(WindowTest, ShowModalOnTheGuiThreadReturnsTheCloseCode) {
    auto* w = new TestWindow(kForm);
    windows.push_back(w);
    ASSERT_NE(w->Create(nullptr, "modal", UI_WNDSTYLE_DIALOG, 0), nullptr);
    w->closeOnClick = "okbtn";
    w->closeCode = 42;
    // Armed before ShowModal, which does not return until the window closes; the click is
    // delivered from inside the modal loop.
    QTimer::singleShot(50, [&] {
        QTest::mouseClick(WidgetFromHandle(w->GetHWND()), Qt::LeftButton, {},
                          Centre(w->Find("okbtn")));
    });
    // The click on okbtn makes TestWindow call Close with 42, and that code comes out here.
    EXPECT_EQ(w->ShowModal(), 42u);
    EXPECT_FALSE(IsWindow(w->GetHWND()));
    EXPECT_EQ(w->finalMessages, 1);
}

TEST_F(WindowTest, ShowModalFromAWorkerBlocksItWhileTheGuiRuns) {
    TestWindow* owner = MakeWindow();
    auto* dialog = new TestWindow(kForm);
    windows.push_back(dialog);
    // Atomic because the worker writes these while the GUI thread reads them in its wait
    // conditions.
    std::atomic<bool> done{false};
    std::atomic<UINT> result{0};
    std::atomic<HWND> dialogHwnd{nullptr};
    std::thread worker([&] {
        // Created and run from the worker; the GUI thread does the work.
        dialogHwnd = dialog->Create(owner->GetHWND(), "confirm", UI_WNDSTYLE_DIALOG, 0);
        // Holds the worker here until the dialog closes. The close code is stored before done is
        // set, so whoever sees done also sees the result.
        result = dialog->ShowModal();
        done = true;
    });
    // The handle is tested first, since it stays null until Create has returned on the worker.
    ASSERT_TRUE(PumpUntil([&] { return dialogHwnd != nullptr && IsWindowVisible(dialogHwnd); }));
    // The worker waits, while the GUI thread keeps serving: timers fire and
    // other windows handle their messages.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    EXPECT_TRUE(PostMessage(owner->GetHWND(), WM_USER + 9, 0, 0));
    // Both conditions need the GUI thread's events, so meeting them while done is still false
    // shows that the worker alone is blocked.
    EXPECT_TRUE(PumpUntil([&] { return ticks >= 5 && !owner->customMessages.empty(); }));
    EXPECT_FALSE(done);
    // Closed from the GUI thread, which then goes on running events until the worker reports back.
    // Joining straight away could leave the worker waiting for a thread that no longer runs
    // events.
    dialog->Close(3);
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result, 3u);
    EXPECT_EQ(dialog->finalMessages, 1);
}

// A window made visible and then run modally (as every dialog is made) is shown once: hiding
// and showing it again is what a window manager may lose, leaving the dialog unmapped while it
// blocks its owner. Its owner takes no input while it is shown, and takes it again after.
TEST_F(WindowTest, AModalWindowIsShownOnceAndItsOwnerTakesNoInputMeanwhile) {
    struct ShowCounter : QObject {
        int shows = 0, hides = 0;
        // Returning false lets the event go on to the widget, so counting changes nothing.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) ++shows;
            if (e->type() == QEvent::Hide) ++hides;
            return false;
        }
    };
    TestWindow* owner = MakeWindow();
    auto* dialog = new TestWindow(kForm);
    windows.push_back(dialog);
    ASSERT_NE(dialog->Create(owner->GetHWND(), "dialog", UI_WNDSTYLE_DIALOG, 0), nullptr);
    QWidget* host = WidgetFromHandle(dialog->GetHWND());
    ASSERT_TRUE(host->isVisible()) << "WS_VISIBLE shows the window when it is made";
    ShowCounter counter;
    // Installed after Create has shown the window, so that first show is not counted and both
    // counters should stay at 0.
    host->installEventFilter(&counter);
    QWidget* ownerHost = WidgetFromHandle(owner->GetHWND());
    const QPoint ok = Centre(owner->Find("okbtn"));
    bool visibleInLoop = false;
    // Starting at -1 makes the checks for 0 fail if the timer's function never runs.
    int showsInLoop = -1, hidesInLoop = -1;
    QTimer::singleShot(30, [&] {
        // Sent straight to the owner's widget while the dialog is modal, so it is the block on
        // input that has to stop them.
        QTest::mouseClick(ownerHost, Qt::LeftButton, {}, ok);
        QTest::mouseDClick(ownerHost, Qt::LeftButton, {}, ok);
        // Sampled before Close, because closing the dialog hides it and would change the counts.
        visibleInLoop = host->isVisible();
        showsInLoop = counter.shows;
        hidesInLoop = counter.hides;
        dialog->Close(5);
    });
    EXPECT_EQ(dialog->ShowModal(), 5u);
    EXPECT_TRUE(visibleInLoop);
    EXPECT_EQ(hidesInLoop, 0) << "hidden and shown again for the modal loop";
    EXPECT_EQ(showsInLoop, 0);
    EXPECT_TRUE(owner->clicks.empty()) << "the owner took a click under its modal window";
    QTest::mouseClick(ownerHost, Qt::LeftButton, {}, ok);
    EXPECT_EQ(owner->clicks.size(), 1u) << "the owner takes clicks once the dialog is gone";
}

TEST_F(WindowTest, MessagesFromAWorkerAreHandledOnTheGuiThread) {
    TestWindow* w = MakeWindow();
    const HWND h = w->GetHWND();
    std::atomic<LRESULT> sent{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        EXPECT_TRUE(PostMessage(h, WM_USER + 5, 1, 2));
        // Holds the worker until the GUI thread has handled the message, and brings back its
        // answer, 20 + 22 = 42.
        sent = SendMessage(h, WM_USER + 6, 20, 22);  // waits for the GUI thread
        done = true;
    });
    // Events have to run before the join: with the GUI thread waiting in join, the worker's
    // SendMessage would never be answered.
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(sent, 42);
    ASSERT_EQ(w->customMessages.size(), 2u);
    // Posted first, so handled first.
    EXPECT_EQ(w->customMessages[0], WM_USER + 5);
    EXPECT_EQ(w->customMessages[1], WM_USER + 6);
    EXPECT_TRUE(w->customOnGuiThread);
}

TEST_F(WindowTest, SettersFromAWorkerReachTheModelAtOnceAndTheWidgetsLater) {
    TestWindow* w = MakeWindow();
    auto* status = w->Find("status");
    auto* name = static_cast<CEditUI*>(w->Find("nameedit")->GetInterface("Edit"));
    auto* bar = static_cast<CProgressUI*>(w->Find("bar")->GetInterface("Progress"));
    // Taken while the button is visible, to test the same spot after it is hidden.
    const CDuiRect otherPos = w->Find("otherbtn")->GetPos();
    // The main thread goes straight into join and runs no events, so the values read back inside
    // the worker cannot have come from the widgets.
    std::thread worker([&] {
        status->SetText("下载中");
        name->SetText("玩家");
        bar->SetValue(60);
        w->Find("otherbtn")->SetVisible(false);
        // Getters read the model without waiting for the GUI thread.
        EXPECT_EQ(status->GetText(), "下载中");
        EXPECT_EQ(bar->GetValue(), 60);
    });
    worker.join();
    // The native edit is made and filled by the GUI thread's events, so it may not exist at first;
    // hence the null check.
    ASSERT_TRUE(PumpUntil([&] {
        QLineEdit* view = name->GetNativeEdit();
        return view && view->text() == QString::fromUtf8("玩家");
    }));
    EXPECT_FALSE(w->Find("otherbtn")->IsVisible());
    // The hidden button no longer takes clicks at its old place.
    const POINT centre{(otherPos.left + otherPos.right) / 2, (otherPos.top + otherPos.bottom) / 2};
    // A lookup by point skips hidden controls, so the spot now yields something other than the
    // button.
    EXPECT_NE(w->Manager().FindControl(centre), w->Find("otherbtn"));
}

TEST_F(WindowTest, TypingUpdatesTheModelAndEnterSendsReturn) {
    TestWindow* w = MakeWindow();
    auto* name = static_cast<CEditUI*>(w->Find("nameedit")->GetInterface("Edit"));
    auto* pwd = static_cast<CEditUI*>(w->Find("pwdedit")->GetInterface("Edit"));
    // The native edit is not there as soon as the window is; typing before this wait could use a
    // null pointer.
    ASSERT_TRUE(PumpUntil([&] { return name->GetNativeEdit() != nullptr; }));
    QLineEdit* view = name->GetNativeEdit();
    // The keys go to the native edit instead of the window, and the model has to follow the text
    // typed there.
    QTest::keyClicks(view, "alice");
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(name->GetText(), "alice");
    EXPECT_NE(std::find(w->notifications.begin(), w->notifications.end(), "return"),
              w->notifications.end());
    EXPECT_NE(std::find(w->notifications.begin(), w->notifications.end(), "textchanged"),
              w->notifications.end());
    ASSERT_TRUE(PumpUntil([&] { return pwd->GetNativeEdit() != nullptr; }));
    EXPECT_EQ(pwd->GetNativeEdit()->echoMode(), QLineEdit::Password);
}

// A pre-message filter sees Enter typed into an edit; answering without
// setting the handled flag lets the edit have the key too.
class EnterFilter : public IMessageFilterUI {
public:
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool& bHandled) override {
        if (uMsg == WM_KEYDOWN && wParam == VK_RETURN) {
            ++enters;
            // This flag decides whether the edit still gets the key. The returned 1 is the same in
            // both cases and does not stop it.
            bHandled = consume;
            return 1;
        }
        return 0;
    }
    int enters = 0;
    bool consume = false;
};

TEST_F(WindowTest, PreMessageFiltersSeeKeysOfNativeEdits) {
    TestWindow* w = MakeWindow();
    EnterFilter filter;
    w->Manager().AddPreMessageFilter(&filter);
    auto* name = static_cast<CEditUI*>(w->Find("nameedit")->GetInterface("Edit"));
    ASSERT_TRUE(PumpUntil([&] { return name->GetNativeEdit() != nullptr; }));
    // Counts the "return" notifications so far, which is how the test tells whether Enter got
    // through to the edit.
    auto returns = [&] {
        return std::count(w->notifications.begin(), w->notifications.end(), "return");
    };
    QTest::keyClick(name->GetNativeEdit(), Qt::Key_Return);
    EXPECT_EQ(filter.enters, 1);
    EXPECT_EQ(returns(), 1);
    // From here the filter keeps the key: it sees a second Enter, but the number of "return"
    // notifications stays at 1.
    filter.consume = true;
    QTest::keyClick(name->GetNativeEdit(), Qt::Key_Return);
    EXPECT_EQ(filter.enters, 2);
    EXPECT_EQ(returns(), 1);
    // The filter lives on this function's stack while the window lasts until TearDown, so it has
    // to be taken off before the test returns.
    w->Manager().RemovePreMessageFilter(&filter);
}

TEST_F(WindowTest, FocusMovesWithSetfocusAndKillfocusNotifications) {
    TestWindow* w = MakeWindow();
    auto* name = static_cast<CEditUI*>(w->Find("nameedit")->GetInterface("Edit"));
    ASSERT_TRUE(PumpUntil([&] { return name->GetNativeEdit() != nullptr; }));
    w->Find("okbtn")->SetFocus();
    EXPECT_EQ(w->Manager().GetFocus(), w->Find("okbtn"));
    // A windowless control's focus is the window's keyboard focus.
    EXPECT_EQ(QApplication::focusWidget(), WidgetFromHandle(w->GetHWND()));
    // Cleared so that the list holds just the change of focus that follows.
    w->notifications.clear();
    name->SetFocus();
    EXPECT_EQ(w->Manager().GetFocus(), name);
    EXPECT_EQ(QApplication::focusWidget(), name->GetNativeEdit());
    // The control losing the focus is told before the one gaining it.
    EXPECT_EQ(w->notifications, (std::vector<std::string>{"killfocus", "setfocus"}));
    EXPECT_FALSE(w->Find("okbtn")->IsFocused());
    EXPECT_TRUE(name->IsFocused());
}

// Activating a window, Qt hands its keyboard to an edit of its own choosing; the control the
// window had focused keeps the focus, and the edit keeps no blinking caret: with a windowless
// control or none focused the keyboard is the window's, with another edit focused it is that
// edit's.
TEST_F(WindowTest, AnEditGivenTheFocusByActivationHandsItBack) {
    TestWindow* w = MakeWindow();
    auto* name = static_cast<CEditUI*>(w->Find("nameedit")->GetInterface("Edit"));
    auto* pwd = static_cast<CEditUI*>(w->Find("pwdedit")->GetInterface("Edit"));
    ASSERT_TRUE(PumpUntil([&] { return name->GetNativeEdit() && pwd->GetNativeEdit(); }));
    QWidget* host = WidgetFromHandle(w->GetHWND());
    struct Case {
        const char* focused;  // the control the window focused, "" for none
        QWidget* keyboard;    // who has the keyboard afterwards
    };
    // The three cases cover a windowless control, no control and another native edit. The first
    // two expect the keyboard at the window's widget, the third at the password edit.
    for (const Case& c : {Case{"okbtn", host}, Case{"", host},
                          Case{"pwdedit", static_cast<QWidget*>(pwd->GetNativeEdit())}}) {
        SCOPED_TRACE(*c.focused ? c.focused : "none");
        CControlUI* focused = *c.focused ? w->Find(c.focused) : nullptr;
        // A null pointer clears the focus, which resets what the case before it left behind.
        w->Manager().SetFocus(focused);
        if (focused) focused->SetFocus();
        PumpFor(20);
        // Imitates Qt's own choice on activation: the reason marks this as window activation, not
        // as a user moving to the edit.
        name->GetNativeEdit()->setFocus(Qt::ActiveWindowFocusReason);
        // The edit has the keyboard for a moment and gives it back while events run, so the result
        // is awaited.
        EXPECT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == c.keyboard; }))
            << "the keyboard is with "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "nobody");
        // The window's own record of the focused control must not have moved to the name edit in
        // the meantime.
        EXPECT_EQ(w->Manager().GetFocus(), focused);
        EXPECT_FALSE(name->GetNativeEdit()->hasFocus());
    }
}

TEST_F(WindowTest, OptionsOfAGroupAreExclusiveAndCheckBoxesToggle) {
    TestWindow* w = MakeWindow(R"(
<Window size="300,100"><HorizontalLayout>
  <Option name="a" group="g" selected="true" /><Option name="b" group="g" />
  <CheckBox name="c" />
</HorizontalLayout></Window>)");
    auto* a = static_cast<COptionUI*>(w->Find("a")->GetInterface("Option"));
    auto* b = static_cast<COptionUI*>(w->Find("b")->GetInterface("Option"));
    auto* c = static_cast<CCheckBoxUI*>(w->Find("c")->GetInterface("CheckBox"));
    EXPECT_TRUE(a->IsSelected());
    EXPECT_TRUE(b->Activate());
    EXPECT_TRUE(b->IsSelected());
    EXPECT_FALSE(a->IsSelected());
    // Activating a selected option again does not clear it, yet it still sends a click, which is
    // why "b" stands twice in the list below.
    EXPECT_TRUE(b->Activate());  // a group's option stays selected
    EXPECT_TRUE(b->IsSelected());
    // SetCheck changes the state without a click; the single "c" recorded below comes from
    // Activate.
    c->SetCheck(true);
    EXPECT_TRUE(c->GetCheck());
    c->Activate();
    EXPECT_FALSE(c->GetCheck());
    EXPECT_EQ(w->clicks, (std::vector<std::string>{"b", "b", "c"}));
}

TEST_F(WindowTest, SysCommandsMinimiseAndRestoreAndTheFrameCloseAsksWmClose) {
    TestWindow* w = MakeWindow();
    const HWND h = w->GetHWND();
    w->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    // The new state may take effect later than the command returns, so it is awaited.
    EXPECT_TRUE(PumpUntil([&] { return IsZoomed(h); }));
    w->SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_TRUE(PumpUntil([&] { return !IsZoomed(h); }));
    // The frame's close button arrives as SC_CLOSE and ends in WM_CLOSE.
    WidgetFromHandle(h)->close();
    // The frame's close is carried through by later events, so the handle is watched until it is
    // gone.
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
    EXPECT_EQ(w->finalMessages, 1);
}

TEST_F(WindowTest, RemovingAndAddingControlsFromAWorkerWhileTheGuiPaints) {
    TestWindow* w = MakeWindow(R"(
<Window size="300,300"><List name="list" /></Window>)");
    auto* list = static_cast<CListUI*>(w->Find("list")->GetInterface("List"));
    // The worker runs all its rounds; the GUI thread paints until it is done,
    // so the list always ends with the last round's items.
    std::atomic<bool> done{false};
    // Changes the tree with no lock of its own while the main thread paints it, so the framework
    // has to keep the two apart.
    std::thread worker([&] {
        for (int round = 0; round < 200; ++round) {
            list->RemoveAll();
            for (int i = 0; i < 10; ++i) {
                auto* item = new CListLabelElementUI;
                item->SetText(("行 " + std::to_string(i)).c_str());
                list->Add(item);
            }
            // Ten short pauses over the 200 rounds give the painting thread openings in between.
            if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    QWidget* host = WidgetFromHandle(w->GetHWND());
    QElapsedTimer painting;
    painting.start();
    // Paints at least 50 times and then until the worker is done. The limit of ten seconds ends
    // the painting if the worker is slow, and the join then waits for it.
    for (int i = 0; (i < 50 || !done) && painting.elapsed() < 10000; ++i) {
        // Grabbing renders the widget at once, so each pass walks the list instead of waiting for
        // a paint event.
        host->grab();
        QCoreApplication::processEvents();
    }
    worker.join();
    PumpFor(20);
    // Each round clears the list first, so the last one leaves 10 items, not 2000.
    EXPECT_EQ(list->GetCount(), 10);
    list->SelectItem(3);
    EXPECT_EQ(list->GetCurSel(), 3);
    EXPECT_NE(std::find(w->notifications.begin(), w->notifications.end(), "itemselect"),
              w->notifications.end());
}

TEST_F(WindowTest, TheMessageLoopRunsUntilTheWindowPostsQuit) {
    TestWindow* w = MakeWindow();
    // The final message then posts the quit that lets the loop below return.
    w->quitOnFinal = true;
    // The delay lets the main thread get into its loop, so the close arrives from another thread
    // while the loop runs.
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        w->Close(IDCANCEL);
    });
    CPaintManagerUI::MessageLoop();  // ends with the window's quit message
    worker.join();
    EXPECT_FALSE(IsWindow(w->GetHWND()));
    EXPECT_EQ(w->finalMessages, 1);
}

TEST_F(WindowTest, AQuitTakenByAModalLoopBeforeTheMessageLoopEndsTheMessageLoopToo) {
    // The splash runs modally before the program's message loop.
    TestWindow* splash = Keep(new TestWindow(kForm));
    ASSERT_NE(splash->Create(nullptr, "splash", UI_WNDSTYLE_DIALOG, 0), nullptr);
    // Posts a quit instead of closing the splash, so the modal loop has to end with its window
    // still alive.
    QTimer::singleShot(30, [] { PostQuitMessage(0); });
    splash->ShowModal();  // the quit ends it, although nobody closed the splash
    EXPECT_TRUE(IsWindow(splash->GetHWND()));
    // The same quit ends the message loop; without it the watchdog would.
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        watchdogFired = true;
        QCoreApplication::exit(1);
    });
    watchdog.start(3000);
    CPaintManagerUI::MessageLoop();
    EXPECT_FALSE(watchdogFired);
    // Once taken, the quit is spent: the next modal loop runs until closed.
    splash->closeOnClick = "okbtn";
    // Closing with 7 tells the two endings apart: a leftover quit would end the loop early,
    // without this code.
    splash->closeCode = 7;
    QTimer::singleShot(50, [&] {
        QTest::mouseClick(WidgetFromHandle(splash->GetHWND()), Qt::LeftButton, {},
                          Centre(splash->Find("okbtn")));
    });
    EXPECT_EQ(splash->ShowModal(), 7u);
}

TEST_F(WindowTest, QueuedNotificationsArriveOnTheGuiThreadInOrder) {
    TestWindow* w = MakeWindow();
    // Drops what creation sent, so the size of 2 awaited below counts just the worker's two.
    w->notifications.clear();
    CControlUI* status = w->Find("status");
    std::thread worker([&] {
        // The last argument asks for queued delivery: the call returns without the window being
        // told.
        w->Manager().SendNotify(status, "first", 0, 0, true);
        w->Manager().SendNotify(status, "second", 0, 0, true);
    });
    worker.join();
    EXPECT_TRUE(w->notifications.empty());  // nothing before the GUI thread runs
    ASSERT_TRUE(PumpUntil([&] { return w->notifications.size() == 2; }));
    EXPECT_EQ(w->notifications, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WindowTest, APopupGoesTopmostIntoTheWorkAreaCorner) {
    TestWindow* w = new TestWindow(kForm);
    windows.push_back(w);
    // WS_POPUP without WS_VISIBLE makes the window but does not show it, so a popup can be placed
    // before it appears.
    ASSERT_NE(w->Create(nullptr, "popup", WS_POPUP, WS_EX_TOOLWINDOW, 0, 0, 0, 0), nullptr);
    EXPECT_FALSE(IsWindowVisible(w->GetHWND()));
    RECT area{};
    ASSERT_TRUE(GetWorkArea(POINT{0, 0}, &area));
    // The work area has to be wider than the popup for the corner position to make sense.
    ASSERT_GT(area.right - area.left, 320);
    // The size is taken off the far edges to get the top left corner: a work area ending at 1920
    // and 1040 puts the popup at 1600 and 840.
    ASSERT_TRUE(SetWindowPos(w->GetHWND(), HWND_TOPMOST, area.right - 320, area.bottom - 200, 320,
                             200, SWP_SHOWWINDOW | SWP_NOACTIVATE));
    EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(w->GetHWND()); }));
    // Topmost is checked on both sides, in the window style the program reads and in the flag Qt
    // acts on.
    EXPECT_TRUE(GetWindowLong(w->GetHWND(), GWL_EXSTYLE) & static_cast<LONG>(WS_EX_TOPMOST));
    EXPECT_TRUE(WidgetFromHandle(w->GetHWND())->windowFlags() & Qt::WindowStaysOnTopHint);
    RECT rc{};
    ASSERT_TRUE(GetWindowRect(w->GetHWND(), &rc));
    EXPECT_EQ(rc.right, area.right);
    EXPECT_EQ(rc.bottom, area.bottom);
    // The zeros for position and size are ignored because of SWP_NOMOVE and SWP_NOSIZE; the call
    // just hides the window.
    ASSERT_TRUE(SetWindowPos(w->GetHWND(), nullptr, 0, 0, 0, 0,
                             SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER));
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(w->GetHWND()); }));
}

TEST_F(WindowTest, AWindowWhoseLayoutFailsIsNotCreated) {
    // Bogus is no known control, so building the tree fails. The window is a local object, not
    // kept by the fixture, since no handle is left to destroy.
    TestWindow w("<Window><VerticalLayout><Bogus /></VerticalLayout></Window>");
    EXPECT_EQ(w.Create(nullptr, "bad", UI_WNDSTYLE_FRAME, 0), nullptr);
    EXPECT_EQ(w.GetHWND(), nullptr);
    EXPECT_EQ(w.initWindowCalls, 0);
    // The final message still comes once, although InitWindow never ran, so cleanup placed in
    // OnFinalMessage also covers a failed Create.
    EXPECT_EQ(w.finalMessages, 1);
}

TEST_F(WindowTest, AForeignWidgetFillsItsControl) {
    TestWindow* w = MakeWindow(R"(
<Window size="300,200"><VerticalLayout>
  <Control height="40" /><NativeControl name="view" /><Control height="20" />
</VerticalLayout></Window>)");
    auto* host = static_cast<CNativeControlUI*>(w->Find("view")->GetInterface("NativeControl"));
    // Made on the GUI thread, as Qt requires of widgets; just the handing over happens on the
    // worker.
    auto* widget = new QLineEdit;
    std::thread worker([&] { host->SetWidget(widget); });  // the layer's callback thread
    worker.join();
    // The widget gets its new parent when the GUI thread runs events, not inside SetWidget.
    ASSERT_TRUE(
        PumpUntil([&] { return widget->parentWidget() == WidgetFromHandle(w->GetHWND()); }));
    // The view gets what the fixed controls leave: 200 - 40 - 20 = 140 high, starting at 40. After
    // the resize to 400 by 300 it is 300 - 60 = 240.
    EXPECT_EQ(widget->geometry(), QRect(0, 40, 300, 140));
    EXPECT_TRUE(widget->isVisible());
    w->ResizeClient(400, 300);
    ASSERT_TRUE(PumpUntil([&] { return widget->geometry() == QRect(0, 40, 400, 240); }));
    // Hiding the control has to hide the widget too, as the widget draws itself and does not
    // depend on the control's painting.
    host->SetVisible(false);
    EXPECT_TRUE(PumpUntil([&] { return !widget->isVisible(); }));
}

}  // namespace
