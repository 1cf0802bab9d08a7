// A skin that lacks the frame's controls must not bring the client down: every use of a
// control checks for it.
#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client_frame.h"
#include "foundation_env_client.h"
#include "gtest/gtest.h"

TEST(ClientFrameTest, ASkinWithoutTheFramesControlsIsNoCrash) {
    client_test::Scratch scratch;
    const auto skin = scratch.root() / "skin";
    std::filesystem::create_directories(skin);
    std::ofstream(skin / "skin.xml")
        << R"(<Window size="1002,561" caption="0,0,0,50"><VerticalLayout name="main">)"
           R"(<Label name="alias" text="x" /></VerticalLayout></Window>)";
    DuiLib::CPaintManagerUI::SetInstance(nullptr);
    DuiLib::CPaintManagerUI::SetResourcePath(skin.string().c_str());
    DuiLib::CPaintManagerUI::SetResourceZip("");
    auto* frame = new CClientFrameWnd("sid-1 alice library", nullptr);
    ASSERT_NE(frame->Create(nullptr, "Brightvale", 0x10CF0000, 0x300, 0, 0, 800, 572), nullptr);
    ASSERT_TRUE(ClientProcessor().Start());
    EXPECT_EQ(frame->Control("cart"), nullptr);
    ASSERT_NE(frame->Control("alias"), nullptr);

    // Every path that touches controls, with most of them missing.
    frame->OnLogin("sid-1", "alice");
    frame->SetControlText("alias", "爱丽丝");
    frame->AdjustNickLabelWidth();
    EXPECT_EQ(frame->Control("alias")->GetFixedWidth(), 4 + 3 * 28);
    ClientProcessor().Post(new AddToCartCommand(frame, 2));
    ClientProcessor().Post(new InitChannelCommand(frame));
    ClientProcessor().Post(new LibraryCommand(frame, "http://127.0.0.1:9/lib"));
    frame->SendMessage(WM_SIZE, 0, 0);
    frame->SendMessage(WM_SYSCOMMAND, 0xF030, 0);
    frame->SendMessage(WM_MOUSEWHEEL, 0, 0);
    for (int i = 0; i < 400 && frame->cartCount() != 2; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(frame->cartCount(), 2);
    frame->ResetLogin();
    EXPECT_EQ(std::string(frame->Control("alias")->GetText().GetData()), "点击登录");
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ClientProcessor().StopWithin(5000));
    DuiLib::DestroyWindow(frame->GetHWND());
    delete frame;
}
