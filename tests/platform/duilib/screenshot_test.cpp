// Renders the example window offscreen into a PNG in the build folder, for a
// person to look at, and checks that it is a drawn window, not a blank.
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "test_support.h"

using namespace DuiLib;

namespace {

class ExampleWindow : public WindowImplBase {
public:
    explicit ExampleWindow(const char* skin = "main.xml") : m_skin(skin) {}
    LPCTSTR GetWindowClassName() const override { return "UpdateDlg"; }
    CDuiString GetSkinFolder() override { return ""; }
    CDuiString GetSkinFile() override { return m_skin; }

private:
    const char* m_skin;
};

class ScreenshotTest : public duitest::DuiTest {};

TEST_F(ScreenshotTest, ExampleWindowRendersToPng) {
    ExampleWindow w;
    ASSERT_NE(w.Create(nullptr, "自动更新", UI_WNDSTYLE_DIALOG, WS_EX_WINDOWEDGE), nullptr);
    w.CenterWindow();
    w.SetIcon(105);
    w.ShowWindow(true, true);
    ASSERT_TRUE(duitest::PumpUntil([&] { return IsWindowVisible(w.GetHWND()); }));
    w.m_PaintManager.FindControl("nameedit")->SetFocus();
    duitest::PumpFor(100);

    const QImage shot = WidgetFromHandle(w.GetHWND())->grab().toImage();
    const std::string path = std::string(QOR_TEST_OUTPUT_DIR) + "/duilib_example_window.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(path)));
    ASSERT_EQ(shot.width(), 440);
    ASSERT_EQ(shot.height(), 300);

    // The title bar is the drawn blue, the body the light background, and the
    // progress bar is green up to its half.
    const QColor title = shot.pixelColor(200, 18);
    EXPECT_GT(title.blue(), 150);
    EXPECT_LT(title.red(), 80);
    const QColor body = shot.pixelColor(5, 200);
    EXPECT_GT(body.red(), 220);
    const RECT bar = w.m_PaintManager.FindControl("jdt")->GetPos();
    const int y = (bar.top + bar.bottom) / 2;
    const QColor filled = shot.pixelColor(bar.left + 60, y);
    const QColor empty = shot.pixelColor(bar.right - 60, y);
    EXPECT_GT(filled.green(), filled.red() + 40);
    EXPECT_GT(empty.red(), 200);
    // Text was drawn in the title (white glyph pixels on the blue bar).
    const RECT t = w.m_PaintManager.FindControl("title")->GetPos();
    int light = 0;
    for (int x = t.left; x < t.left + 80; ++x) {
        for (int yy = t.top; yy < t.bottom; ++yy) {
            if (shot.pixelColor(x, yy).lightness() > 200) ++light;
        }
    }
    EXPECT_GT(light, 20);
}

TEST_F(ScreenshotTest, ExampleDialogOverItsOwnerRendersToPng) {
    ExampleWindow owner;
    ASSERT_NE(owner.Create(nullptr, "自动更新", UI_WNDSTYLE_DIALOG, 0), nullptr);
    ExampleWindow dialog("cancel.xml");
    ASSERT_NE(dialog.Create(owner.GetHWND(), "", UI_WNDSTYLE_DIALOG, WS_EX_TOOLWINDOW), nullptr);
    dialog.CenterWindow();
    ASSERT_TRUE(duitest::PumpUntil([&] { return IsWindowVisible(dialog.GetHWND()); }));
    duitest::PumpFor(50);
    const QImage shot = WidgetFromHandle(dialog.GetHWND())->grab().toImage();
    ASSERT_TRUE(shot.save(QString::fromUtf8(QOR_TEST_OUTPUT_DIR) + "/duilib_example_dialog.png"));
    EXPECT_EQ(shot.size(), QSize(300, 150));
    EXPECT_GT(shot.pixelColor(150, 16).blue(), 150);  // the title bar
    // Centred over its owner.
    RECT o{}, d{};
    GetWindowRect(owner.GetHWND(), &o);
    GetWindowRect(dialog.GetHWND(), &d);
    EXPECT_NEAR((o.left + o.right) / 2, (d.left + d.right) / 2, 1);
    EXPECT_NEAR((o.top + o.bottom) / 2, (d.top + d.bottom) / 2, 1);
}

}  // namespace
