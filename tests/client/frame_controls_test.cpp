// A skin that lacks the frame's controls must not bring the client down: every use of a
// control checks for it.
#include <QCoreApplication>
#include <QFontMetrics>
#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client_frame.h"
#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

// One thread runs the whole scenario: it builds a frame from a skin written on the spot, calls its
// methods directly or through posted commands, and pumps Qt events between steps. A listener on
// the service's queue name counts the logouts the frame sends.
TEST(ClientFrameTest, ASkinWithoutTheFramesControlsIsNoCrash) {
    test_world::Scratch scratch;
    const auto skin = scratch.root() / "skin";
    std::filesystem::create_directories(skin);
    std::ofstream(skin / "skin.xml")
        << R"(<Window size="1002,561" caption="0,0,0,50"><Font name="Noto Sans CJK SC" size="12" />)"
           R"(<Font name="Noto Sans CJK SC" size="20" bold="true" /><VerticalLayout name="main">)"
           R"(<Label name="alias" text="x" font="1" textpadding="3,0,5,0" /></VerticalLayout>)"
           R"(</Window>)";
    DuiLib::CPaintManagerUI::SetInstance(nullptr);
    DuiLib::CPaintManagerUI::SetResourcePath(skin.string().c_str());
    DuiLib::CPaintManagerUI::SetResourceZip("");
    // Atomic because the wait for logouts further down only sleeps, so the count has to rise on
    // another thread.
    std::atomic<int> logouts{0};
    ASSERT_TRUE(StartQueueListener(kServiceQueueName, [&](const char* data, uint32_t size) {
        CommandId id = 0;
        FrameBuffer payload;
        uint32_t length = 0;
        if (UnpackCommandFrame(data, size, &id, &payload, &length) && id == CmdLogout) ++logouts;
    }));
    auto* frame = new CClientFrameWnd("sid-1 alice library", nullptr);
    ASSERT_NE(frame->Create(nullptr, "Brightvale", 0x10CF0000, 0x300, 0, 0, 800, 572), nullptr);
    ASSERT_TRUE(ClientProcessor().Start());
    // Proves the skin really lacks this control, so the cart command below meets a missing one.
    // The label is asserted because it is dereferenced later.
    EXPECT_EQ(frame->Control("cart"), nullptr);
    ASSERT_NE(frame->Control("alias"), nullptr);

    // Every path that touches controls, with most of them missing.
    frame->OnLogin("sid-1", "alice");
    // The nick label holds its whole text as its own font draws it.
    DuiLib::CControlUI* alias = frame->Control("alias");
    for (const char* nick : {"Demo", "爱丽丝", "WWWWWWWWWW", "a爱b", "Mmmmmmmmmmmmmmmmm"}) {
        frame->SetControlText("alias", nick);
        frame->AdjustNickLabelWidth();
        const QFontMetrics metrics(alias->GetManager()->GetFont(alias->GetFont()));
        const QString text = QString::fromUtf8(nick);
        // The 3 and 5 are the left and right textpadding of the label in the skin above; change
        // them together.
        const int room = alias->GetFixedWidth() - 3 - 5;
        // Eliding returns the text unchanged only if it fits the room.
        EXPECT_EQ(metrics.elidedText(text, Qt::ElideRight, room), text) << nick;
        // The upper bound stops an oversized label from passing: a text 60 wide allows a label of
        // at most 76.
        EXPECT_LE(alias->GetFixedWidth(), metrics.horizontalAdvance(text) + 3 + 5 + 8) << nick;
    }
    ClientProcessor().Post(new AddToCartCommand(frame, 2));
    ClientProcessor().Post(new InitChannelCommand(frame));
    ClientProcessor().Post(new LibraryCommand(frame, "http://127.0.0.1:9/lib"));
    frame->SendMessage(WM_SIZE, 0, 0);
    frame->SendMessage(WM_SYSCOMMAND, 0xF030, 0);
    frame->SendMessage(WM_MOUSEWHEEL, 0, 0);
    // Waits at most about two seconds (400 rounds of 5 ms), pumping events so that work queued for
    // this thread can run.
    for (int i = 0; i < 400 && frame->cartCount() != 2; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(frame->cartCount(), 2);
    frame->ResetLogin();
    EXPECT_EQ(std::string(frame->Control("alias")->GetText().GetData()), "点击登录");
    // Two-step logout: the first asks the service, a shut-down then opens the logout page
    // instead of closing the client.
    frame->Logout();
    EXPECT_TRUE(frame->logoutPending());
    frame->QuitOrFinishLogout();
    EXPECT_FALSE(frame->closing());
    for (int i = 0; i < 400 && logouts.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(logouts.load(), 2) << "one from the reset, one from the first step";
    // About 250 ms of pumping lets events still queued by the logout run while the frame exists.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The order matters: posted commands hold the frame's pointer, so the processor stops before
    // the frame is deleted. The listener refers to the local counter, so the queues stop before
    // the test returns.
    EXPECT_TRUE(ClientProcessor().StopWithin(5000));
    DuiLib::DestroyWindow(frame->GetHWND());
    delete frame;
    QueueManager::Instance().StopAll();
}
