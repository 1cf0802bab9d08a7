// The tray icon and its menu over a stand-in tray host, owned by the real login window, and
// the upgrade window alone.
#include <thread>

#include "core/single_instance.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/ui/register_window_wnd.h"
#include "service/ui/service_tray.h"
#include "service/ui/upgrade_confirm_wnd.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;
using namespace DuiLib;

// Drives a fake tray host and the real login window from the test's own thread, where a page
// request is judged by the program start it causes. SetUp puts the host in place before the login
// window and the tray are made, and the tests then click on the host or post menu commands to the
// window. Posted work and window changes take effect only while messages are pumped, so results
// are awaited and not read at once.
class TrayTest : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        ServiceTray().SetHost(&host_);  // the tray keeps the host it was first made with
        login_ = CreateLoginWindow();
        ASSERT_NE(login_, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return login_->nameedit != nullptr; }));
        ASSERT_TRUE(CreateServiceTray(login_));
    }
    void TearDown() override {
        ServiceTray().RemoveIcon();
        WindowsTest::TearDown();
    }

    // The page the stand-in client was started on ("" without one), or nullopt when it
    // was not started within the time.
    std::optional<std::string> StartedPage(std::chrono::milliseconds timeout) {
        // Waits up to the timeout. A recorded start lists an "env:" entry first, then the "arg:"
        // entries, and a page comes last: with "arg:store" at the end, dropping the four
        // characters of "arg:" gives "store". Three entries or fewer mean no page was passed.
        std::vector<std::string> start = ClientStart(timeout);
        if (start.empty()) return std::nullopt;
        // Without this the next call could take the same start for a new one.
        ForgetClientStart();
        return start.size() > 3 ? start.back().substr(4) : std::string();
    }

    // The process's tray lives as long as the process, and so does its host.
    static CFakeTrayHost& Host() {
        // Never deleted, so the tray can't be left with a dangling host at process exit.
        static auto* host = new CFakeTrayHost();
        return *host;
    }

    CFakeTrayHost& host_ = Host();
    CFrameWindowWnd* login_ = nullptr;
};

TEST_F(TrayTest, TheIconsMenuAndDoubleClickOpenTheirPages) {
    EXPECT_TRUE(host_.IsShown());
    EXPECT_EQ(host_.Tip().Str(), "Brightvale");
    EXPECT_EQ(host_.IconId(), kTrayIcon);

    host_.Click(WM_LBUTTONDBLCLK);
    EXPECT_EQ(StartedPage(std::chrono::seconds(10)), "store") << "the default item";

    struct Case {
        UINT command;
        bool from_menu;    // chosen in the menu, else sent as the window's command
        const char* page;  // null: nothing starts
    };
    // The info and community pages have no entry in the tray menu, so their commands can only be
    // posted to the window.
    const Case cases[] = {{kMenuStore, true, "store"}, {kMenuLibrary, true, "library"},
                          {kMenuInfo, false, "info"},  {kMenuCommunity, false, "community"},
                          {40007, false, nullptr},     {40003, false, nullptr},
                          {40011, false, nullptr},     {0, true, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.from_menu) {
            // The choice is set before the click, as the menu opened by the click takes it.
            host_.ChooseNext(c.command);
            host_.Click(WM_RBUTTONUP);
        } else {
            login_->PostMessage(WM_COMMAND, c.command, 0);
        }
        // A start ends the wait early, but proving that none comes takes the whole time, hence the
        // short 400 ms.
        EXPECT_EQ(StartedPage(std::chrono::milliseconds(c.page ? 10000 : 400)),
                  c.page ? std::optional<std::string>(c.page) : std::nullopt);
    }
    const std::vector<TrayMenuItem> menu = host_.LastMenu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].text.Str(), "游戏商店");
    EXPECT_EQ(menu[1].text.Str(), "我的游戏");
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(menu[3].text.Str(), "退出");
    EXPECT_EQ(host_.LastMenuDefault(), 0);
}

TEST_F(TrayTest, PagesAreDroppedWhileTheAgreementWindowIsOpen) {
    ASSERT_TRUE(SetSettingValue("install_dir", install().string()));
    std::atomic<bool> returned{false};
    // ShowEULA returns only after the window has closed, so it runs on a second thread while this
    // one keeps pumping.
    std::thread eula([&] {
        login_->ShowEULA();
        returned = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return login_->eula_window() != nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(login_->eula_window()->GetHWND()); }));
    for (UINT command : {kMenuStore, kMenuLibrary, kMenuInfo, kMenuCommunity}) {
        login_->PostMessage(WM_COMMAND, command, 0);
    }
    host_.Click(WM_LBUTTONDBLCLK);
    // One wait covers all five requests, the four commands and the double click.
    EXPECT_EQ(StartedPage(std::chrono::milliseconds(600)), std::nullopt);
    // Nor does the login window show while it is open.
    login_->ShowLogin();
    EXPECT_FALSE(login_->login_shown());

    login_->CloseEULA();
    // Pump before joining: a blocked join would stop the messages that the other thread needs to
    // finish.
    EXPECT_TRUE(PumpUntil([&] { return returned.load(); }));
    eula.join();
    EXPECT_FALSE(login_->eula_open());
    login_->PostMessage(WM_COMMAND, kMenuLibrary, 0);
    EXPECT_EQ(StartedPage(std::chrono::seconds(10)), "library");
}

TEST_F(TrayTest, ExitAsksWhileAGameRunsAndEndsOnConsent) {
    MutexHolder game(GameMutexName);
    ASSERT_TRUE(game.held());
    RunningGame running;
    running.game_id = "g-1";
    running.game_name = "星际远航";
    running.game_row_id = 7;
    ServiceContext::Instance().set_running_game(running);
    // The handle can still be tested with IsWindow once the window is gone, when login_ must no
    // longer be used.
    HWND hwnd = login_->GetHWND();

    boxes_.Answer(IDCANCEL);
    host_.ChooseNext(kMenuExit);
    host_.Click(WM_RBUTTONUP);
    ASSERT_TRUE(PumpUntil([&] { return boxes_.Entries().size() == 1; }));
    const CMessageBoxRecorder::Entry box = boxes_.Entries()[0];
    EXPECT_EQ(box.text.Str(), "星际远航 正在运行，退出将中断游戏？");
    EXPECT_EQ(box.caption.Str(), "警告");
    // The low four bits of the type select the buttons; icon and default-button flags are ignored.
    EXPECT_EQ(box.type & 0x0F, MB_OKCANCEL);
    Settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(IsWindow(hwnd)) << "cancelled: the service goes on";
    EXPECT_TRUE(host_.IsShown());

    boxes_.Answer(IDOK);
    host_.ChooseNext(kMenuExit);
    host_.Click(WM_RBUTTONUP);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); })) << "consent closes the login window";
    // The recorder keeps the cancelled box too, so the second question makes two.
    EXPECT_EQ(boxes_.Entries().size(), 2u);
    EXPECT_EQ(LoginWindow(), nullptr);
}

TEST_F(TrayTest, ExitWithoutAGameAsksNothing) {
    HWND hwnd = login_->GetHWND();
    host_.ChooseNext(kMenuExit);
    host_.Click(WM_RBUTTONUP);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
    EXPECT_TRUE(boxes_.Entries().empty());
}

class UpgradeWindowTest : public WindowsTest {};

TEST_F(UpgradeWindowTest, ShowsTheVersionAndStartsTheUpdaterOnlyWhenConfirmed) {
    struct Case {
        const char* button;
        bool starts;
    };
    // The refusing round comes first, so ClientStarted is checked before any updater has been
    // started.
    for (const Case c : {Case{"closebtn", false}, Case{"updatebtn", true}}) {
        SCOPED_TRACE(c.button);
        CUpgradeConfirmWnd* window = ShowUpgradeWindow("0.4.4.1");
        ASSERT_NE(window, nullptr);
        HWND hwnd = window->GetHWND();
        ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd); }));
        ASSERT_NE(window->versionlbl, nullptr);
        EXPECT_EQ(window->versionlbl->GetText().Str(), "发现新版本[ V0.4.4.1 ]，是否进行更新？");
        RECT rc{};
        ASSERT_TRUE(GetClientRect(hwnd, &rc));
        EXPECT_EQ(rc.right - rc.left, 376);
        EXPECT_EQ(rc.bottom - rc.top, 230);
        if (c.starts) ASSERT_TRUE(SaveScreenshot(hwnd, "upgrade_window"));

        // Comparing with a std::string compares the text, not the pointers.
        static_cast<CButtonUI*>(c.button == std::string("updatebtn") ? window->updatebtn
                                                                     : window->closebtn)
            ->Activate();
        EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
        if (c.starts) {
            const std::vector<std::string> start = ClientStart();
            ASSERT_EQ(start.size(), 2u) << "the updater, with no arguments";
            EXPECT_EQ(start[1], "arg:" + (install() / "qorupdate").string());
        } else {
            Settle(std::chrono::milliseconds(300));
            EXPECT_FALSE(ClientStarted());
        }
        // A quit message left over from this window could otherwise disturb the next round's
        // pumping.
        DrainQuit();
    }
}

}  // namespace
