// The messaging module's own rules: the message text format, what the receive callback
// does with each event, and a library that cannot be loaded.
#include "service/im_module.h"

#include "message_test_support.h"
#include "recording_popup.h"

namespace {

using msgtest::RecordingPopup;
using msgtest::ScratchInstall;

TEST(ParseImMessageTest, CasesOfTheMessageFormat) {
    // For a text that must be refused the remaining fields stay null. The loop moves on before
    // comparing them, since a string must not be compared with a null pointer.
    struct Case {
        const char* text;
        bool ok;
        int kind;
        const char* title;
        const char* content;
        const char* link;
    };
    // Kind, title and content must each be closed by "##": "####" has only two separators and
    // fails, "######" has three and gives three empty fields. A link counts only behind a flag
    // that reads as 0 and has its own separator. A kind that is too large stops at the highest
    // int.
    const Case cases[] = {
        {"1##Hello##World##", true, 1, "Hello", "World", ""},
        {"1##Hello##World", false},
        {"2##T##C##0##L1##L2", true, 2, "T", "C", "L1##L2"},
        {"2##T##C##1##L1##L2", true, 2, "T", "C", ""},
        {"2##T##C##5##http://x", true, 2, "T", "C", ""},
        {"2##T##C##0##", true, 2, "T", "C", ""},
        {"2##T##C##http://x", true, 2, "T", "C", ""},  // no flag separator: no link
        {"3##T##C## +0##http://a b", true, 3, "T", "C", "http://a b"},
        {"  -4##T##C##", true, -4, "T", "C", ""},
        {"x##T##C##", true, 0, "T", "C", ""},  // no digits: kind 0
        {"99999999999##T##C##", true, 2147483647, "T", "C", ""},
        {"####", false},
        {"######", true, 0, "", "", ""},
        {"1##标题##内容##0##client://open-browser/https://例子.cn/", true, 1, "标题", "内容",
         "client://open-browser/https://例子.cn/"},
        {"", false},
        {"1", false},
        {"1##T", false},
    };
    for (const Case& c : cases) {
        // The outputs start with values no case expects, so an empty title or link must really
        // have been written by the parser.
        int kind = -99;
        std::string title = "?", content = "?", link = "?";
        ASSERT_EQ(ParseImMessage(c.text, kind, title, content, link), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(title, c.title) << c.text;
        EXPECT_EQ(content, c.content) << c.text;
        EXPECT_EQ(link, c.link) << c.text;
    }
}

class ImModuleTest : public ::testing::Test {
protected:
    // The module is one object for the whole process. It is shut down while ui_ still exists, and
    // then lets go of the pointer, because ui_ is destroyed with the fixture.
    void TearDown() override {
        ImModule::Instance().Shutdown();
        ImModule::Instance().SetUi(nullptr);
        ImModule::Instance().SetLibraryPath("");
    }
    ScratchInstall install_;
    RecordingPopup ui_;
};

TEST_F(ImModuleTest, MessagesFromTheCallbackAreShownAndStoredUnlessMalformedOrEmpty) {
    ImModule& module = ImModule::Instance();
    // The window and the library path are set before Load, which uses both.
    module.SetUi(&ui_);
    module.SetLibraryPath(QOR_IM_LIBRARY);
    ASSERT_TRUE(module.Load());
    // The store is given its user directly, since no sign-in happens in this test.
    module.store().SetUser("u1");

    struct Case {
        int event;
        const char16_t* a;
        const char16_t* b;
        int result;
    };
    // The result tells whether sender and text were both there, not whether the text could be
    // read: the message without its last separator still returns 1 but is neither shown nor
    // stored. Null pointers count as empty.
    const Case cases[] = {
        {kImEventConnected, u"", u"", 1},
        {kImEventMessage, u"localhost", u"1##新闻标题##新闻内容##", 1},
        {kImEventMessage, u"localhost", u"9##Notice##Body##0##https://h/p", 1},
        {kImEventMessage, u"localhost", u"1##dropped##no final separator", 1},
        {kImEventMessage, u"", u"1##no sender##x##", 0},
        {kImEventMessage, u"localhost", u"", 0},
        {kImEventMessage, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ImReceiveCallback(c.event, c.a, c.b), c.result);
    EXPECT_TRUE(module.connected());

    const auto shown = ui_.shown();
    // Of the six message events two get through.
    ASSERT_EQ(shown.size(), 2u);
    // The window shows a fixed sender name, not the "localhost" that came with the event.
    EXPECT_EQ(shown[0].from, "系统管理员");
    EXPECT_EQ(shown[0].kind, 1);
    EXPECT_EQ(shown[0].title, "新闻标题");
    EXPECT_EQ(shown[0].content, "新闻内容");
    EXPECT_EQ(shown[0].text, "1##新闻标题##新闻内容##");
    EXPECT_EQ(shown[1].kind, 9);
    EXPECT_EQ(shown[1].link, "https://h/p");

    std::vector<MessageItem> list;
    ASSERT_TRUE(module.QueryMessagesOfKind(1, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Title, "新闻标题");
    EXPECT_EQ(list[0].From, "系统管理员");
    // The same vector is used again and its first entry must now be the notice, so a query does
    // not append behind old results.
    ASSERT_TRUE(module.QueryMessagesOfKind(4, list)) << "kind 9 is a system notice";
    EXPECT_EQ(list[0].URL, "https://h/p");
    EXPECT_TRUE(module.RemoveMessage(4, list[0].Time, "Notice"));
    // A kind with no messages left makes the query return false.
    EXPECT_FALSE(module.QueryMessagesOfKind(4, list));

    // Signed in elsewhere: the module signs out of the library.
    EXPECT_EQ(ImReceiveCallback(kImEventSignedInElsewhere, u"", u""), 1);
    EXPECT_FALSE(module.connected());

    module.Logout();
    // Logging out hides the window; only Shutdown destroys it and gives up the library.
    EXPECT_EQ(ui_.hides(), 1);
    module.Shutdown();
    EXPECT_EQ(ui_.destroys(), 1);
    EXPECT_EQ(module.popup(), nullptr);
    EXPECT_EQ(module.sdk(), nullptr);
}

// The user's file grown past its bound is cut back when the user signs in to messaging,
// before any message comes (the sign-in here goes nowhere: no server is set).
TEST_F(ImModuleTest, AMessageFileOverItsBoundIsCutAtTheSignIn) {
    ASSERT_TRUE(SetSettingValue("message_file_max_bytes", "65536"));
    std::string xml = "<Messages><System></System><News>";
    // Counting down puts m999 first in the file. A thousand entries of over 200 bytes each come to
    // more than 200,000, well past the bound of 65,536.
    for (int i = 999; i >= 0; --i) {
        xml += "<Message type=\"news\"><Time>2025-01-01 00:00:00</Time><From>s</From><Title>m" +
               std::to_string(i) + "</Title><Content>" + std::string(200, 'c') +
               "</Content><URL></URL></Message>";
    }
    xml += "</News><Recommend></Recommend><Activity></Activity></Messages>";
    const std::filesystem::path file = install_.MessageFile("u1");
    std::filesystem::create_directories(file.parent_path());
    msgtest::WriteFile(file, xml);
    // Makes sure that the file starts out too large; otherwise the check after the sign-in would
    // prove nothing.
    ASSERT_GT(std::filesystem::file_size(file), 65536u);

    ImModule& module = ImModule::Instance();
    module.SetUi(&ui_);
    module.SetLibraryPath(QOR_IM_LIBRARY);
    ASSERT_TRUE(module.Load());
    module.Login("u1", "secret");
    EXPECT_LE(std::filesystem::file_size(file), 65536u);
    EXPECT_TRUE(ui_.shown().empty());
    std::vector<MessageItem> list;
    ASSERT_TRUE(module.QueryMessagesOfKind(kMessageNews, list));
    ASSERT_FALSE(list.empty());
    // The first entry survived, so the cut takes messages from the end of the list.
    EXPECT_EQ(list.front().Title, "m999");
}

TEST_F(ImModuleTest, WithoutTheLibraryTheErrorIsShownAndNothingElseHappens) {
    ImModule& module = ImModule::Instance();
    module.SetUi(&ui_);
    module.SetLibraryPath((install_.root() / "libIM.so").string());
    EXPECT_FALSE(module.Load());
    const auto errors = ui_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("libIM.so"), std::string::npos) << errors[0];
    EXPECT_EQ(module.popup(), nullptr);
    // After a failed Load the calls that follow must return quietly, without a window or a library
    // behind them.
    EXPECT_FALSE(module.Login("u1", "secret"));
    module.Logout();  // reaches no SDK
    // The callback still reports 1 for a complete message, although there is nothing to show it in
    // and no folder for the user is made.
    EXPECT_EQ(ImReceiveCallback(kImEventMessage, u"localhost", u"1##t##c##"), 1);
    EXPECT_TRUE(ui_.shown().empty());
    EXPECT_FALSE(std::filesystem::exists(install_.UserFiles() / "u1"));
}

}  // namespace
