// The login window's own sign-ins under a window manager: the one at start, its retries and
// the sign-in again after a lost session never raise or activate a window; the person keeps
// working in the window that has the focus. A sign-in the person asks for comes forward.
#include <QApplication>
#include <QLineEdit>
#include <QWidget>
#include <memory>

#include "service/db/user_data.h"
#include "service/ping_thread.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;
using namespace std::chrono_literals;

constexpr char kNetworkError[] = "网络错误，请稍后重试";

class LoginFocusTest : public WindowsTest {
protected:
    void SetUp() override {
        WindowsTest::SetUp();
        if (HasFatalFailure()) return;
        SetLoginRetryIntervalForTesting(300ms);
        SetPingRetryPausesForTesting(0ms, 0ms);
        // The window the person works in.
        other_ = std::make_unique<QWidget>();
        other_->setWindowTitle("编辑器");
        other_->setGeometry(40, 40, 500, 400);
        other_->show();
        other_->raise();
        other_->activateWindow();
        ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == other_.get(); }))
            << "the window manager gave the focus to no window";
    }
    void TearDown() override {
        ReleaseLoginWindow();
        other_.reset();
        SetLoginRetryIntervalForTesting(kLoginRetryInterval);
        SetPingRetryPausesForTesting(kPingRetryPauses[0], kPingRetryPauses[1]);
        WindowsTest::TearDown();
    }

    int PassportTries() {
        int n = 0;
        for (const auto& request : Requests()) n += request.path == "/sso/gettoken";
        return n;
    }
    bool LoginShown() {
        return login_ != nullptr && DuiLib::IsWindowVisible(login_->GetHWND()) &&
               login_->login_shown();
    }
    std::string Reason() { return login_->alertlbl->GetText().Str(); }
    // Keeps the GUI thread working until the condition holds; every moment the focus was
    // anywhere but in the person's window is counted.
    bool PumpKeepingFocus(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = 15s) {
        return PumpUntil(
            [&] {
                if (QApplication::activeWindow() != other_.get()) ++focus_lost_;
                return condition();
            },
            limit);
    }

    std::unique_ptr<QWidget> other_;
    CFrameWindowWnd* login_ = nullptr;
    int focus_lost_ = 0;
};

TEST_F(LoginFocusTest, OwnSignInsAndTheirRetriesLeaveTheFocusWithThePerson) {
    ServiceContext& context = ServiceContext::Instance();
    Control(R"({"op":"user","name":"gina4","password":"pw-four"})");
    ASSERT_EQ(SaveCredentials("gina4", "pw-four"), kDbOk);
    ServiceSettings row;
    row.device_private_key = "device key";
    row.auto_login = 1;
    ASSERT_EQ(SaveServiceVersion("gina4", row), kDbOk);

    // The sign-in at start is held by the passport while the person works in another
    // window; then it fails: the window shows why, behind the person's window, and tries
    // again every interval while the passport fails.
    Mode("passport", "stall");
    login_ = CreateLoginWindow();
    ASSERT_NE(login_, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return PassportTries() == 1; }));
    other_->raise();
    other_->activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == other_.get(); }));
    Script("passport", "/sso/gettoken", R"({"status":500,"body":"","times":-1})");
    Mode("passport", "normal");
    Control(R"({"op":"release"})");
    ASSERT_TRUE(PumpKeepingFocus([&] { return LoginShown() && Reason() == kNetworkError; }))
        << Reason();
    const int tries = PassportTries();
    ASSERT_TRUE(PumpKeepingFocus([&] { return PassportTries() >= tries + 2; }));
    ASSERT_TRUE(SaveScreenshot(login_->GetHWND(), "login_window_behind_another"));
    // Back: the next try signs in and the window goes.
    Control(R"({"op":"clear_scripts"})");
    ASSERT_TRUE(PumpKeepingFocus([&] { return !context.sid().empty(); }));
    EXPECT_TRUE(PumpKeepingFocus([&] { return !LoginShown(); }));
    EXPECT_EQ(focus_lost_, 0) << "a sign-in of the window's own took the focus";

    // The API is away long enough for the ping to lose the session: the window shows why,
    // behind the person's window, and signs in again by itself once the API is back.
    ForgetClientStart();
    Mode("api", "down");
    for (int pass = 0; pass < 3; ++pass) PingPass();
    ASSERT_TRUE(context.sid().empty());
    ASSERT_TRUE(PumpKeepingFocus([&] { return LoginShown() && Reason() == kNetworkError; }))
        << Reason();
    const int lost_tries = PassportTries();
    ASSERT_TRUE(PumpKeepingFocus([&] { return PassportTries() >= lost_tries + 2; }))
        << "no sign-in again after the lost session";
    EXPECT_TRUE(context.sid().empty());
    Mode("api", "up");
    ASSERT_TRUE(PumpKeepingFocus([&] { return !context.sid().empty(); }))
        << "the session stayed lost after the API came back";
    EXPECT_TRUE(PumpKeepingFocus([&] { return !LoginShown(); }));
    EXPECT_GE(ClientStart().size(), 4u) << "the client was not started with the new session";
    EXPECT_EQ(focus_lost_, 0) << "a sign-in of the window's own took the focus";

    // Lost again; the person starts to type: no try of ours sends what is half typed.
    Mode("api", "down");
    for (int pass = 0; pass < 3; ++pass) PingPass();
    ASSERT_TRUE(PumpKeepingFocus([&] { return LoginShown() && Reason() == kNetworkError; }));
    emit login_->pwdedit->GetNativeEdit()->textEdited("pw-fo");
    // A try already on its way when the person typed ends; none follows it.
    Settle(1500ms);
    const int typed = PassportTries();
    Settle(1500ms);
    EXPECT_EQ(PassportTries(), typed);
    Mode("api", "up");

    // The person's own 登录 brings the window forward: the focus is seen where it goes.
    login_->pwdedit->SetText("pw-four");
    Script("passport", "/sso/gettoken", R"({"status":500,"body":"","times":-1})");
    static_cast<DuiLib::CButtonUI*>(login_->loginbtn)->Activate();
    QWidget* window = DuiLib::WidgetFromHandle(login_->GetHWND());
    EXPECT_TRUE(PumpUntil([&] { return QApplication::activeWindow() == window; }))
        << "the person's sign-in did not bring the window forward";
    Control(R"({"op":"clear_scripts"})");
}

}  // namespace
