// What the programs' pop-up menus stand on: list rows holding labels, the
// list's item looks, a tool window placed from client coordinates, a window
// region inset by a margin, the window taking the focus in WM_KILLFOCUS,
// WM_GETMINMAXINFO, and layouts built from outside text.
#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "test_support.h"

using namespace DuiLib;
using duitest::Centre;
using duitest::PumpFor;
using duitest::PumpUntil;

namespace {

// A menu window as the programs write one: its own paint manager, a layout
// text, its own notifier; it closes when an item is chosen.
class MenuWindow : public CWindowWnd, public INotifyUI {
public:
    // The text is kept because the layout is built only later, when WM_CREATE arrives during
    // Create.
    explicit MenuWindow(std::string layout) : m_layout(std::move(layout)) {}
    LPCTSTR GetWindowClassName() const override { return "MenuWnd"; }
    UINT GetClassStyle() const override { return 0x20003; }
    void Notify(TNotifyUI& msg) override {
        // Each note is the message type, a colon and the sender's name, as in
        // "itemclick:menu_help". A message without a sender gives an empty name.
        notes.push_back(msg.sType.Str() + ":" + (msg.pSender ? msg.pSender->GetName().Str() : ""));
        // Closing only ends the window. The object stays alive until the fixture deletes it, so
        // the manager that is sending this message is not destroyed under its own call.
        if (msg.sType == DUI_MSGTYPE_ITEMSELECT) Close(1);
    }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        switch (uMsg) {
            case WM_CREATE: {
                // The order matters: the manager needs its window first, then the root, then the
                // notifier. The resize comes last because the wanted size is read from the layout,
                // and it brings WM_GETMINMAXINFO and WM_SIZE back into this handler.
                pm.Init(m_hWnd);
                CDialogBuilder builder;
                CControlUI* root = builder.Create(m_layout.c_str(), nullptr, nullptr, &pm);
                // Returning -1 from WM_CREATE makes the creation fail, so a bad layout shows up as
                // a null handle from Create.
                if (!root) return -1;
                pm.AttachDialog(root);
                pm.AddNotifier(this);
                const SIZE size = pm.GetInitSize();
                ResizeClient(size.cx, size.cy);
                return 0;
            }
            case WM_SIZE:
                if (wParam != SIZE_MINIMIZED) {
                    // For the 100 by 107 menu this gives 8,8 to 92,99, a region 84 wide and 91
                    // high. The case then breaks instead of returning, so the manager still gets
                    // the message and can lay out its controls.
                    const RECT inset{8, 8, LOWORD(lParam) - 8, HIWORD(lParam) - 8};
                    SetWindowRectRegion(m_hWnd, inset);
                }
                break;
            case WM_KILLFOCUS:
                // In WM_KILLFOCUS, wParam carries the handle of the window that receives the
                // focus.
                focusWentTo.push_back(reinterpret_cast<HWND>(wParam));
                break;
            case WM_GETMINMAXINFO:
                // Returning here keeps the message from the manager, so the menu's smallest size
                // comes from minWidth and 40, not from its layout.
                reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{minWidth, 40};
                return 0;
            default:
                break;
        }
        LRESULT lRes = 0;
        // The manager sees the message first, and the base class only what the manager leaves
        // unhandled.
        if (pm.MessageHandler(uMsg, wParam, lParam, lRes)) return lRes;
        return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
    }
    // The object only counts the call and does not delete itself, so a test can still read its
    // notes and controls after the window has closed.
    void OnFinalMessage(HWND) override { ++finalMessages; }

    CPaintManagerUI pm;
    std::vector<std::string> notes;
    std::vector<HWND> focusWentTo;
    int finalMessages = 0;
    LONG minWidth = 100;

private:
    std::string m_layout;
};

class MenuTest : public duitest::WindowTestBase {
protected:
    void TearDown() override {
        for (MenuWindow* m : menus) {
            // A menu may already have closed itself after a choice, so only windows that still
            // exist are destroyed. The objects are deleted in a later loop, after pumping, because
            // messages still queued may need them.
            if (IsWindow(m->GetHWND())) DestroyWindow(m->GetHWND());
        }
        PumpFor(5);
        for (MenuWindow* m : menus) delete m;
        WindowTestBase::TearDown();
    }
    MenuWindow* MakeMenu(const std::string& layout, HWND owner, POINT at) {
        auto* menu = new MenuWindow(layout);
        // The menu is listed before it is created, so TearDown frees it even when Create fails.
        menus.push_back(menu);
        // The size is given as 0 by 0 because the window sizes itself in WM_CREATE. EXPECT is used
        // since an ASSERT cannot stand in a function that returns a value.
        EXPECT_NE(menu->Create(owner, "", 0x96000000, WS_EX_TOOLWINDOW, at.x, at.y, 0, 0), nullptr);
        EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(menu->GetHWND()); }));
        PumpFor(20);
        return menu;
    }
    std::vector<MenuWindow*> menus;
};

// The settings menu's shape: a white bordered layout holding a list of
// rows, each a container with a label that takes no mouse.
std::string SettingsMenu(const QString& hotImage) {
    std::string rows;
    for (const char* word : {"syssettings", "help", "checkversion", "about"}) {
        rows +=
            std::string(R"(<ListContainerElement name="menu_)") + word +
            R"(" height="22" inset="10,0,0,0"><Label textcolor="#FF3C3C3C" mouse="false" text=")" +
            word + R"(" /></ListContainerElement>)";
    }
    // The image's path stands in single quotes inside the double-quoted attribute, followed by its
    // corner setting. Tests that do not look at the hot row pass an empty path.
    return R"(<Window bktrans="true" size="100,107">
  <HorizontalLayout bkcolor="#FFFFFFFF" bordercolor="#FF000000" bordersize="1">
    <List name="list" header="hidden" inset="8,8,8,8" itemdisabledbkcolor="#FFFFFFFF"
          itemhotimage="file=')" +
           hotImage.toStdString() + R"(' corner='2,2,2,2'">)" + rows + R"(</List>
  </HorizontalLayout>
</Window>)";
}

TEST_F(MenuTest, AMenuOfRowsHoldingLabelsShowsHotRowsAndReportsTheChosenItem) {
    QTemporaryDir dir;
    const QString hot = dir.path() + "/menu_hot_bk.png";
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(QColor(0, 128, 255));
    ASSERT_TRUE(image.save(hot));
    duitest::TestWindow* frame = MakeWindow();
    // Anchored under a button of the frame, in screen coordinates.
    const RECT button = frame->Find("okbtn")->GetPos();
    // The button's position is relative to the frame's client area, while a window is created in
    // screen coordinates, so its lower left corner has to be converted first.
    POINT anchor{button.left, button.bottom};
    ASSERT_TRUE(ClientToScreen(frame->GetHWND(), &anchor));
    RECT frameRc{};
    ASSERT_TRUE(GetWindowRect(frame->GetHWND(), &frameRc));
    MenuWindow* menu = MakeMenu(SettingsMenu(hot), frame->GetHWND(), anchor);
    QWidget* widget = WidgetFromHandle(menu->GetHWND());
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->windowType(), Qt::Tool);  // no task-bar entry
    RECT rc{};
    ASSERT_TRUE(GetWindowRect(menu->GetHWND(), &rc));
    EXPECT_EQ(rc.left, anchor.x);
    EXPECT_EQ(rc.top, anchor.y);
    EXPECT_EQ(rc.right - rc.left, 100);
    POINT back = anchor;
    ASSERT_TRUE(ScreenToClient(frame->GetHWND(), &back));
    EXPECT_EQ(back.x, button.left);
    EXPECT_EQ(back.y, button.bottom);
    // The region leaves out an 8-pixel margin.
    EXPECT_EQ(widget->mask(), QRegion(8, 8, 84, 91));

    CControlUI* help = menu->pm.FindControl("menu_help");
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help->GetClass(), "ListContainerElementUI");
    auto* row = static_cast<IListItemUI*>(help->GetInterface("ListItem"));
    ASSERT_NE(row, nullptr);
    // Rows count from 0 in the order of the layout: "syssettings" is 0, so "help" is 1.
    EXPECT_EQ(row->GetIndex(), 1);
    // Pointing at the label makes its row hot: the list's hot image shows.
    const QPoint inRow = Centre(help);
    // The event is sent straight to the widget with its own and the global position, so the test
    // does not depend on where the real pointer is.
    QMouseEvent move(QEvent::MouseMove, QPointF(inRow), QPointF(widget->mapToGlobal(inRow)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
    ASSERT_TRUE(PumpUntil([&] { return row->IsHot(); }));
    PumpFor(20);
    const QImage shot = widget->grab().toImage();
    shot.save(QString::fromUtf8(QOR_TEST_OUTPUT_DIR) + "/duilib_menu.png");
    // The probe lies 4 pixels inside the row's right edge at half its height, to read the row's
    // background rather than its text. The same spot in the "about" row must not be blue, which
    // shows that only the hot row gets the image.
    EXPECT_EQ(shot.pixelColor(help->GetPos().right - 4, inRow.y()), QColor(0, 128, 255));
    CControlUI* about = menu->pm.FindControl("menu_about");
    EXPECT_NE(shot.pixelColor(about->GetPos().right - 4, Centre(about).y()), QColor(0, 128, 255));
    // A click on the label chooses its row.
    const HWND h = menu->GetHWND();
    // Notes from opening the menu and from the hover are dropped, so the exact comparison below
    // covers the click alone: first the row reports the click, then the list reports the
    // selection.
    menu->notes.clear();
    QTest::mouseClick(widget, Qt::LeftButton, {}, inRow);
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(h); }));
    EXPECT_EQ(menu->notes, (std::vector<std::string>{"itemclick:menu_help", "itemselect:list"}));
    // The row can still be asked after the window is gone, because its manager belongs to the menu
    // object, which lives until TearDown.
    EXPECT_TRUE(row->IsSelected());
    EXPECT_EQ(menu->finalMessages, 1);
}

TEST_F(MenuTest, LosingTheFocusNamesTheWindowThatTakesIt) {
    duitest::TestWindow* frame = MakeWindow();
    MenuWindow* menu = MakeMenu(SettingsMenu(""), frame->GetHWND(), POINT{10, 10});
    QWidget* menuWidget = WidgetFromHandle(menu->GetHWND());
    QWidget* frameWidget = WidgetFromHandle(frame->GetHWND());
    menuWidget->activateWindow();
    menuWidget->setFocus();
    // The menu has to hold the focus before the frame takes it; otherwise there would be no loss
    // to report.
    ASSERT_TRUE(PumpUntil([&] { return menuWidget->hasFocus(); }));
    frameWidget->activateWindow();
    frameWidget->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return !menu->focusWentTo.empty(); }));
    EXPECT_EQ(menu->focusWentTo.back(), frame->GetHWND());
}

TEST_F(MenuTest, ResizingAsksTheWindowForItsSmallestSize) {
    MenuWindow* menu = MakeMenu(SettingsMenu(""), nullptr, POINT{0, 0});
    // The new minimum is set after the menu is on screen, so it takes effect only if the next
    // resize asks again. The request for 20 by 20 then ends as 150 by 40.
    menu->minWidth = 150;
    menu->ResizeClient(20, 20);  // asks WM_GETMINMAXINFO first
    RECT rc{};
    ASSERT_TRUE(PumpUntil([&] {
        GetClientRect(menu->GetHWND(), &rc);
        return rc.right == 150;
    }));
    EXPECT_EQ(rc.bottom, 40);
    // The layout's own bounds, for a framework dialog.
    duitest::TestWindow* dialog = MakeWindow(
        R"(<Window size="300,200" mininfo="200,100" maxinfo="400,300"><VerticalLayout /></Window>)");
    // One request lies below both bounds, one above both and one between them. The last must come
    // out unchanged, so a resize that always snaps to a bound would fail.
    for (const auto& [ask, want] :
         {std::pair{SIZE{50, 50}, SIZE{200, 100}}, std::pair{SIZE{1000, 1000}, SIZE{400, 300}},
          std::pair{SIZE{250, 150}, SIZE{250, 150}}}) {
        dialog->ResizeClient(ask.cx, ask.cy);
        EXPECT_TRUE(PumpUntil([&] {
            GetClientRect(dialog->GetHWND(), &rc);
            return rc.right == want.cx && rc.bottom == want.cy;
        })) << ask.cx
            << "x" << ask.cy << " gave " << rc.right << "x" << rc.bottom;
    }
}

TEST(EscapeLayoutTextTest, OutsideTextComesBackAsItWasInAttributesAndElementText) {
    for (const char* text :
         {"奇幻", "a\"b'c", "<Window>", "&amp; & &#38;", "x > y < z", "two\nlines\tand\r",
          "\x01"
          "bell\x07"}) {
        SCOPED_TRACE(text);
        std::string want;
        for (const char* p = text; *p; ++p) {
            // The expected text leaves out control characters other than newline, tab and carriage
            // return, since XML 1.0 cannot carry them: the last sample comes back as "bell". The
            // cast to unsigned char matters for the Chinese sample, whose UTF-8 bytes would be
            // negative, and so dropped, where char is signed.
            if (static_cast<unsigned char>(*p) >= 0x20 || *p == '\n' || *p == '\t' || *p == '\r') {
                want += *p;
            }
        }
        // One escaped form has to serve in double quotes, in single quotes and behind a prefix in
        // a name. Both kinds of quote must therefore be escaped, and so must line breaks and tabs,
        // which an XML parser turns into spaces when they stand raw in an attribute.
        const std::string escaped = EscapeLayoutText(text).Str();
        for (const std::string& layout : {R"(<Label name="l" text=")" + escaped + R"(" />)",
                                          "<Label name='l' text='" + escaped + "' />",
                                          R"(<ListContainerElement name="menu_)" + escaped +
                                              R"("><Label /></ListContainerElement>)"}) {
            CDialogBuilder builder;
            CControlUI* c = builder.Create(layout.c_str());
            ASSERT_NE(c, nullptr) << layout << ": " << builder.GetLastErrorMessage().GetData();
            // Only the third layout contains "menu_", and none of the samples does, so the search
            // tells where the text went: into the name there, and into the text attribute in the
            // other two.
            EXPECT_EQ(
                layout.find("menu_") != std::string::npos ? c->GetName().Str() : c->GetText().Str(),
                layout.find("menu_") != std::string::npos ? "menu_" + want : want);
            delete c;
        }
    }
}

}  // namespace
