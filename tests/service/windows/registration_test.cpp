// The registration, activation and agreement windows with the portal's pages in the real
// browser engine: the page commands they send, what a foreign page cannot do, and the
// agreement text.
#include <thread>

#include "browser/cef_web_browser.h"
#include "browser/trusted_pages.h"
#include "core/md5.h"
#include "engine_test_support.h"
#include "service/db/user_data.h"
#include "service/service_context.h"
#include "service/ui/register_window_wnd.h"
#include "service/ui/service_tray.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;
using namespace DuiLib;
using portal_peer::JsonDoc;

// "用户协议" in CP936, a bold run, a paragraph and a \u character.
constexpr char kEulaRtf[] =
    "{\\rtf1\\ansi\\ansicpg936\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 SimSun;}}"
    "{\\colortbl;\\red0\\green0\\blue0;}\\f0\\fs20 Brightvale \\'d3\\'c3\\'bb\\'a7\\'d0\\'ad"
    "\\'d2\\'e9\\par{\\b 1.} Terms of use\\par \\u20320?\\u22909? world}";

class EngineRegistrationTest : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        if (HasFatalFailure()) return;
        SetTrustedWebHosts({portal().Address("api_server")});
        ServiceContext::Instance().set_install_source("oem'\"x");
        Control(R"({"op":"set","auto_commands":false})");
        login_ = CreateLoginWindow();
        ASSERT_NE(login_, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return login_->nameedit != nullptr; }));
    }
    void TearDown() override {
        if (login_ != nullptr) {
            login_->CloseEULA();
            login_->CloseRegisterWindow();
        }
        if (window_thread_.joinable()) {
            // The window's thread waits for this one to run the window's end.
            EXPECT_TRUE(PumpUntil([&] { return window_returned_.load(); }));
            window_thread_.join();
        }
        GetWebBrowser()->Close();
        SetTrustedWebHosts({});
        WindowsTest::TearDown();
    }

    // Opens the registration window as its button does, on a thread of its own so that
    // the test goes on while the modal loop runs; true once its page has loaded.
    bool OpenRegistration() {
        window_thread_ = std::thread([this] {
            login_->HideLogin();
            login_->ShowRegisterWindow();
            window_returned_ = true;
        });
        return PumpUntil([&] { return PageCalled("setDevice"); }, std::chrono::seconds(30));
    }

    // The arguments of the portal's logged page calls of fn.
    std::vector<std::vector<std::string>> PageCalls(const std::string& fn) {
        std::vector<std::vector<std::string>> out;
        JsonDoc log(portal().Control(R"({"op":"log"})"));
        for (JsonNode* entry : log.Items({"entries"})) {
            if (JsonDoc::Text(JsonDoc::Find(entry, {"kind"})) != "call") continue;
            if (JsonDoc::Text(JsonDoc::Find(entry, {"fn"})) != fn) continue;
            std::vector<std::string> args;
            if (JsonNode* list = JsonDoc::Find(entry, {"args"})) {
                for (JsonIterator it = JsonBegin(list); it != nullptr && it != JsonEnd(list); ++it)
                    args.push_back(JsonDoc::Text(*it));
            }
            out.push_back(args);
        }
        return out;
    }
    bool PageCalled(const std::string& fn) { return !PageCalls(fn).empty(); }

    // The registration page sends a page command.
    void PageSends(const std::string& page, const std::string& url) {
        Control(R"({"op":"next","page":")" + page + R"(","action":{"command":")" + url + "\"}}");
    }

    CFrameWindowWnd* login_ = nullptr;
    std::thread window_thread_;
    std::atomic<bool> window_returned_{false};
};

TEST_F(EngineRegistrationTest, TheRegistrationPageGetsItsValuesAndItsSuccessStartsTheClient) {
    ASSERT_TRUE(OpenRegistration());
    ASSERT_TRUE(login_->register_open());
    CRegisterWindowWnd* window = login_->register_window();
    ASSERT_NE(window, nullptr);
    Settle(std::chrono::milliseconds(300));
    ASSERT_TRUE(SaveScreenshot(window->GetHWND(), "register_window"));

    // The install source reaches the page as one intact string; the device as its digest.
    EXPECT_EQ(PageCalls("setSource"), (std::vector<std::vector<std::string>>{{"oem'\"x"}}));
    EXPECT_EQ(PageCalls("setDevice"),
              (std::vector<std::vector<std::string>>{{Md5Digest("disk_id:20261217").HexDigest()}}));

    // While it is open, neither the login window nor the tray's pages open.
    login_->ShowLogin();
    EXPECT_FALSE(login_->login_shown());
    login_->PostMessage(WM_COMMAND, kMenuLibrary, 0);
    Settle(std::chrono::milliseconds(400));
    EXPECT_FALSE(ClientStarted());

    ASSERT_EQ(SaveCredentials("old", "old-pw"), kDbOk);
    PageSends("register", "client://register-success/S-new,erin_7,pw,with,commas");
    const std::vector<std::string> start = ClientStart(std::chrono::seconds(20));
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(start[0], "env:S-new");
    EXPECT_EQ(start[3], "arg:erin_7");
    ServiceContext& context = ServiceContext::Instance();
    EXPECT_EQ(context.sid(), "S-new");
    EXPECT_EQ(context.user_name(), "erin_7");
    EXPECT_EQ(window_ui_.im_logins(), std::vector<std::string>{"erin_7/pw,with,commas"});
    std::string name, password;
    EXPECT_NE(LoadCachedCredentials(name, password), kDbOk) << "the cache is forgotten";
    EXPECT_TRUE(PumpUntil([&] { return !login_->register_open(); }));
    EXPECT_FALSE(login_->login_shown());
}

TEST_F(EngineRegistrationTest, AHeldSessionStaysAndUnusableNamesDoNothing) {
    ServiceContext& context = ServiceContext::Instance();
    context.set_sid("HELD");
    ASSERT_TRUE(OpenRegistration());

    // Names that cannot be one plain path component are refused: nothing changes.
    for (const char* tail : {"S,..,pw", "S,a/b,pw", "S,,pw", "S,a%20b/c,pw", "S,.,pw"}) {
        PageSends("register", std::string("client://register-success/") + tail);
    }
    Settle(std::chrono::milliseconds(1500));
    EXPECT_FALSE(ClientStarted());
    EXPECT_TRUE(login_->register_open());
    EXPECT_EQ(context.user_name(), "");

    // No commas: the whole tail is name and password; the held session stays.
    PageSends("register", "client://register-success/frank");
    const std::vector<std::string> start = ClientStart(std::chrono::seconds(20));
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(start[0], "env:HELD");
    EXPECT_EQ(start[3], "arg:frank");
    EXPECT_EQ(context.sid(), "HELD");
    EXPECT_EQ(context.user_name(), "frank");
    EXPECT_EQ(window_ui_.im_logins(), std::vector<std::string>{"frank/frank"});
}

TEST_F(EngineRegistrationTest, AForeignPagesCommandsAreDropped) {
    ASSERT_TRUE(OpenRegistration());
    engine_test::LocalHttpServer foreign;
    foreign.Page(
        "/evil",
        "<html><body>evil<iframe hidden src='client://register-success/S-evil,mallory,pw'></iframe>"
        "<iframe hidden src='client://goto-login/'></iframe><iframe hidden "
        "src='client://register-license/'></iframe>"
        "</body></html>");
    GetWebBrowser()->LoadURL(foreign.Url("/evil").c_str());
    ASSERT_TRUE(PumpUntil([&] { return GetWebBrowser()->GetURL() == foreign.Url("/evil"); }));
    Settle(std::chrono::milliseconds(1500));
    EXPECT_FALSE(ClientStarted());
    EXPECT_EQ(ServiceContext::Instance().sid(), "");
    EXPECT_TRUE(login_->register_open()) << "goto-login from a foreign page did nothing";
    EXPECT_FALSE(login_->eula_open());
    EXPECT_EQ(PageCalls("setSource").size(), 1u) << "only the registration page gets values";
}

TEST_F(EngineRegistrationTest, TheAgreementShowsTheRtfAndHoldsUpNoOtherCommand) {
    {
        std::ofstream out(install() / "EULA.rtf", std::ios::binary);
        out << kEulaRtf;
    }
    ASSERT_TRUE(OpenRegistration());
    PageSends("register", "client://register-license/");
    ASSERT_TRUE(PumpUntil([&] { return login_->eula_window() != nullptr; }));
    CEULAWnd* eula = login_->eula_window();
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(eula->GetHWND()); }));
    ASSERT_NE(eula->eula, nullptr);
    EXPECT_EQ(eula->eula->GetText().Str(), "Brightvale 用户协议\n1. Terms of use\n你好 world");
    Settle(std::chrono::milliseconds(200));
    ASSERT_TRUE(SaveScreenshot(eula->GetHWND(), "eula_window"));

    // A second request while it is open does nothing; the agreement's modal loop holds up
    // no other command: "goto-login" closes both windows and shows the login window.
    PageSends("register", "client://register-license/");
    Settle(std::chrono::milliseconds(600));
    EXPECT_EQ(login_->eula_window(), eula);
    PageSends("register", "client://goto-login/");
    EXPECT_TRUE(PumpUntil([&] { return !login_->register_open() && !login_->eula_open(); },
                          std::chrono::seconds(20)));
    EXPECT_TRUE(PumpUntil([&] { return login_->login_shown(); }));
    EXPECT_TRUE(login_->eula_window() == nullptr);
}

TEST_F(EngineRegistrationTest, AnAccountNotYetActivatedOpensTheActivationPage) {
    Control(R"({"op":"user","name":"gina3","password":"pw-g","status":8})");
    login_->nameedit->SetText("gina3");
    login_->pwdedit->SetText("pw-g");
    login_->QueueLogin();
    ASSERT_TRUE(PumpUntil([&] { return login_->register_open(); }, std::chrono::seconds(20)));
    ServiceContext& context = ServiceContext::Instance();
    const std::string ssid = context.ssid();
    ASSERT_FALSE(ssid.empty());
    EXPECT_TRUE(context.sid().empty());
    ASSERT_TRUE(
        PumpUntil([&] { return GetWebBrowser()->GetURL() == ActivationPageBaseUrl() + ssid; },
                  std::chrono::seconds(20)));
    CRegisterWindowWnd* window = login_->register_window();
    ASSERT_NE(window, nullptr);
    RECT rc{};
    ASSERT_TRUE(GetClientRect(window->GetHWND(), &rc));
    EXPECT_EQ(rc.right - rc.left, 308);
    EXPECT_EQ(rc.bottom - rc.top, 315);
    Settle(std::chrono::milliseconds(300));
    ASSERT_TRUE(SaveScreenshot(window->GetHWND(), "activation_window"));
    EXPECT_TRUE(PageCalls("setSource").empty()) << "the activation page gets no values";

    // The login button only hides the window while the activation is pending.
    login_->QueueLogin();
    PageSends("activation", "client://activation-success/gina3");
    const std::vector<std::string> start = ClientStart(std::chrono::seconds(20));
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(start[0], "env:" + ssid);
    EXPECT_EQ(start[3], "arg:gina3");
    EXPECT_EQ(context.sid(), ssid);
    EXPECT_TRUE(window_ui_.im_logins().empty());
    EXPECT_TRUE(PumpUntil([&] { return !login_->register_open(); }));
}

}  // namespace
