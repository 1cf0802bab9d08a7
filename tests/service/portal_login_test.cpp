// Passport and portal login against the local portal.
#include "service/portal_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/md5.h"
#include "service_fixture.h"

namespace service_test {
namespace {

using PassportLoginTest = ServiceTest;

// Holds what one login gives back. The meaning of text depends on ok: the portal's sid after a
// success, the message for the user after a failure.
struct LoginResult {
    bool ok = false;
    std::string text;
    bool activated = true;
};

// Starts from a fresh result on each call, so no text or flag carries over from an earlier login.
LoginResult Login(const std::string& name, const std::string& password) {
    LoginResult result;
    result.ok = PassportLogin(name, password, result.text, result.activated);
    return result;
}

TEST_F(PassportLoginTest, EveryPassportReplyThatIsNotASignInGivesItsMessage) {
    struct Case {
        const char* reply;  // one scripted reply of the passport
        const char* text;
    };
    // Has the signed-in status and all three values, so only its size can make the login fail. It
    // is a named string because the table below keeps a pointer into it.
    const std::string big = std::string(R"({"json":{"status":1,"msg":")") + std::string(5000, 'x') +
                            R"(","data":{"ppinfOrvek":"a","pprdigOrvek":"b","ppmdigOrvek":"c"}}})";
    // The message follows from the status, not from the "msg" text, but the "msg" key has to be
    // there: status 7 with an empty "msg" still gives its own message, and without the key it
    // gives the network error. An unknown status such as 42 gets the general text.
    const Case cases[] = {
        {R"({"json":{"status":-2,"msg":"m"}})", "参数错误"},
        {R"({"json":{"status":2,"msg":"m"}})", "用户被禁止登录"},
        {R"({"json":{"status":3,"msg":"m"}})", "通行证格式不正确"},
        {R"({"json":{"status":4,"msg":"m"}})", "暂时不能登录，请稍后重试"},
        {R"({"json":{"status":5,"msg":"m"}})", "尝试次数太多，请30分钟后再试"},
        {R"({"json":{"status":6,"msg":"m"}})", "用户不存在"},
        {R"({"json":{"status":7,"msg":""}})", "用户名或密码错误"},
        {R"({"json":{"status":42,"msg":"m"}})", "登陆出错，请稍后重试"},
        // Without "msg" every failing status is a network error.
        {R"({"json":{"status":-2}})", kNetworkErrorText},
        {R"({"json":{"status":7}})", kNetworkErrorText},
        {R"({"json":{"status":42}})", kNetworkErrorText},
        // A signed-in status whose values are missing, no status, no JSON, too large.
        {R"({"json":{"status":1,"msg":"ok","data":{"ppinfOrvek":"a","pprdigOrvek":"b"}}})",
         kNetworkErrorText},
        {R"({"json":{"status":8,"msg":"ok"}})", kNetworkErrorText},
        {R"({"json":{"msg":"no status"}})", kNetworkErrorText},
        {R"({"body":"<html>busy</html>"})", kNetworkErrorText},
        {big.c_str(), kNetworkErrorText},
    };
    for (const Case& c : cases) {
        Script("passport", "/sso/gettoken", c.reply);
        LoginResult result = Login("alice", "alice-pass1");
        EXPECT_FALSE(result.ok) << c.reply;
        EXPECT_EQ(result.text, c.text) << c.reply;
        EXPECT_TRUE(result.activated);
    }
    // Status 8 counts as signed in, so a login does not show this text in the cases above; it is
    // asked for directly.
    EXPECT_EQ(PassportErrorText(8), "通行证还未激活");
    // None of them went on to the portal's login.
    EXPECT_TRUE(Requests("login").empty());
    EXPECT_EQ(ServiceContext::Instance().user_name(), "");

    // With no passport to answer, the result must be the same network error as for an unreadable
    // reply.
    Mode("passport", "down");
    LoginResult down = Login("alice", "alice-pass1");
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.text, kNetworkErrorText);
}

TEST_F(PassportLoginTest, SignsInToAPortalSessionAndNeverTracesThePasswordDigest) {
    ServiceContext::Instance().set_install_source("oem-7");
    // Debug traces on, into a file, while the login runs.
    SetEnv("QOR_DEBUG_TRACE", "1");
    std::string trace_path = install().string() + "/trace.txt";
    int trace = open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(trace, 0);
    // Keeps a copy of the real stderr, because the next call makes descriptor 2 write to the trace
    // file.
    int saved = dup(2);
    dup2(trace, 2);
    LoginResult result = Login("alice", "alice-pass1");
    // Put back before the next ASSERT can leave the test; otherwise stderr would stay pointed at
    // the file for the tests that follow.
    dup2(saved, 2);
    close(saved);
    close(trace);

    ASSERT_TRUE(result.ok) << result.text;
    // Only the start of the sid is checked, as the rest belongs to the session.
    EXPECT_EQ(result.text.rfind("sid-alice-", 0), 0u) << result.text;
    EXPECT_TRUE(result.activated);
    EXPECT_EQ(ServiceContext::Instance().user_name(), "alice");

    const std::string digest = Md5Digest("alice-pass1").HexDigest();
    std::vector<LoggedRequest> passport = Requests("/sso/gettoken");
    ASSERT_EQ(passport.size(), 1u);
    EXPECT_EQ(passport[0].args["username"], "alice@qor.test");
    // The passport gets the MD5 digest in place of the password. The same digest is searched for
    // in the trace below, as it is what signs the user in.
    EXPECT_EQ(passport[0].args["password"], digest);
    std::vector<LoggedRequest> login = Requests("login");
    ASSERT_EQ(login.size(), 1u);
    // The three values from the passport's reply are pushed on to the portal in this order,
    // followed by the install source as "key".
    EXPECT_EQ(login[0].push_order,
              (std::vector<std::string>{"ppinfOrvek", "pprdigOrvek", "ppmdigOrvek", "key"}));
    EXPECT_EQ(login[0].push["key"], "oem-7");

    std::ifstream in(trace_path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(traced.find(digest), std::string::npos);
    EXPECT_EQ(traced.find("alice-pass1"), std::string::npos);
}

TEST_F(PassportLoginTest, NotActivatedAccountAndPortalLoginFailures) {
    // bob's passport answers status 8: signed in, but not activated.
    LoginResult bob = Login("bob", "bob-pass1");
    ASSERT_TRUE(bob.ok) << bob.text;
    EXPECT_EQ(bob.text.rfind("sid-bob-", 0), 0u);
    EXPECT_FALSE(bob.activated);
    EXPECT_EQ(ServiceContext::Instance().user_name(), "bob");

    struct Case {
        const char* reply;
        const char* text;
    };
    // The passport answers normally here, so each failure comes from the portal's step. A failing
    // code, or data without a sid, gives the login error; a reply with no code or no data, one
    // that is not JSON, or a closed connection gives the network error.
    const Case cases[] = {
        {R"({"status":500,"json":{"code":500,"data":{}}})", kLoginErrorText},
        {R"({"json":{"code":200}})", kNetworkErrorText},
        {R"({"json":{"code":200,"data":{}}})", kLoginErrorText},
        {R"({"json":{"data":{"sid":"x"}}})", kNetworkErrorText},
        {R"({"body":"not json"})", kNetworkErrorText},
        {R"({"action":"close"})", kNetworkErrorText},
    };
    for (const Case& c : cases) {
        // The successful login above left a name behind. Clearing it for each case lets the last
        // check show that a failed login stores none.
        ServiceContext::Instance().set_user_name("");
        Script("api", "login", c.reply);
        LoginResult result = Login("alice", "alice-pass1");
        EXPECT_FALSE(result.ok) << c.reply;
        EXPECT_EQ(result.text, c.text) << c.reply;
        EXPECT_EQ(ServiceContext::Instance().user_name(), "") << c.reply;
    }
}

TEST_F(PassportLoginTest, QueryValuesArePercentEncoded) {
    // A name no login window lets through still cannot add keys to the passport's query.
    LoginResult result = Login("eve&password=0 x", "pw");
    EXPECT_FALSE(result.ok);
    std::vector<LoggedRequest> passport = Requests("/sso/gettoken");
    ASSERT_EQ(passport.size(), 1u);
    EXPECT_EQ(passport[0].args["username"], "eve&password=0 x@qor.test");
    EXPECT_EQ(passport[0].args["password"], Md5Digest("pw").HexDigest());
}

}  // namespace
}  // namespace service_test
