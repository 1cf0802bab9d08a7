// The tray icon over a stand-in host, driving a plain framework window the
// way the service's login window does.
#include "platform/duilib/system_tray.h"

#include <thread>
#include <vector>

#include "test_support.h"

using namespace DuiLib;
using duitest::PumpFor;
using duitest::PumpUntil;

namespace {

// 0x800A is WM_APP (0x8000) plus 10, so it lies in the range Windows leaves to applications and
// cannot be mistaken for WM_COMMAND or WM_NULL in the owner's handler.
constexpr UINT kCallback = 0x800A;
constexpr UINT kTrayId = 101;
constexpr UINT kStore = 40004;
constexpr UINT kLibrary = 40010;
constexpr UINT kExit = 40006;

// An owner window that hands its tray messages to the component.
class TrayOwner : public CWindowWnd {
public:
    explicit TrayOwner(CSystemTray& tray) : m_tray(tray) {}
    LPCTSTR GetWindowClassName() const override { return "TrayOwner"; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        if (uMsg == kCallback) {
            // Zero means the component did not take the message, so it falls through to the base
            // class; any other answer is final.
            const LRESULT r = m_tray.OnTrayNotification(wParam, lParam);
            if (r) return r;
        } else if (uMsg == WM_COMMAND) {
            // The command id sits in the low word of wParam. Ids are kept in order of arrival, so
            // a test can check both which items ran and how often.
            commands.push_back(LOWORD(wParam));
            return 0;
        } else if (uMsg == WM_NULL) {
            // One WM_NULL follows each menu shown, even a dismissed one. The count tells a test
            // that a menu is over when no command will come to say so.
            ++nulls;
            return 0;
        }
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }
    std::vector<UINT> commands;
    int nulls = 0;

private:
    CSystemTray& m_tray;
};

class SystemTrayTest : public duitest::DuiTest {
protected:
    void SetUp() override {
        DuiTest::SetUp();
        // Registering again for each test also undoes NotificationAnswers, which leaves an empty
        // menu under the same id. The separator takes a position of its own: store 0, library 1,
        // separator 2, exit 3.
        RegisterMenuResource(
            kTrayId,
            {{kStore, "游戏商店"}, {kLibrary, "我的游戏"}, {0, "", true}, {kExit, "退出"}});
        // The host is set before any Create, so that adding the icon is recorded by the fake.
        tray.SetHost(&host);
        // A failed assertion here makes gtest skip the test body, so no test runs without an owner
        // window.
        ASSERT_NE(owner.Create(nullptr, "Brightvale", WS_POPUP, 0, 0, 0, 10, 10), nullptr);
    }
    // Runs while the members still exist, so messages sent during destruction reach a live owner
    // and tray.
    void TearDown() override { DestroyWindow(owner.GetHWND()); }

    bool CreateTray(const char* tip = "Brightvale") {
        return tray.Create(nullptr, owner.GetHWND(), kCallback, tip, MakeIconHandle(109),
                           kTrayId) != FALSE;
    }

    // The order of these three members matters. Members are destroyed in reverse, so the owner
    // goes before the tray it refers to, and the tray before the host it points to.
    CFakeTrayHost host;
    CSystemTray tray;
    TrayOwner owner{tray};
};

TEST_F(SystemTrayTest, CreateAddsTheIconWithItsTip) {
    ASSERT_TRUE(CreateTray());
    EXPECT_EQ(host.AddCount(), 1);
    EXPECT_TRUE(host.IsShown());
    EXPECT_EQ(host.Tip(), "Brightvale");
    EXPECT_EQ(host.IconId(), 109u);
    // The tip keeps at most 127 characters, counted as characters.
    CFakeTrayHost other;
    CSystemTray second;
    second.SetHost(&other);
    // 120 letters and 10 Chinese characters make 130 characters but 150 bytes in UTF-8. Cutting at
    // 127 characters leaves 7 of the Chinese ones; a cut at 127 bytes would leave two and a piece
    // of a third.
    const std::string longTip = std::string(120, 'a') + "一二三四五六七八九十";
    ASSERT_TRUE(second.Create(nullptr, owner.GetHWND(), kCallback, longTip.c_str(),
                              MakeIconHandle(109), 7));
    EXPECT_EQ(other.Tip(), std::string(120, 'a') + "一二三四五六七");
}

TEST_F(SystemTrayTest, RightClickShowsTheMenuAndPostsTheChoice) {
    ASSERT_TRUE(CreateTray());
    // TRUE makes the first argument a position, so this marks the store entry. The choice below is
    // a different item, which shows that the default does not override what the user picks.
    tray.SetMenuDefaultItem(0, TRUE);
    // The choice holds for one menu: the second right click below finds none and counts as
    // dismissed.
    host.ChooseNext(kLibrary);
    host.Click(WM_RBUTTONUP);
    // The command and the WM_NULL are both awaited, so the null count is settled at 1 before the
    // second menu is opened.
    ASSERT_TRUE(PumpUntil([&] { return !owner.commands.empty() && owner.nulls > 0; }));
    EXPECT_EQ(owner.commands, std::vector<UINT>{kLibrary});
    const auto menu = host.LastMenu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].text, "游戏商店");
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(host.LastMenuDefault(), 0);
    // A dismissed menu posts no command.
    host.Click(WM_RBUTTONUP);
    // No command will arrive to wait for, so the second WM_NULL marks the end of the dismissed
    // menu.
    ASSERT_TRUE(PumpUntil([&] { return owner.nulls == 2; }));
    EXPECT_EQ(owner.commands.size(), 1u);
}

TEST_F(SystemTrayTest, DoubleClickRunsTheDefaultItem) {
    ASSERT_TRUE(CreateTray());
    tray.SetMenuDefaultItem(0, TRUE);
    host.Click(WM_LBUTTONDBLCLK);
    ASSERT_TRUE(PumpUntil([&] { return !owner.commands.empty(); }));
    EXPECT_EQ(owner.commands, std::vector<UINT>{kStore});
    // The double click ran the item directly, without opening a menu.
    EXPECT_EQ(host.MenuCount(), 0);
    // With FALSE the first argument is a command id instead of a position, so 40006 finds the exit
    // entry, which stands at position 3.
    tray.SetMenuDefaultItem(kExit, FALSE);  // by command this time
    host.Click(WM_LBUTTONDBLCLK);
    ASSERT_TRUE(PumpUntil([&] { return owner.commands.size() == 2; }));
    EXPECT_EQ(owner.commands[1], kExit);
}

TEST_F(SystemTrayTest, NotificationAnswers) {
    ASSERT_TRUE(CreateTray());
    // Called directly instead of through the owner window, because the answer itself is under
    // test: 0 leaves the message to others, 1 claims it.
    EXPECT_EQ(tray.OnTrayNotification(99, WM_RBUTTONUP), 0);       // another icon
    EXPECT_EQ(tray.OnTrayNotification(kTrayId, WM_MOUSEMOVE), 1);  // ours, nothing to do
    RegisterMenuResource(kTrayId, {});
    EXPECT_EQ(tray.OnTrayNotification(kTrayId, WM_RBUTTONUP), 0);  // menu cannot be loaded
    // A command would arrive by the message queue, so the queue gets time to run before its
    // absence is checked.
    PumpFor(20);
    EXPECT_TRUE(owner.commands.empty());
}

TEST_F(SystemTrayTest, BalloonsFromAnotherThreadAreShownAndCut) {
    ASSERT_TRUE(CreateTray());
    const std::string text(300, 'x');
    const std::string title = std::string(70, 't');
    std::thread ping(
        [&] { EXPECT_TRUE(tray.ShowBalloon(text.c_str(), title.c_str(), NIIF_NONE, 10)); });
    // The worker finishes without the GUI thread running any events, so ShowBalloon does not wait
    // for the balloon to appear.
    ping.join();
    ASSERT_TRUE(PumpUntil([&] { return !host.Balloons().empty(); }));
    const auto b = host.Balloons()[0];
    // 300 characters are cut to 255 and 70 to 63, the sizes of the Win32 text buffers (256 and 64)
    // less the terminator. The timeout is given in seconds, so 10 becomes 10000 ms.
    EXPECT_EQ(b.text.GetLength(), 255);
    EXPECT_EQ(b.title.GetLength(), 63);
    EXPECT_EQ(b.timeoutMs, 10000u);
    tray.RemoveIcon();
    EXPECT_FALSE(tray.ShowBalloon("警告", "警告"));
}

TEST_F(SystemTrayTest, TheIconComesBackWithTheTaskbarUnlessRemovedOrHidden) {
    ASSERT_TRUE(CreateTray());
    // A new taskbar has lost its icons, so the icon is added again: the count goes from 1 to 2
    // with the same tip.
    tray.OnTaskbarCreated();
    EXPECT_EQ(host.AddCount(), 2);
    EXPECT_EQ(host.Tip(), "Brightvale");
    tray.HideIcon();
    // While the icon is hidden a new taskbar adds nothing. ShowIcon then makes the third add.
    tray.OnTaskbarCreated();
    EXPECT_EQ(host.AddCount(), 2);
    tray.ShowIcon();
    EXPECT_EQ(host.AddCount(), 3);
    tray.RemoveIcon();
    // After RemoveIcon there is nothing to restore, so the count stays at 3.
    tray.OnTaskbarCreated();
    EXPECT_EQ(host.AddCount(), 3);
    EXPECT_FALSE(host.IsShown());
}

TEST_F(SystemTrayTest, TheEndOfTheMessageLoopRemovesTheIcon) {
    ASSERT_TRUE(CreateTray());
    // The quit is queued before the loop starts, so the loop ends by itself. The test never calls
    // RemoveIcon, so the one removal counted below comes from the loop's end.
    PostQuitMessage(0);
    CPaintManagerUI::MessageLoop();
    EXPECT_FALSE(host.IsShown());
    EXPECT_EQ(host.RemoveCount(), 1);
    EXPECT_FALSE(tray.ShowBalloon("text"));
}

}  // namespace

// How the desktop's trays report the icon's clicks: a single click, a double click, or both for
// one double click. Each gesture opens once; the right button always gives the menu.
TEST(TrayActivationFilterTest, EachGestureOpensOnceWhateverTheTrayReports) {
    using F = TrayActivationFilter;
    constexpr int kInterval = 400;
    struct Report {
        // One report from the tray, its time in the unit of kInterval, and the mouse message the
        // filter should answer with, 0 for none.
        F::Reason reason;
        long long at;
        UINT message;
    };
    struct Case {
        const char* tray;
        std::vector<Report> reports;
    };
    // In the burst, the click at 1600 comes 600 after the one that opened but 300 after the report
    // before it, and is still swallowed: the interval runs from the latest report. At 2100 the gap
    // is 500, so a new gesture opens. Middle and unknown reports start no interval, as the click
    // at 1020 opens just 10 after one.
    const std::vector<Case> cases = {
        {"single click only (KDE, AppIndicator)", {{F::kClick, 1000, WM_LBUTTONDBLCLK}}},
        {"double click only", {{F::kDoubleClick, 1000, WM_LBUTTONDBLCLK}}},
        {"click then double click for one gesture (X11, Windows)",
         {{F::kClick, 1000, WM_LBUTTONDBLCLK}, {F::kDoubleClick, 1250, 0}}},
        {"two single clicks far apart open twice",
         {{F::kClick, 1000, WM_LBUTTONDBLCLK}, {F::kClick, 2000, WM_LBUTTONDBLCLK}}},
        {"a burst of reports stays one gesture",
         {{F::kClick, 1000, WM_LBUTTONDBLCLK},
          {F::kDoubleClick, 1300, 0},
          {F::kClick, 1600, 0},
          {F::kClick, 2100, WM_LBUTTONDBLCLK}}},
        {"the menu is never swallowed",
         {{F::kClick, 1000, WM_LBUTTONDBLCLK},
          {F::kContext, 1100, WM_RBUTTONUP},
          {F::kContext, 1150, WM_RBUTTONUP}}},
        {"middle and unknown reports do nothing",
         {{F::kMiddleClick, 1000, 0}, {F::kOther, 1010, 0}, {F::kClick, 1020, WM_LBUTTONDBLCLK}}},
        {"a clock at zero still opens", {{F::kClick, 0, WM_LBUTTONDBLCLK}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tray);
        // The filter remembers earlier reports, so each case starts with a fresh one.
        F filter(kInterval);
        for (const Report& r : c.reports) EXPECT_EQ(filter.Take(r.reason, r.at), r.message) << r.at;
    }
}
