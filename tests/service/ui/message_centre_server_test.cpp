// The message centre against a real XMPP server (prosody on 127.0.0.1): sign-in, a system
// message in the popup and the user's file, a stranger's message ignored, and a second
// sign-in of the account ending this one.
#include <tinyxml.h>

#include "popup_support.h"
#include "prosody_peer.h"

namespace {

using namespace popuptest;
using namespace DuiLib;

// Drives the process-wide messaging module against a local prosody server, with two accounts known
// to it, and checks the popup, the stored messages and the connection state. SetUp writes the
// server settings, gives the module its UI and library, and loads it. The tests then sign in, let
// the server send messages, and pump Qt events until the popup or the connection changes. The
// module outlives a test, so TearDown has to undo what SetUp gave it.
class MessageCentreServerTest : public PopupTest {
protected:
    void SetUp() override {
        PopupTest::SetUp();
        ASSERT_TRUE(server_.ready());
        ASSERT_TRUE(SetSettingValue("ca_file", server_.ca_file()));
        ASSERT_TRUE(SetSettingValue("im_server", server_.server()));
        module_.SetUi(&ui_);
        module_.SetLibraryPath(QOR_IM_LIBRARY);
        ASSERT_TRUE(module_.Load());
        // The cast is unchecked: it relies on RemindUi making a CRemindWnd, which ui_ guarantees
        // here.
        popup_ = static_cast<CRemindWnd*>(module_.popup());
        ASSERT_NE(popup_, nullptr);
    }
    void TearDown() override {
        // Taken before Shutdown, because afterwards the handle is used instead of popup_. popup_
        // is still null when an assertion in SetUp stopped early, since gtest runs TearDown even
        // then.
        HWND hwnd = popup_ != nullptr ? popup_->GetHWND() : nullptr;
        module_.Shutdown();
        module_.SetUi(nullptr);
        module_.SetLibraryPath("");
        if (hwnd != nullptr) EXPECT_TRUE(PumpUntil([&] { return !IsWindow(hwnd); }));
    }
    // Both conditions are needed: the popup can still be visible from an earlier message, so
    // visibility alone would not show that the new one arrived.
    bool ShownTitle(const std::string& title) {
        return PumpUntil(
            [&] { return IsWindowVisible(popup_->GetHWND()) && Text(popup_, "msgTitle") == title; },
            15000);
    }

    msgtest::ScratchInstall install_;
    peers::ProsodyPeer server_{{{"u1", "secret1"}, {"u2", "secret2"}}};
    PageRecorder pages_;
    // Its hook points into pages_, so pages_ must stay declared before it and be destroyed after
    // it.
    RemindUi ui_{pages_.Hook()};
    ImModule& module_ = ImModule::Instance();
    CRemindWnd* popup_ = nullptr;
};

TEST_F(MessageCentreServerTest, SystemMessagesAreShownAndStoredAndStrangersAreNot) {
    ASSERT_TRUE(module_.Login("u1", "secret1"));
    ASSERT_TRUE(PumpUntil([&] { return module_.connected(); }, 15000));

    // The fields are split at "##": kind 1 gives the news caption, then come title and text, and
    // the last field is the link that makes the details button visible.
    ASSERT_TRUE(
        server_.Announce("1##新版本上线##欢迎体验全新的商店。##0##"
                         "client://open-browser/https://example.com/news"));
    ASSERT_TRUE(ShownTitle("新版本上线"));
    EXPECT_EQ(Text(popup_, "remindTitle"), "Brightvale-新闻");
    EXPECT_EQ(Text(popup_, "remindMsg"), "欢迎体验全新的商店。");
    EXPECT_TRUE(Visible(popup_, "viewdetails"));

    // A stranger's message, then the system's: only the second arrives.
    ASSERT_TRUE(server_.Send("u2", "secret2", "u1@localhost",
                             "1##陌生人##点这里##0##"
                             "client://open-browser/https://evil.example/"));
    // This one ends after the text and carries no link, so the button shown for the first message
    // must disappear again.
    ASSERT_TRUE(server_.Announce("1##第二条##内容##"));
    ASSERT_TRUE(ShownTitle("第二条"));
    EXPECT_FALSE(Visible(popup_, "viewdetails"));

    std::vector<MessageItem> news;
    ASSERT_TRUE(module_.QueryMessagesOfKind(1, news));
    // Two entries, newest first. A stored message from u2 would make it three.
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0].Title, "第二条");
    EXPECT_EQ(news[1].Title, "新版本上线");
    EXPECT_EQ(news[1].URL, "client://open-browser/https://example.com/news");
    EXPECT_EQ(news[1].From, "系统管理员");

    // The file itself, in the user's folder below the installation.
    TiXmlDocument doc;
    const std::string text = msgtest::ReadFile(install_.MessageFile("u1"));
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.Error()) << text;
    TiXmlElement* first =
        doc.RootElement()->FirstChildElement("News")->FirstChildElement("Message");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->FirstChildElement("Title")->GetText(), "第二条");
    // Searches the raw text, so the stranger's title is ruled out in the whole file, not just
    // under News.
    EXPECT_EQ(text.find("陌生人"), std::string::npos);

    // A message is named by kind, time and title; the time comes from the query because the test
    // cannot know it beforehand.
    ASSERT_TRUE(module_.RemoveMessage(1, news[0].Time, "第二条"));
    ASSERT_TRUE(module_.QueryMessagesOfKind(1, news));
    // The same vector held two entries before the call, so a query replaces its content and does
    // not append.
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].Title, "新版本上线");

    // Logging out hides the popup; the file stays.
    module_.Logout();
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(popup_->GetHWND()); }));
    EXPECT_FALSE(module_.connected());
    ASSERT_TRUE(module_.QueryMessagesOfKind(1, news));
    EXPECT_EQ(news.size(), 1u);
}

TEST_F(MessageCentreServerTest, ASecondSignInOfTheAccountLogsTheModuleOut) {
    ASSERT_TRUE(module_.Login("u1", "secret1"));
    ASSERT_TRUE(PumpUntil([&] { return module_.connected(); }, 15000));
    // The peer signs u1 in as well. The module must notice the lost connection by itself, as
    // Logout is not called here.
    ASSERT_TRUE(server_.Hold("u1", "secret1", "qor"));
    ASSERT_TRUE(PumpUntil([&] { return !module_.connected(); }, 15000));
    // Announcements now reach the other sign-in, not this one.
    ASSERT_TRUE(server_.Announce("3##之后##x##"));
    // The condition never holds, so this simply pumps events for 500 ms, giving a wrongly
    // delivered message time to show.
    PumpUntil([] { return false; }, 500);
    EXPECT_FALSE(IsWindowVisible(popup_->GetHWND()));
    std::vector<MessageItem> list;
    // With no message of kind 3 received by u1, the query reports failure.
    EXPECT_FALSE(module_.QueryMessagesOfKind(3, list));

    // A new login works again.
    ASSERT_TRUE(module_.Login("u2", "secret2"));
    ASSERT_TRUE(PumpUntil([&] { return module_.connected(); }, 15000));
    ASSERT_TRUE(server_.Announce("3##再次##y##"));
    ASSERT_TRUE(ShownTitle("再次"));
    ASSERT_TRUE(module_.QueryMessagesOfKind(3, list));
    EXPECT_TRUE(std::filesystem::exists(install_.MessageFile("u2")));
}

}  // namespace
