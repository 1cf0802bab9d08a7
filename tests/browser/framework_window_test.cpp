// The browser inside a framework window: its view on the layout's native
// control, its page from 127.0.0.1 asking the program for work.
#include <gtest/gtest.h>

#include <QRect>
#include <QWidget>
#include <string>

#include "browser/cef_web_browser.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "browser_test_support.h"
#include "engine_test_support.h"
#include "platform/duilib/duilib.h"

namespace {

using browser_test::Calls;
using engine_test::WaitUntil;

// The URL is logged along with the name, so the test can check that the page's own command arrived
// and not just some command.
void OnDownloadGame(const char* url) { Calls().Add(std::string("download-game ") + url); }
void OnLoaded() { Calls().Add("loaded"); }

// A window whose layout is written out here as text. The browser's control has no height of its
// own and takes what the two fixed strips above and below it leave.
class StoreWindow : public DuiLib::WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return "StoreWnd"; }
    DuiLib::CDuiString GetSkinFolder() override { return ""; }
    DuiLib::CDuiString GetSkinFile() override {
        return R"(<Window size="640,480"><VerticalLayout>
  <Control height="40" /><NativeControl name="browser" /><Control height="30" />
</VerticalLayout></Window>)";
    }
};

TEST(EngineFrameworkWindowTest, TheBrowserFillsItsControlAndItsPageRunsCommands) {
    engine_test::LocalHttpServer server;
    // The hidden iframe sends the command while the page loads, so no script or click is needed to
    // trigger it.
    server.Page(
        "/store",
        "<html><body>store<iframe hidden src='client://download-game/7'></iframe></body></html>");
    // The port is known only once the server exists, so the trusted entry is put together here. It
    // has to be in place before the page loads, or the page's command would not be heard.
    SetTrustedWebHosts({"127.0.0.1:" + std::to_string(server.port())});
    RegisterSchemeCallback("download-game", &OnDownloadGame);
    Calls().Clear();

    StoreWindow window;
    ASSERT_NE(window.Create(nullptr, "store", UI_WNDSTYLE_FRAME, 0, 0, 0, 0, 0), nullptr);
    window.ShowWindow(true, true);
    DuiLib::CControlUI* control = window.m_PaintManager.FindControl("browser");
    ASSERT_NE(control, nullptr);
    ASSERT_NE(control->GetInterface("NativeControl"), nullptr);
    // The control has its place once the window is laid out.
    ASSERT_TRUE(WaitUntil([&] {
        const RECT pos = control->GetPos();
        return DuiLib::IsWindowVisible(window.GetHWND()) && pos.bottom > pos.top;
    }));
    const RECT pos = control->GetPos();
    const QRect place(pos.left, pos.top, pos.right - pos.left, pos.bottom - pos.top);
    // The window is 640 by 480. With 40 taken at the top and 30 at the bottom, 480 - 40 - 30
    // leaves a height of 410, starting at y = 40.
    EXPECT_EQ(place, QRect(0, 40, 640, 410));

    BrowserClient::CEFWebBrowser browser;
    browser.Create(window.GetHWND(), BrowserClient::BrowserRect(pos), nullptr, &OnLoaded, nullptr,
                   server.Url("/store").c_str(), false);
    const std::string command = "download-game client://download-game/7";
    EXPECT_TRUE(WaitUntil([&] { return Calls().Contains(command); }));
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("loaded"); }));
    // Counted after the load has ended, so that a second run of the command during loading would
    // be seen.
    EXPECT_EQ(Calls().CountPrefix("download-game"), 1);

    // This reference keeps the handler alive past Close, so the test can watch it let go of its
    // browser.
    CefRefPtr<ClientHandler> handler = browser.GetHandler();
    ASSERT_TRUE(handler);
    auto* view = reinterpret_cast<QWidget*>(handler->GetBrowserWindow());
    ASSERT_NE(view, nullptr);
    // The view is a child of the window itself, not of the layout control. Its geometry is
    // therefore in window coordinates and can be compared directly with the control's position.
    EXPECT_EQ(view->parentWidget(), DuiLib::WidgetFromHandle(window.GetHWND()));
    EXPECT_EQ(view->geometry(), place);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(browser.GetURL(), server.Url("/store"));

    browser.Close();
    // Closing may finish later than the call, so the test waits for the browser to go before it
    // destroys the window that is the view's parent.
    EXPECT_TRUE(WaitUntil([&] { return !handler->GetBrowser(); }));
    DuiLib::DestroyWindow(window.GetHWND());
}

}  // namespace
