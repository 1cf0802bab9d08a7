// The notification popup as a real offscreen window: its texts and link button, where it
// sits, and where its link goes.
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <thread>

#include "popup_support.h"

namespace {

using namespace popuptest;
using namespace DuiLib;

// Creates the popup directly through RemindUi, without the messaging module, and checks its texts,
// position, link handling and closing. Tests feed it with ShowMessage, press buttons through
// Click, and pump events where a window change arrives later. Pages meant for the client end up in
// pages_, and web addresses go to a recording xdg-open. One test uses the module as well, to see
// what a library that cannot be loaded does.
class RemindWndTest : public PopupTest {
protected:
    void SetUp() override {
        PopupTest::SetUp();
        ui_ = std::make_unique<RemindUi>(pages_.Hook());
        popup_ = static_cast<CRemindWnd*>(ui_->CreatePopup());
        ASSERT_NE(popup_, nullptr);
    }
    // Waits until the window is really gone, so that no popup is left over for the next test. The
    // handle is read first because popup_ must not be used after Destroy.
    void TearDown() override {
        if (popup_ != nullptr) {
            HWND hwnd = popup_->GetHWND();
            popup_->Destroy();
            EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
        }
    }
    // Activates the button directly, without mouse events. A failed assertion here leaves just
    // this helper; the calling test goes on.
    void Click(const char* name) {
        auto* button = static_cast<CButtonUI*>(popup_->m_PaintManager.FindControl(name));
        ASSERT_NE(button, nullptr);
        button->Activate();
    }

    PageRecorder pages_;
    std::unique_ptr<RemindUi> ui_;
    CRemindWnd* popup_ = nullptr;
};

TEST_F(RemindWndTest, IsMadeHiddenInTheWorkAreasLowerRightAndShowsEachMessageInPlace) {
    HWND hwnd = popup_->GetHWND();
    // Gives a pending show time to take effect, so that the hidden check means something.
    PumpUntil([] { return false; }, 50);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    RECT work{}, own{};
    ASSERT_TRUE(GetWorkArea(POINT{0, 0}, &work));
    ASSERT_TRUE(GetWindowRect(hwnd, &own));
    EXPECT_EQ(own.right - own.left, 300);
    EXPECT_EQ(own.bottom - own.top, 180);
    // The lower right corner is expected at the work area's width and height. For an area from 0,0
    // to 800,600 the 300 by 180 popup covers 500,420 to 800,600.
    EXPECT_EQ(own.right, work.right - work.left);
    EXPECT_EQ(own.bottom, work.bottom - work.top);

    // From another thread, as the messaging library calls it.
    std::thread([&] {
        // The main thread is blocked in join meanwhile and pumps no events, so ShowMessage must
        // return without waiting for it; otherwise both would hang.
        popup_->ShowMessage("系统管理员", "1##周末活动##全场游戏八折，仅限本周末。##", 1,
                            "周末活动", "全场游戏八折，仅限本周末。", "");
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd); }));
    EXPECT_EQ(Text(popup_, "remindTitle"), "Brightvale-新闻");
    EXPECT_EQ(Text(popup_, "msgTitle"), "周末活动");
    EXPECT_EQ(Text(popup_, "remindMsg"), "全场游戏八折，仅限本周末。");
    EXPECT_FALSE(Visible(popup_, "viewdetails")) << "no link, no button";

    struct Case {
        int kind;
        const char* caption;
        const char* link;
    };
    // Kinds 7 and 0 have no caption of their own and get the general one. Links alternate between
    // set and empty, so the button has to appear and disappear again.
    const Case cases[] = {{2, "Brightvale-推荐", "game/42"},
                          {3, "Brightvale-活动", ""},
                          {7, "Brightvale-系统提示", "client://open-browser/https://example.com/"},
                          {0, "Brightvale-系统提示", ""}};
    for (const Case& c : cases) {
        popup_->ShowMessage("s", "x", c.kind, "标题" + std::to_string(c.kind), "正文", c.link);
        // Read without pumping: called on the window's own thread, ShowMessage has updated the
        // controls by the time it returns.
        EXPECT_EQ(Text(popup_, "remindTitle"), c.caption);
        EXPECT_EQ(Text(popup_, "msgTitle"), "标题" + std::to_string(c.kind));
        EXPECT_EQ(Visible(popup_, "viewdetails"), *c.link != '\0') << c.kind;
    }
    // An empty message text changes nothing.
    popup_->ShowMessage("s", "", 1, "other", "other", "");
    // The title of the last case, kind 0, is still there.
    EXPECT_EQ(Text(popup_, "msgTitle"), "标题0");

    // The position stays where it was put.
    RECT after{};
    ASSERT_TRUE(GetWindowRect(hwnd, &after));
    EXPECT_EQ(after.left, own.left);
    EXPECT_EQ(after.top, own.top);

    Click("closebtn");
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(hwnd); }));
    EXPECT_TRUE(IsWindow(hwnd)) << "closing only hides the popup";
}

TEST_F(RemindWndTest, ScreenshotWithALink) {
    HWND hwnd = popup_->GetHWND();
    popup_->ShowMessage("系统管理员", "x", 3, "新游戏《星海远航》今日上线",
                        "首发三天内购买即送限定皮肤与原声音乐集，先到先得。", "game/42");
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(hwnd); }));
    // Leaves time for painting before the picture is taken.
    PumpUntil([] { return false; }, 100);
    const QImage shot = WidgetFromHandle(hwnd)->grab().toImage();
    // Saved ahead of the size and pixel checks, so the picture is there to look at when one of
    // them fails.
    ASSERT_TRUE(shot.save(QString(QOR_TEST_OUTPUT_DIR) + "/service_remind_popup.png"));
    ASSERT_EQ(shot.width(), 300);
    ASSERT_EQ(shot.height(), 180);
    // Drawn, not blank: the title bar differs from the body.
    EXPECT_NE(shot.pixel(150, 10), shot.pixel(150, 150));
}

// "View details": a web address after the browser prefix reaches the opener; nothing else
// does. Other links are handed to the client as one piece.
TEST_F(RemindWndTest, ViewDetailsOpensOnlyWebAddressesAndHandsOtherLinksToTheStore) {
    msgtest::ScratchInstall scratch;
    RecordingOpener opener(scratch.root());
    // The recording script itself serves as the local program, and the plain file below exists
    // too, so neither is turned down merely for being absent.
    const fs::path program = scratch.root() / "bin" / "xdg-open";
    const fs::path file = scratch.root() / "plain.txt";
    msgtest::WriteFile(file, "x");

    struct Case {
        std::string link;
        const char* page;  // handed to the client, or null
    };
    // The browser prefix counts only at the start: the link with it in the middle goes to the
    // client whole. Spaces, quotes and non-ASCII bytes are percent-encoded to keep the page one
    // piece, while an existing %20 stays and does not become %2520.
    const Case cases[] = {
        {"client://open-browser/file://" + file.string(), nullptr},
        {"client://open-browser/" + file.string(), nullptr},
        {"client://open-browser/" + program.string(), nullptr},
        {"client://open-browser/javascript:alert(1)", nullptr},
        {"client://open-browser/ftp://example.com/x", nullptr},
        {"https://a.example/client://open-browser/https://b.example/",
         "store https://a.example/client://open-browser/https://b.example/"},
        {"game/42 上线 \"x\"", "store game/42%20%E4%B8%8A%E7%BA%BF%20%22x%22"},
        {"search?q=a%20b", "store search?q=a%20b"},
    };
    for (const Case& c : cases) {
        popup_->ShowMessage("s", "x", 1, "t", "c", c.link);
        Click("viewdetails");
        // The popup hides after the click whether or not the link was acted on.
        EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(popup_->GetHWND()); })) << c.link;
    }
    // Last, one that opens, so that the record is complete once it shows.
    popup_->ShowMessage("s", "x", 1, "t", "c", "client://open-browser/https://example.com/p?q=1");
    Click("viewdetails");
    ASSERT_TRUE(PumpUntil([&] { return !opener.record().empty(); }));
    // Time for a late opener from an earlier case to write its line as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An exact match, so any of the refused links reaching the opener would show as an extra line.
    EXPECT_EQ(opener.record(), "https://example.com/p?q=1\n");

    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.page != nullptr) expected.push_back(c.page);
    }
    // Compares order and number too: neither the refused links nor the opened web address may
    // reach the client.
    EXPECT_EQ(pages_.pages(), expected);
}

TEST_F(RemindWndTest, TheErrorBoxOfAMissingLibrary) {
    CMessageBoxRecorder recorder;
    // The recorder is a local, so the earlier host must be put back before the test returns. Up to
    // that point the checks are EXPECT, which do not leave the function.
    IMessageBoxHost* previous = SetMessageBoxHost(&recorder);
    msgtest::ScratchInstall scratch;
    ImModule& module = ImModule::Instance();
    RemindUi ui(pages_.Hook());
    module.SetUi(&ui);
    // Nothing was put at this path in the fresh folder, so loading has to fail.
    module.SetLibraryPath((scratch.root() / "libIM.so").string());
    EXPECT_FALSE(module.Load());
    EXPECT_EQ(module.popup(), nullptr);
    EXPECT_FALSE(module.Login("u1", "secret1"));
    module.Shutdown();
    module.SetUi(nullptr);
    module.SetLibraryPath("");
    SetMessageBoxHost(previous);

    const auto boxes = recorder.Entries();
    // One box for the whole sequence: the refused Login and the Shutdown after the failed Load add
    // none.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(std::string(boxes[0].caption.Str()), "Error");
    EXPECT_NE(std::string(boxes[0].text.Str()).find("libIM.so"), std::string::npos);
}

}  // namespace
