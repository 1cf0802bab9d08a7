// The login window as a real offscreen window: the form's checks, signing in against the
// local portal with and without keeping the credentials, the Enter key, and the buttons.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "service/db/user_data.h"
#include "service/service_context.h"
#include "tests/driver/message_box_log.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;
using namespace DuiLib;

class LoginWindowTest : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        if (HasFatalFailure()) return;
        login_ = CreateLoginWindow();
        ASSERT_NE(login_, nullptr);
        PumpUntil([&] { return login_->nameedit != nullptr; });
        ASSERT_NE(login_->nameedit, nullptr);
    }

    void Fill(const std::string& name, const std::string& password, bool save) {
        login_->nameedit->SetText(name.c_str());
        login_->pwdedit->SetText(password.c_str());
        login_->savepwd->Selected(save);
    }
    void TearDown() override {
        SetLoginRetryIntervalForTesting(kLoginRetryInterval);
        WindowsTest::TearDown();
    }

    // Runs the login command here, as the processor would.
    void RunLogin() { UserLoginCommand<CFrameWindowWnd>(LoginWindow()).Execute(); }
    // The sign-ins that reached the passport so far.
    int PassportTries() {
        int n = 0;
        for (const auto& request : Requests()) n += request.path == "/sso/gettoken";
        return n;
    }
    static std::string LabelText(CLabelUI* label) { return label->GetText().Str(); }

    CFrameWindowWnd* login_ = nullptr;
};

TEST_F(LoginWindowTest, TheFormsChecksShowTheirMessageAndSendNothing) {
    struct Case {
        const char* name;
        const char* password;
        const char* alert;   // alertlbl afterwards
        const char* alert1;  // alertlbl1 afterwards
    };
    const Case cases[] = {
        {"", "secret", "请输入账号名称", ""},
        {"1abc", "secret", "账号名称格式不正确", ""},
        {"ab-c", "secret", "账号名称格式不正确", ""},
        {"_abc", "secret", "账号名称格式不正确", ""},
        {"用户名", "secret", "账号名称格式不正确", ""},
        {"abc", "", "", "请输入密码"},
        {"ab", "secret", "账号名称或密码不正确", ""},
        {"a23456789012345678901", "secret", "账号名称或密码不正确", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        login_->alertlbl1->SetText("");
        Fill(c.name, c.password, true);
        RunLogin();
        EXPECT_EQ(LabelText(login_->alertlbl), c.alert);
        EXPECT_EQ(LabelText(login_->alertlbl1), c.alert1);
        EXPECT_TRUE(login_->alertlbl->IsVisible() || login_->alertlbl1->IsVisible());
        // The form stays as it was.
        EXPECT_EQ(login_->nameedit->GetText().Str(), c.name);
    }
    EXPECT_TRUE(Requests("").empty()) << "no check reaches the portal";

    // A name of 3 and of 20 characters and a 1-character password pass every check: the
    // passport is asked (the portal knows neither user, so its refusal shows).
    for (const char* name : {"a_1", "a2345678901234567890"}) {
        Fill(name, "p", true);
        RunLogin();
        EXPECT_FALSE(LabelText(login_->alertlbl).empty());
        EXPECT_NE(LabelText(login_->alertlbl), "账号名称或密码不正确");
    }
    int passport_requests = 0;
    for (const auto& request : Requests()) passport_requests += request.path == "/sso/gettoken";
    EXPECT_EQ(passport_requests, 2);
    EXPECT_FALSE(ClientStarted());
}

TEST_F(LoginWindowTest, SigningInKeepsOrForgetsTheCredentialsAsTheCheckBoxSays) {
    Control(R"({"op":"user","name":"carol1","password":"pw-one"})");
    Control(R"({"op":"user","name":"dave2","password":"pw-two"})");
    ServiceContext& context = ServiceContext::Instance();

    // Kept: the window hides, the client starts with the session, the messaging login
    // follows, and a new login window comes up filled in.
    login_->ShowLogin();
    Fill("carol1", "pw-one", true);
    context.logged_out = true;
    static_cast<CButtonUI*>(login_->loginbtn)->Activate();
    // The session is set before the client starts and the logged-out mark is cleared: wait
    // for the whole login, not only its first step.
    ASSERT_TRUE(PumpUntil([&] {
        return !context.sid().empty() && !context.logged_out.load() && ClientStart().size() >= 4;
    }));
    const std::vector<std::string> start = ClientStart();
    ASSERT_GE(start.size(), 4u);
    EXPECT_EQ(start[0], "env:" + context.sid());
    EXPECT_EQ(start[2], "arg:-");
    EXPECT_EQ(start[3], "arg:carol1");
    EXPECT_FALSE(login_->login_shown());
    EXPECT_FALSE(context.logged_out.load());
    EXPECT_EQ(window_ui_.im_logins(), std::vector<std::string>{"carol1/pw-one"});
    std::string name, password;
    ASSERT_EQ(LoadCachedCredentials(name, password), kDbOk);
    EXPECT_EQ(name, "carol1");
    EXPECT_EQ(password, "pw-one");

    // The next start fills the form in and, with automatic login on for the account,
    // signs in at once.
    ServiceSettings settings;
    settings.device_private_key = "device key";
    settings.auto_login = 1;
    ASSERT_EQ(SaveServiceVersion("carol1", settings), kDbOk);
    ReleaseLoginWindow();
    PumpUntil([] { return false; }, std::chrono::milliseconds(30));
    DrainQuit();
    context.set_sid("");
    ForgetClientStart();
    login_ = CreateLoginWindow();
    ASSERT_NE(login_, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return login_->nameedit != nullptr; }));
    EXPECT_EQ(login_->nameedit->GetText().Str(), "carol1");
    EXPECT_EQ(login_->pwdedit->GetText().Str(), "pw-one");
    EXPECT_TRUE(login_->savepwd->IsSelected());
    ASSERT_TRUE(PumpUntil([&] { return !context.sid().empty(); })) << "automatic login";
    const std::vector<std::string> automatic = ClientStart();
    ASSERT_GE(automatic.size(), 4u);
    EXPECT_EQ(automatic[3], "arg:carol1");

    // Not kept: the form empties, the check box is set again and the cache is gone.
    context.set_sid("");
    ForgetClientStart();
    Fill("dave2", "pw-two", false);
    RunLogin();
    EXPECT_FALSE(context.sid().empty());
    EXPECT_EQ(login_->nameedit->GetText().Str(), "");
    EXPECT_EQ(login_->pwdedit->GetText().Str(), "");
    EXPECT_TRUE(login_->savepwd->IsSelected());
    EXPECT_NE(LoadCachedCredentials(name, password), kDbOk);
    const std::vector<std::string> second = ClientStart();
    ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(second[3], "arg:dave2");

    // With a session held the login button only hides the window.
    ForgetClientStart();
    login_->ShowLogin();
    Fill("dave2", "pw-two", true);
    RunLogin();
    EXPECT_FALSE(login_->login_shown());
    Settle(std::chrono::milliseconds(200));
    EXPECT_FALSE(ClientStarted());
}

// A start with saved credentials reads the user's settings in the window, and every read
// of them reports the version held at that moment to the portal ("stp"), ahead of the
// automatic login; a start without saved credentials reads nothing and reports nothing.
TEST_F(LoginWindowTest, AStartWithSavedCredentialsReportsTheHeldVersionBeforeSigningIn) {
    Control(R"({"op":"user","name":"frank3","password":"pw-three"})");
    ServiceContext& context = ServiceContext::Instance();
    struct Case {
        const char* label;
        bool saved, auto_login;
    };
    const Case cases[] = {
        {"saved, automatic login", true, true},
        {"saved, no automatic login", true, false},
        {"nothing saved", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReleaseLoginWindow();
        PumpUntil([] { return false; }, std::chrono::milliseconds(30));
        DrainQuit();
        context.set_sid("");
        ForgetClientStart();
        const std::size_t seen = Requests().size();
        auto reports = [&] {
            std::vector<std::string> order;
            const std::vector<service_test::LoggedRequest> all = Requests();
            for (std::size_t i = seen; i < all.size(); ++i) {
                service_test::LoggedRequest request = all[i];
                if (request.endpoint == "platform_log" && request.push["type"] == "stp") {
                    order.push_back("stp:" + request.push["param1"]);
                } else if (request.path == "/sso/gettoken") {
                    order.push_back("login");
                }
            }
            return order;
        };
        if (c.saved) {
            ASSERT_EQ(SaveCredentials("frank3", "pw-three"), kDbOk);
        } else {
            DeleteCachedCredentials();
        }
        ServiceSettings row;
        row.version_info = "0.4.3.150";
        row.device_private_key = "device key";
        row.auto_login = c.auto_login ? 1 : 0;
        ASSERT_EQ(SaveServiceVersion("frank3", row), kDbOk);
        ServiceSettings held;
        held.version_info = "0.4.3.120";  // what start-up read before the window
        context.set_settings(held);

        login_ = CreateLoginWindow();
        ASSERT_NE(login_, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return login_->nameedit != nullptr; }));
        if (!c.saved) {
            Settle(std::chrono::milliseconds(300));
            EXPECT_TRUE(reports().empty());
            continue;
        }
        const std::vector<std::string> expected =
            c.auto_login ? std::vector<std::string>{"stp:0.4.3.120", "login"}
                         : std::vector<std::string>{"stp:0.4.3.120"};
        EXPECT_TRUE(PumpUntil([&] { return reports().size() >= expected.size(); }));
        EXPECT_EQ(reports(), expected);
    }
}

// The caret is in the name field when the window first shows, and the form's focus agrees
// with it: the window's activation does not move it to the password.
TEST_F(LoginWindowTest, TheCaretStartsInTheNameField) {
    login_->ShowLogin();
    ASSERT_TRUE(PumpUntil([&] {
        QLineEdit* name = login_->nameedit->GetNativeEdit();
        QLineEdit* password = login_->pwdedit->GetNativeEdit();
        return IsWindowVisible(login_->GetHWND()) && name && name->isVisible() && password &&
               password->isVisible() && QApplication::focusWidget() != nullptr;
    }));
    EXPECT_EQ(QApplication::focusWidget(), login_->nameedit->GetNativeEdit());
    EXPECT_EQ(login_->paintManager().GetFocus(), login_->nameedit);
    ASSERT_TRUE(SaveScreenshot(login_->GetHWND(), "login_window_first"));
}

// Each time the window shows, the caret is in the field to fill in: 账号 when it is empty,
// else 密码; the form's focus and the keyboard's agree. A window already shown keeps its
// caret where the person put it.
TEST_F(LoginWindowTest, EachShowPutsTheCaretInTheFieldToFillIn) {
    struct Case {
        const char* label;
        const char* name;  // in the form before the show
        bool clear;        // shown after a sign-out, the form emptied
        const char* focus;
    };
    const Case cases[] = {
        {"first show, nothing saved", "", false, "nameedit"},
        {"after ✕, the name filled in", "erin", false, "pwdedit"},
        {"after ✕ again, the name filled in", "erin", false, "pwdedit"},
        {"after a sign-out", "erin", true, "nameedit"},
        {"after ✕, the name emptied", "", false, "nameedit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Hidden with the ✕, as the person does.
        if (login_->login_shown()) static_cast<CButtonUI*>(login_->closebtn)->Activate();
        ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(login_->GetHWND()); }));
        Fill(c.name, "", true);
        ShowLoginWindow(c.clear);
        CEditUI* expected = c.focus == std::string("nameedit") ? login_->nameedit : login_->pwdedit;
        EXPECT_TRUE(PumpUntil([&] {
            return IsWindowVisible(login_->GetHWND()) &&
                   QApplication::focusWidget() == expected->GetNativeEdit() &&
                   login_->paintManager().GetFocus() == expected;
        })) << "focus on "
            << (login_->paintManager().GetFocus()
                    ? login_->paintManager().GetFocus()->GetName().Str()
                    : std::string("nothing"));
    }
    // Shown again while shown: the caret stays where the person put it.
    login_->pwdedit->SetFocus();
    ASSERT_TRUE(
        PumpUntil([&] { return QApplication::focusWidget() == login_->pwdedit->GetNativeEdit(); }));
    ShowLoginWindow(false);
    Settle(std::chrono::milliseconds(100));
    EXPECT_EQ(login_->paintManager().GetFocus(), login_->pwdedit);
}

// A sign-in that fails shows the window with its reason, also when it was the automatic one
// at start with the window hidden. One that may pass (no answer, a server's error) is tried
// again while the window shows, until it goes through; a refusal of the password is not, and
// neither is anything once the person closed the window.
TEST_F(LoginWindowTest, AFailedSignInShowsWhyAndOneThatMayPassIsTriedAgain) {
    Control(R"({"op":"user","name":"gina4","password":"pw-four"})");
    ServiceContext& context = ServiceContext::Instance();
    SetLoginRetryIntervalForTesting(std::chrono::milliseconds(300));
    struct Case {
        const char* label;
        const char* server;
        const char* endpoint;
        const char* replies;
        const char* password;  // the saved one
        const char* reason;
        bool signs_in;      // by a later try
        bool down = false;  // the server's port is closed until the reason shows
    };
    const Case cases[] = {
        {"passport answers 500", "passport", "/sso/gettoken",
         R"({"status":500,"body":"Internal Server Error","times":2})", "pw-four",
         "网络错误，请稍后重试", true},
        {"passport drops the connection", "passport", "/sso/gettoken",
         R"({"action":"close","times":1})", "pw-four", "网络错误，请稍后重试", true},
        // Refused at once: the failure comes back while the new window is still being made.
        {"passport down", "passport", "/sso/gettoken", "", "pw-four", "网络错误，请稍后重试", true,
         true},
        {"portal's login answers 500", "api", "login",
         R"({"status":500,"json":{"code":500},"times":1})", "pw-four", "登陆出错，请稍后重试",
         true},
        {"the password changed elsewhere", "passport", "/sso/gettoken", "", "old-password",
         "用户名或密码错误", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReleaseLoginWindow();
        PumpUntil([] { return false; }, std::chrono::milliseconds(30));
        DrainQuit();
        context.set_sid("");
        ForgetClientStart();
        Control(R"({"op":"clear_scripts"})");
        if (*c.replies != '\0') Script(c.server, c.endpoint, c.replies);
        if (c.down) Mode(c.server, "down");
        ASSERT_EQ(SaveCredentials("gina4", c.password), kDbOk);
        ServiceSettings row;
        row.device_private_key = "device key";
        row.auto_login = 1;
        ASSERT_EQ(SaveServiceVersion("gina4", row), kDbOk);
        const int tries_before = PassportTries();

        login_ = CreateLoginWindow();
        ASSERT_NE(login_, nullptr);
        ASSERT_TRUE(PumpUntil([&] {
            return IsWindowVisible(login_->GetHWND()) && login_->alertlbl->IsVisible() &&
                   LabelText(login_->alertlbl) == c.reason;
        })) << LabelText(login_->alertlbl);
        EXPECT_TRUE(login_->login_shown());
        if (c.down) Mode(c.server, "up");
        if (c.signs_in) {
            if (c.label == cases[0].label) {
                ASSERT_TRUE(SaveScreenshot(login_->GetHWND(), "login_window_server_error"));
            }
            // The reason stays in sight while the sign-in is tried again.
            bool blank = false;
            ASSERT_TRUE(PumpUntil([&] {
                if (context.sid().empty() && login_->login_shown() &&
                    LabelText(login_->alertlbl).empty())
                    blank = true;
                return !context.sid().empty();
            })) << "signed in later";
            EXPECT_FALSE(blank);
            EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(login_->GetHWND()); }));
            EXPECT_FALSE(login_->login_shown());
            EXPECT_GE(ClientStart().size(), 4u);
            EXPECT_GE(PassportTries() - tries_before, c.down ? 1 : 2);
        } else {
            // Several intervals pass: no other try, the reason stays.
            Settle(std::chrono::milliseconds(1500));
            EXPECT_EQ(PassportTries() - tries_before, 1);
            EXPECT_TRUE(context.sid().empty());
            EXPECT_EQ(LabelText(login_->alertlbl), c.reason);
            EXPECT_FALSE(ClientStarted());
        }
    }

    // A failure that may pass, then the person closes the window or starts to type: no more
    // tries of ours.
    context.set_sid("");
    Control(R"({"op":"clear_scripts"})");
    Script("passport", "/sso/gettoken", R"({"status":500,"body":"","times":-1})");
    const std::function<void()> takeovers[] = {
        [&] { static_cast<CButtonUI*>(login_->closebtn)->Activate(); },
        [&] { emit login_->pwdedit->GetNativeEdit()->textEdited("pw-fo"); },
    };
    for (const auto& takeover : takeovers) {
        Fill("gina4", "pw-four", true);
        const int before = PassportTries();
        RunLogin();
        EXPECT_TRUE(login_->login_shown());
        takeover();
        Settle(std::chrono::milliseconds(1500));
        EXPECT_EQ(PassportTries() - before, 1);
        EXPECT_TRUE(context.sid().empty());
    }
}

TEST_F(LoginWindowTest, EnterMovesTheFocusToAnEmptyFieldOrSignsIn) {
    login_->ShowLogin();
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(login_->GetHWND()); }));
    QWidget* widget = WidgetFromHandle(login_->GetHWND());
    ASSERT_NE(widget, nullptr);
    auto press_enter = [&] {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : widget;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
        Settle(std::chrono::milliseconds(30));
    };
    struct Case {
        const char* name;
        const char* password;
        const char* focus;  // the field with the focus afterwards, or null: signed in
    };
    // A session is held, so signing in only hides the window.
    ServiceContext::Instance().set_sid("HELD");
    const Case cases[] = {{"", "", "nameedit"}, {"", "pw", "nameedit"}, {"abc", "", "pwdedit"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        Fill(c.name, c.password, true);
        login_->paintManager().SetFocus(nullptr);
        press_enter();
        CControlUI* focus = login_->paintManager().GetFocus();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->GetName().Str(), c.focus);
        EXPECT_TRUE(login_->login_shown());
    }
    Fill("abc", "pw", true);
    press_enter();
    EXPECT_TRUE(PumpUntil([&] { return !login_->login_shown(); }));
}

TEST_F(LoginWindowTest, CloseHidesAndShowWithClearingEmptiesTheForm) {
    ServiceContext& context = ServiceContext::Instance();
    ASSERT_EQ(SaveCredentials("erin", "pw"), kDbOk);
    ShowLoginWindow(false);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(login_->GetHWND()); }));
    ASSERT_TRUE(SaveScreenshot(login_->GetHWND(), "login_window"));

    context.logged_out = true;
    static_cast<CButtonUI*>(login_->closebtn)->Activate();
    EXPECT_FALSE(login_->login_shown());
    EXPECT_FALSE(context.logged_out.load());
    EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(login_->GetHWND()); }));

    Fill("erin", "pw", false);
    ShowLoginWindow(true);
    EXPECT_TRUE(login_->login_shown());
    EXPECT_EQ(login_->nameedit->GetText().Str(), "");
    EXPECT_EQ(login_->pwdedit->GetText().Str(), "");
    EXPECT_TRUE(login_->savepwd->IsSelected());
    std::string name, password;
    EXPECT_NE(LoadCachedCredentials(name, password), kDbOk);

    // A failed sign-in's message in the form, as the user sees it.
    Fill("a_1", "p", true);
    RunLogin();
    ASSERT_TRUE(SaveScreenshot(login_->GetHWND(), "login_window_refused"));
}

TEST_F(LoginWindowTest, MessageBoxLogRecordsEachBoxOnOneLineAndAnswersIt) {
    const fs::path log = install() / "boxes.txt";
    struct Case {
        bool cancel;
        MessageBoxButtons buttons;
        MessageBoxAnswer answer;
    };
    const Case cases[] = {{false, MessageBoxButtons::kOkCancel, MessageBoxAnswer::kOk},
                          {true, MessageBoxButtons::kOkCancel, MessageBoxAnswer::kCancel},
                          {true, MessageBoxButtons::kOk, MessageBoxAnswer::kOk}};
    for (const Case& c : cases) {
        std::unique_ptr<IMessageBoxHost> host = MakeMessageBoxLog(log.string(), c.cancel);
        SetMessageBoxHost(host.get());
        MessageBoxRequest request;
        request.caption = "警告";
        request.text = "游戏 正在运行\t退出？\n";
        request.buttons = c.buttons;
        EXPECT_EQ(window_ui_.ShowMessageBox(request), c.answer);
        SetMessageBoxHost(&boxes_);
    }
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"警告\t游戏 正在运行 退出？ \tokcancel",
                                               "警告\t游戏 正在运行 退出？ \tokcancel",
                                               "警告\t游戏 正在运行 退出？ \tok"}));
}

}  // namespace
