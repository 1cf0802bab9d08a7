// The messaging library against a real prosody and against servers it must refuse.

#include <chrono>
#include <string>

#include "fake_xmpp_peer.h"
#include "im_test_support.h"
#include "prosody_peer.h"

namespace im_test {
namespace {

const std::string kCjkBody = "系统通知：您的游戏已更新 ok 😀";
const std::u16string kCjkBody16 = u"系统通知：您的游戏已更新 ok 😀";

class ImSdkServerTest : public SdkFixture {
protected:
    peers::ProsodyPeer server_{{{"u1", "secret1"}, {"u2", "secret2"}}};

    void SetUp() override {
        SdkFixture::SetUp();
        ASSERT_TRUE(server_.ready());
        settings_.Set("ca_file", server_.ca_file());
    }

    void SignIn() {
        ASSERT_TRUE(Login(u"u1", u"secret1", server_.server()));
        ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventConnected));
    }

    std::vector<ImEvent> Messages() {
        std::vector<ImEvent> messages;
        for (auto& e : EventLog::Instance().Events()) {
            if (e.event == kImEventMessage) messages.push_back(e);
        }
        return messages;
    }
};

// Who may send: the setting im_sender, by default the bare domain of the server. The
// message that must be dropped goes first; once the heard one arrives the dropped one
// had its chance on the same stream.
struct SenderCase {
    const char* name;
    const char* im_sender;  // "" leaves the setting unset
    bool system_is_heard;   // else the user u2 is the sender
};
void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.name; }

class ImSdkSenderTest : public ImSdkServerTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(ImSdkSenderTest, DeliversOnlyTheSystemSendersMessages) {
    const SenderCase& c = GetParam();
    if (*c.im_sender != '\0') settings_.Set("im_sender", c.im_sender);
    SignIn();
    if (c.system_is_heard) {
        ASSERT_TRUE(server_.Send("u2", "secret2", "u1@localhost", "from a stranger"));
        ASSERT_TRUE(server_.Announce(kCjkBody));
    } else {
        ASSERT_TRUE(server_.Announce("from the server"));
        ASSERT_TRUE(server_.Send("u2", "secret2", "u1@localhost", kCjkBody));
    }
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventMessage));
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].a, c.system_is_heard ? u"localhost" : u"u2@localhost");
    EXPECT_EQ(messages[0].b, kCjkBody16);
    EXPECT_EQ(EventLog::Instance().Count(kImEventConnected), 1);
}

INSTANTIATE_TEST_SUITE_P(Senders, ImSdkSenderTest,
                         ::testing::Values(SenderCase{"DefaultIsTheDomain", "", true},
                                           SenderCase{"Configured", "U2@LocalHost", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImSdkServerTest, SecondSignInOfTheAccountEndsThisOne) {
    SignIn();
    // The same account and resource signs in elsewhere: the server ends this stream.
    ASSERT_TRUE(server_.Hold("u1", "secret1", "qor"));
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventSignedInElsewhere));
    // The other sign-in keeps the account: announcements reach it, not this library.
    ASSERT_TRUE(server_.Announce("after the take-over"));
    EXPECT_TRUE(Messages().empty());
    auto events = EventLog::Instance().Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kImEventConnected);
    EXPECT_EQ(events[1].event, kImEventSignedInElsewhere);
}

TEST_F(ImSdkServerTest, LogoutLoginAgainAndShutDownWhileConnected) {
    SignIn();
    sdk_->Logout();
    ASSERT_TRUE(Login(u"u1", u"secret1", server_.server()));
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventConnected, 2));
    ASSERT_TRUE(server_.Announce("still here"));
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventMessage));
    // A message the callback never hands back is freed with the object.
    auto start = std::chrono::steady_clock::now();
    ReleaseSdk();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ImSdkServerTest, SignsInAgainAfterTheServerWasGone) {
    SignIn();
    ASSERT_TRUE(server_.Restart());
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventConnected, 2));
    ASSERT_TRUE(server_.Announce("back again"));
    ASSERT_TRUE(EventLog::Instance().WaitFor(kImEventMessage));
    EXPECT_EQ(EventLog::Instance().Count(kImEventSignedInElsewhere), 0);
}

// Servers that must never see the password: no TLS offered, a certificate from a CA the
// installation does not trust, a certificate for another name, a connection reset in
// the middle of STARTTLS (which must not end the program with SIGPIPE either).
class ImSdkRefusedServerTest : public SdkFixture,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(ImSdkRefusedServerTest, NeverSendsThePassword) {
    peers::FakeXmppPeer server(GetParam());
    ASSERT_TRUE(server.ready());
    settings_.Set("ca_file", server.ca_file());
    ASSERT_TRUE(Login(u"u1", u"secret1", server.server()));
    std::vector<std::string> seen = server.ReportsUntilClosed();
    ASSERT_GE(seen.size(), 2u) << "no connection reached the server";
    EXPECT_EQ(seen.front(), "OPEN");
    EXPECT_EQ(seen.back(), "CLOSED");
    for (const auto& word : seen) EXPECT_NE(word, "AUTH");
    std::string mode = GetParam();
    if (mode == "untrusted" || mode == "wrongname") {
        EXPECT_EQ(seen[1], "TLS-FAILED");
    }
    EXPECT_EQ(EventLog::Instance().Count(kImEventConnected), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ImSdkRefusedServerTest,
                         ::testing::Values("notls", "untrusted", "wrongname", "hangup"),
                         [](const auto& info) { return std::string(info.param); });

using ImSdkTest = SdkFixture;

// A server that takes the connection and never answers: the stop does not hang on it.
TEST_F(ImSdkTest, ShutdownWhileTheServerSaysNothingIsBounded) {
    peers::FakeXmppPeer server("silent");
    ASSERT_TRUE(server.ready());
    settings_.Set("ca_file", server.ca_file());
    ASSERT_TRUE(Login(u"u1", u"secret1", server.server()));
    ASSERT_TRUE(server.WaitFor("OPEN"));
    auto start = std::chrono::steady_clock::now();
    ReleaseSdk();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(server.WaitFor("CLOSED"));
}

// Arguments that cannot make a sign-in are refused before anything starts.
TEST_F(ImSdkTest, LoginRefusesUnusableArguments) {
    struct Case {
        const char16_t* user;
        const char16_t* password;
        const char16_t* server;
    };
    const char16_t broken[] = {u'a', 0xD800, u'b', 0};
    const Case cases[] = {
        {u"", u"pw", u"localhost"},
        {u"a@b", u"pw", u"localhost"},
        {u"a/b", u"pw", u"localhost"},
        {u"a b", u"pw", u"localhost"},
        {broken, u"pw", u"localhost"},
        {nullptr, u"pw", u"localhost"},
        {u"u1", u"", u"localhost"},
        {u"u1", nullptr, u"localhost"},
        {u"u1", u"pw", u""},
        {u"u1", u"pw", u"localhost:0"},
        {u"u1", u"pw", u"localhost:70000"},
        {u"u1", u"pw", u"localhost:x"},
        {u"u1", u"pw", u"local host"},
        {u"u1", u"pw", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(sdk_->Login(c.user, c.password, c.server, 1));
    }
    // The installation names a CA file that is not there.
    settings_.Set("ca_file", "/nonexistent/qor-ca.crt");
    EXPECT_FALSE(sdk_->Login(u"u1", u"pw", u"localhost", 1));
}

}  // namespace
}  // namespace im_test
