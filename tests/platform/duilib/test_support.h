// Helpers shared by the window framework tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <string>
#include <vector>

#include "platform/duilib/duilib.h"

namespace duitest {

// Runs the GUI thread's events until cond holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before any event runs: if it already holds, the call returns at once
    // and pending events stay queued.
    while (!cond()) {
        // Checked between rounds, so one slow handler can stretch the wait beyond timeoutMs.
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns as soon as the queue is empty; the short sleep keeps the wait from
        // spinning and gives worker threads room.
        QThread::msleep(1);
    }
    return true;
}

// Runs events for the full time with no early end. Tests use it to let queued work settle, or to
// show that something does not happen.
inline void PumpFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Every test starts with the application object and the example skin.
class DuiTest : public ::testing::Test {
protected:
    // A fixture that overrides SetUp has to call this one first, as SystemTrayTest does, or it
    // runs with the resource settings of the test before it.
    void SetUp() override {
        DuiLib::CPaintManagerUI::SetInstance(nullptr);
        DuiLib::CPaintManagerUI::SetResourcePath(QOR_EXAMPLE_SKIN_DIR);
        DuiLib::CPaintManagerUI::SetResourceZip("");
    }
};

// A framework window over a given layout that records what reaches it.
class TestWindow : public DuiLib::WindowImplBase {
public:
    explicit TestWindow(std::string skin) : m_skin(std::move(skin)) {}

    LPCTSTR GetWindowClassName() const override { return "TestWnd"; }
    DuiLib::CDuiString GetSkinFolder() override { return ""; }
    // The layout's XML text is handed over where a file name could stand, so each test can write
    // its window inline.
    DuiLib::CDuiString GetSkinFile() override { return m_skin; }
    void InitWindow() override {
        initWindowCalls++;
        // Records whether the control tree already existed when the hook ran.
        controlsAtInit = m_PaintManager.GetRoot() != nullptr;
    }
    void OnClick(DuiLib::TNotifyUI& msg) override {
        WindowImplBase::OnClick(msg);
        clicks.push_back(msg.pSender ? msg.pSender->GetName().Str() : std::string());
        clickOnGuiThread = DuiLib::IsGuiThread();
        // The hook runs before the close below, so it still finds the window open.
        if (onClick && msg.pSender) onClick(msg.pSender->GetName().Str());
        if (closeOnClick && msg.pSender && msg.pSender->GetName() == closeOnClick) {
            Close(closeCode);
        }
    }
    // Not an override: it is reached through the message map entry in window_test.cpp. wParam
    // carries the timer's id.
    void OnTimer(DuiLib::TNotifyUI& msg) { timers.push_back(static_cast<UINT>(msg.wParam)); }
    void Notify(DuiLib::TNotifyUI& msg) override {
        // Recorded before the base class dispatches it, so notifications raised by a handler come
        // later in the list.
        notifications.push_back(msg.sType.Str());
        WindowImplBase::Notify(msg);
    }
    void OnFinalMessage(HWND hWnd) override {
        WindowImplBase::OnFinalMessage(hWnd);
        finalMessages++;
        // Lets a test end the program's message loop by closing this window.
        if (quitOnFinal) DuiLib::PostQuitMessage(0);
    }
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override {
        // Takes messages from WM_USER up to, but not including, WM_APP, and leaves the rest to the
        // framework. The sum as answer proves that both parameters arrived: 20 and 22 give 42.
        if (uMsg >= WM_USER && uMsg < WM_APP) {
            customMessages.push_back(uMsg);
            customOnGuiThread = DuiLib::IsGuiThread();
            bHandled = TRUE;
            return static_cast<LRESULT>(wParam + lParam);
        }
        bHandled = FALSE;
        return 0;
    }
    DuiLib::CPaintManagerUI& Manager() { return m_PaintManager; }
    DuiLib::CControlUI* Find(const char* name) { return m_PaintManager.FindControl(name); }

    int initWindowCalls = 0;
    bool controlsAtInit = false;
    int finalMessages = 0;
    bool quitOnFinal = false;
    std::vector<std::string> clicks;
    std::vector<UINT> timers;
    std::vector<std::string> notifications;
    std::vector<UINT> customMessages;
    bool clickOnGuiThread = false;
    bool customOnGuiThread = false;
    const char* closeOnClick = nullptr;
    std::function<void(const std::string&)> onClick;
    UINT closeCode = IDOK;

    // The map's body is defined in window_test.cpp, where OnTimer is tied to the timer
    // notification.
    DUI_DECLARE_MESSAGE_MAP()

private:
    std::string m_skin;
};

// A form with a caption, texts, edits, a bar and buttons.
inline constexpr const char* kForm = R"(
<Window size="320,200" caption="0,0,0,30">
  <VerticalLayout bkcolor="#FFF0F0F0">
    <HorizontalLayout height="30" bkcolor="#FF2E7BCF">
      <Label name="title" text="标题" textcolor="#FFFFFFFF" />
      <Button name="closebtn" width="30" text="x" />
    </HorizontalLayout>
    <Label name="status" text="ready" height="24" />
    <Edit name="nameedit" height="24" />
    <Edit name="pwdedit" height="24" password="true" />
    <Progress name="bar" height="10" />
    <HorizontalLayout height="30">
      <Button name="okbtn" text="OK" width="80" />
      <Button name="otherbtn" text="Other" width="80" />
    </HorizontalLayout>
  </VerticalLayout>
</Window>)";

// Tests that make windows; the test owns them and they go at its end.
class WindowTestBase : public DuiTest {
protected:
    // A shown window over a layout.
    TestWindow* MakeWindow(const char* layout = kForm) {
        // Kept before Create, so TearDown frees the object even when creation fails. The check is
        // an EXPECT because gtest's ASSERT macros need a function that returns void.
        TestWindow* w = Keep(new TestWindow(layout));
        EXPECT_NE(w->Create(nullptr, "test", UI_WNDSTYLE_FRAME, 0, 0, 0, 0, 0), nullptr);
        w->ShowWindow(true, true);
        PumpUntil([&] { return DuiLib::IsWindowVisible(w->GetHWND()); });
        // Lets the notifications of the first layout and paint go by before the test starts
        // acting.
        PumpFor(20);
        return w;
    }
    // Hands ownership to the fixture: the caller must not delete the window.
    TestWindow* Keep(TestWindow* w) {
        windows.push_back(w);
        return w;
    }
    void TearDown() override {
        for (TestWindow* w : windows) {
            // A window the test closed has no handle left and skips this step. For the others the
            // handle goes before the object, as destruction still calls the object's hooks.
            if (DuiLib::IsWindow(w->GetHWND())) DuiLib::DestroyWindow(w->GetHWND());
            delete w;
        }
        // Events still queued by the destroyed windows run here instead of in the next test.
        PumpFor(5);
    }
    std::vector<TestWindow*> windows;
};

// The window-relative centre of a control.
inline QPoint Centre(DuiLib::CControlUI* c) {
    // Halves are dropped: edges at 0 and 80 give 40, edges at 0 and 25 give 12.
    const RECT rc = c->GetPos();
    return QPoint((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
}

}  // namespace duitest
