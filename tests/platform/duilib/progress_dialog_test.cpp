// A download progress window driven from a download thread while the GUI
// thread sits in a confirmation dialog's modal loop, and a frame built by
// hand on the plain window class: the two ways the programs use the layer.
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "test_support.h"

using namespace DuiLib;
using duitest::Centre;
using duitest::PumpUntil;

namespace {

class ConfirmDialog : public WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return "CancelDlg"; }
    CDuiString GetSkinFolder() override { return ""; }
    CDuiString GetSkinFile() override { return "cancel.xml"; }
    void OnClick(TNotifyUI& msg) override {
        if (msg.pSender->GetName() == "continuebtn") Close(1);
        if (msg.pSender->GetName() == "cancelbtn") Close(2);
    }
    void OnFinalMessage(HWND hWnd) override {
        WindowImplBase::OnFinalMessage(hWnd);
        delete this;
    }
};

class ProgressWindow : public WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return "UpdateDlg"; }
    UINT GetClassStyle() const override { return CS_DROPSHADOW | CS_DBLCLKS; }
    CDuiString GetSkinFolder() override { return ""; }
    CDuiString GetSkinFile() override { return "main.xml"; }
    void InitWindow() override {
        bar = static_cast<CProgressUI*>(m_PaintManager.FindControl("jdt"));
        marker = m_PaintManager.FindControl("indicatebtn");
        percent = m_PaintManager.FindControl("percentlbl");
    }
    void OnClick(TNotifyUI& msg) override {
        if (msg.pSender->GetName() != "cancelbtn") return;
        auto* dialog = new ConfirmDialog;
        confirm = dialog;
        dialog->Create(m_hWnd, "", UI_WNDSTYLE_DIALOG, WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME);
        dialog->CenterWindow();
        confirmOpen = true;
        confirmResult = static_cast<int>(dialog->ShowModal());
        aliveAfterQuestion = IsWindow(m_hWnd);
        confirmOpen = false;
        confirm = nullptr;
        if (confirmResult == 2) Close(0);
    }
    void OnFinalMessage(HWND hWnd) override {
        WindowImplBase::OnFinalMessage(hWnd);
        PostQuitMessage(0);
    }
    // Called on the download thread.
    void ShowProgress(int permyriad) {
        const int pct = permyriad / 100;
        bar->SetValue(pct);
        percent->SetText((std::to_string(pct) + "%").c_str());
        RECT rc = marker->GetPos();
        const int width = rc.right - rc.left;
        rc.left = pct * bar->GetWidth() / 100 + 24;
        rc.right = rc.left + width;
        marker->SetPos(rc);
    }

    CProgressUI* bar = nullptr;
    CControlUI* marker = nullptr;
    CControlUI* percent = nullptr;
    std::atomic<ConfirmDialog*> confirm{nullptr};
    std::atomic<bool> confirmOpen{false};
    std::atomic<int> confirmResult{-1};
    bool aliveAfterQuestion = false;
};

class ProgressDialogTest : public duitest::DuiTest {};

TEST_F(ProgressDialogTest, DownloadThreadDrivesTheWindowThroughANestedModalLoop) {
    ProgressWindow w;
    ASSERT_NE(w.Create(nullptr, "自动更新", 0x96C80000, 0x300, 0, 0, 0, 0), nullptr);
    w.CenterWindow();
    w.ShowWindow(true, true);
    ASSERT_TRUE(PumpUntil([&] { return w.bar->GetWidth() > 0; }));

    // The person asks to cancel once the download is under way.
    QTimer::singleShot(60, [&] {
        QWidget* host = WidgetFromHandle(w.GetHWND());
        QTest::mouseClick(host, Qt::LeftButton, {},
                          Centre(w.m_PaintManager.FindControl("cancelbtn")));
    });

    std::atomic<int> lastValue{0};
    std::string lastPercent;
    LONG markerLeft = 0;
    std::thread download([&] {
        for (int permyriad = 0; permyriad <= 10000; permyriad += 250) {
            w.ShowProgress(permyriad);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Half way, go on only while the question is on screen.
            if (permyriad == 5000) {
                for (int i = 0; i < 2500 && !w.confirmOpen; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        lastValue = w.bar->GetValue();
        lastPercent = w.percent->GetText().Str();
        markerLeft = w.marker->GetPos().left;
        // The download ends: the question goes (as "continue"), then at once
        // the window, while the question's loop is still on the GUI stack.
        if (ConfirmDialog* d = w.confirm) d->Close(1);
        w.Close(0);
    });
    CPaintManagerUI::MessageLoop();  // until the window's final message posts quit
    download.join();

    EXPECT_EQ(w.confirmResult, 1);
    // The window outlived the question's loop, so its handler could go on.
    EXPECT_TRUE(w.aliveAfterQuestion);
    EXPECT_EQ(lastValue, 100);
    EXPECT_EQ(lastPercent, "100%");
    EXPECT_EQ(markerLeft, 330 + 24);  // "jdt" is 330 wide in the example skin
    EXPECT_FALSE(IsWindow(w.GetHWND()));
}

// A frame that builds its tree itself, as the login window does.
class HandBuiltFrame : public CWindowWnd, public INotifyUI, public IMessageFilterUI {
public:
    LPCTSTR GetWindowClassName() const override { return "UILoginFrame"; }
    UINT GetClassStyle() const override { return CS_DBLCLKS; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        if (uMsg == WM_CREATE) {
            SetWindowLong(m_hWnd, GWL_STYLE,
                          (GetWindowLong(m_hWnd, GWL_STYLE) & ~static_cast<LONG>(WS_CAPTION)) |
                              static_cast<LONG>(WS_CLIPSIBLINGS | WS_CLIPCHILDREN));
            pm.Init(m_hWnd);
            pm.AddPreMessageFilter(this);
            CDialogBuilder builder;
            CControlUI* root = builder.Create(
                "<Window size=\"300,120\" caption=\"0,0,0,30\"><VerticalLayout>"
                "<Label name=\"caption\" height=\"30\" /><Edit name=\"nameedit\" height=\"24\" />"
                "<Button name=\"loginbtn\" height=\"30\" text=\"登录\" "
                "/></VerticalLayout></Window>",
                nullptr, nullptr, &pm);
            if (!root) return -1;
            pm.AttachDialog(root);
            pm.AddNotifier(this);
            ResizeClient(pm.GetInitSize().cx, pm.GetInitSize().cy);
            return 0;
        }
        if (uMsg == WM_NCHITTEST) {
            QWidget* host = WidgetFromHandle(m_hWnd);
            const QPoint p =
                host->mapFromGlobal(QPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)));
            return p.y() < pm.GetCaptionRect().bottom ? HTCAPTION : HTCLIENT;
        }
        if (uMsg == WM_SYSCOMMAND && wParam == SC_CLOSE) {
            sysClose = true;
            return 0;  // handled: Alt+F4 does not close this frame
        }
        LRESULT lRes = 0;
        if (pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }
    void OnFinalMessage(HWND) override { pm.RemovePreMessageFilter(this); }
    void Notify(TNotifyUI& msg) override {
        if (msg.sType == "click") clicked.push_back(msg.pSender->GetName().Str());
    }
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM, bool&) override {
        if (uMsg == WM_KEYDOWN && wParam == VK_RETURN) ++enters;
        return 0;
    }
    CPaintManagerUI pm;
    std::vector<std::string> clicked;
    int enters = 0;
    bool sysClose = false;
};

TEST_F(ProgressDialogTest, AHandBuiltFrameGetsClicksKeysAndItsOwnSysCommands) {
    HandBuiltFrame frame;
    ASSERT_NE(frame.Create(nullptr, "Brightvale", UI_WNDSTYLE_DIALOG, 0x300), nullptr);
    EXPECT_EQ(GetWindowLong(frame.GetHWND(), GWL_STYLE) & static_cast<LONG>(WS_CAPTION), 0);
    ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(frame.GetHWND()); }));
    QWidget* host = WidgetFromHandle(frame.GetHWND());
    QTest::mouseClick(host, Qt::LeftButton, {}, Centre(frame.pm.FindControl("loginbtn")));
    EXPECT_EQ(frame.clicked, std::vector<std::string>{"loginbtn"});
    // A press in the caption is a window move, not a click.
    QTest::mouseClick(host, Qt::LeftButton, {}, QPoint(150, 10));
    EXPECT_EQ(frame.clicked.size(), 1u);
    auto* edit = static_cast<CEditUI*>(frame.pm.FindControl("nameedit"));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetNativeEdit() != nullptr; }));
    QTest::keyClick(edit->GetNativeEdit(), Qt::Key_Return);
    EXPECT_EQ(frame.enters, 1);
    host->close();  // the frame's close button: SC_CLOSE, which this frame keeps
    EXPECT_TRUE(frame.sysClose);
    EXPECT_TRUE(IsWindow(frame.GetHWND()));
    DestroyWindow(frame.GetHWND());
    EXPECT_FALSE(IsWindow(frame.GetHWND()));
}

}  // namespace
