// Layouts from the skin folder, a zip skin and a layout text; bad layouts;
// the program's own controls; the layout of containers.
#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_support.h"

using namespace DuiLib;

namespace {

// The skin archive is set through a static call, so it outlasts the test that chose it. TearDown
// sets it again after every test, whether or not that test used an archive. The resource path is
// not touched here, so a test that reads from a temporary folder sets the path itself.
class BuilderTest : public duitest::DuiTest {
protected:
    void TearDown() override { CPaintManagerUI::SetResourceZip(""); }
};

struct ZipEntry {
    std::string name;
    QByteArray data;
    // With false the bytes go into the archive as they are. The damage test needs that to find its
    // marker text in the archive file; deflated text would not be found by a plain search.
    bool deflate = true;
};

// Writes entries into a zip archive.
bool WriteZip(const std::string& zipPath, const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, zipPath.c_str()) != ARCHIVE_OK) return false;
    for (const ZipEntry& entry : entries) {
        // The compression setting applies to the entries whose header is written after it, so it
        // is set for each entry before archive_write_header. Otherwise an entry would keep the
        // setting of the one before it.
        if (entry.deflate) {
            archive_write_zip_set_compression_deflate(a);
        } else {
            archive_write_zip_set_compression_store(a);
        }
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, entry.name.c_str());
        // The size has to be known before the header goes out: libarchive takes no more data for
        // an entry than its header declares.
        archive_entry_set_size(e, entry.data.size());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, entry.data.constData(), static_cast<size_t>(entry.data.size()));
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, the index at its end. A caller may open the file
    // only after this, and entries can no longer be added.
    archive_write_close(a);
    archive_write_free(a);
    return true;
}

// Writes every file of a folder into a zip archive.
bool ZipFolder(const std::string& folder, const std::string& zipPath) {
    std::vector<ZipEntry> entries;
    // entryList gives bare names from this one folder and does not go into subfolders. Every entry
    // therefore sits at the top of the archive, and a layout is asked for as "main.xml" both from
    // the folder and from the zip.
    const QStringList files = QDir(QString::fromStdString(folder)).entryList(QDir::Files);
    for (const QString& name : files) {
        QFile f(QString::fromStdString(folder) + "/" + name);
        if (!f.open(QIODevice::ReadOnly)) return false;
        entries.push_back(ZipEntry{name.toStdString(), f.readAll()});
    }
    return WriteZip(zipPath, entries);
}

// What every example-skin window must give, however it was read.
void ExpectExampleWindow(CPaintManagerUI& pm, CControlUI* root) {
    // A failed ASSERT leaves only this helper, not the test that called it. In the zip test the
    // loop therefore goes on to its next turn after a failure here.
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(pm.AttachDialog(root));
    EXPECT_EQ(pm.GetInitSize().cx, 440);
    EXPECT_EQ(pm.GetInitSize().cy, 300);
    EXPECT_EQ(pm.GetCaptionRect().bottom, 36);
    CControlUI* title = pm.FindControl("title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->GetClass(), "LabelUI");
    EXPECT_EQ(title->GetText(), "自动更新");
    // GetInterface is asked for the control's type by name and its result is cast to that class,
    // so the name and the cast have to agree. The null check then tells whether the control is of
    // that kind.
    auto* pwd = static_cast<CEditUI*>(pm.FindControl("pwdedit")->GetInterface("Edit"));
    ASSERT_NE(pwd, nullptr);
    EXPECT_TRUE(pwd->IsPasswordMode());
    auto* jdt = static_cast<CProgressUI*>(pm.FindControl("jdt")->GetInterface("Progress"));
    ASSERT_NE(jdt, nullptr);
    EXPECT_EQ(jdt->GetValue(), 50);
    // The <Default> element gave every button the blue image.
    auto* ok = static_cast<CButtonUI*>(pm.FindControl("okbtn")->GetInterface("Button"));
    // Find gives -1 when the text is absent. The check looks for the file name inside the image
    // value rather than for equality, because such a value may carry more than the name, as the
    // corner setting in the menu tests does.
    EXPECT_NE(ok->GetNormalImage().Find("button.png"), -1);
    QImage image;
    // The image is fetched through the same manager as the layout. In the zip test this proves
    // that images come out of the archive too, not only the XML.
    EXPECT_TRUE(pm.GetImage("button.png", image));
    EXPECT_EQ(image.width(), 240);
    EXPECT_EQ(pm.FindControl("missing"), nullptr);
}

TEST_F(BuilderTest, ReadsALayoutFromTheSkinFolder) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    ExpectExampleWindow(pm, builder.Create("main.xml", nullptr, nullptr, &pm));
}

TEST_F(BuilderTest, ReadsALayoutAndItsImagesFromAZipSkin) {
    QTemporaryDir dir;
    const std::string zip = dir.path().toStdString() + "/update.ui";
    ASSERT_TRUE(ZipFolder(QOR_EXAMPLE_SKIN_DIR, zip));
    // The folder no longer serves: everything comes from the archive.
    CPaintManagerUI::SetResourcePath(dir.path().toUtf8().constData());
    // Each turn makes its own manager and builder, so the second turn cannot pass on controls or
    // images that the first manager already holds. The archive name is relative and is found in
    // the temporary folder set as the resource path.
    for (bool cached : {false, true}) {
        CPaintManagerUI::SetResourceZip("update.ui", cached);
        CPaintManagerUI pm;
        CDialogBuilder builder;
        ExpectExampleWindow(pm, builder.Create("main.xml", nullptr, nullptr, &pm));
    }
    std::string data;
    // The last turn left the cached archive selected. A name the archive does not hold has to be
    // reported as a failure.
    EXPECT_FALSE(CPaintManagerUI::LoadResource("nothere.xml", data));
}

TEST_F(BuilderTest, ADamagedOrOversizedEntryFailsAloneAndEntriesAreReadOnDemand) {
    QTemporaryDir dir;
    const std::string zip = dir.path().toStdString() + "/client.ui";
    const QByteArray layout =
        R"(<Window><VerticalLayout><Label name="ok" /></VerticalLayout></Window>)";
    // Stored, so its bytes can be damaged in place.
    const QByteArray damaged =
        R"(<Window><VerticalLayout><Label name="DAMAGE_ME" /></VerticalLayout></Window>)";
    // The good layouts are the first and the last entry, so reading the last one has to get past
    // both bad ones. The large entry is 20 << 20 = 20,971,520 zero bytes. They deflate to a small
    // fraction of that, so the archive stays small and only the inflated size is out of bounds.
    ASSERT_TRUE(WriteZip(zip, {{"first.xml", layout},
                               {"bad.xml", damaged, false},
                               {"bomb.bin", QByteArray(20 << 20, '\0')},  // inflates past the bound
                               {"last.xml", layout}}));
    QFile file(QString::fromStdString(zip));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf("DAMAGE_ME");
    ASSERT_GT(at, 0);
    // The replacement has the same nine characters' length as the marker, so no size or offset in
    // the archive moves. Only the content changes, and it no longer matches the checksum stored
    // for the entry. The altered text would still be well-formed XML, so the failure has to come
    // from reading the archive, not from parsing.
    bytes.replace(at, 9, "XXXXXXXXX");
    ASSERT_TRUE(file.seek(0));
    // The file is overwritten from its start with the same number of bytes, so nothing of the old
    // content is left behind it.
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    // The same archive cut off inside its last entry.
    const std::string cut = dir.path().toStdString() + "/cut.ui";
    {
        // The inner block ends the life of the file object, which flushes and closes it before the
        // archive is read below.
        QFile out(QString::fromStdString(cut));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // A zip holds each entry's name twice: in front of its data and again in the central
        // directory at the end. indexOf finds the first, so the cut falls 40 bytes after the start
        // of that name. The entries before it stay whole, while the central directory is gone.
        out.write(bytes.left(bytes.indexOf("last.xml") + 40));
    }
    CPaintManagerUI::SetResourcePath(dir.path().toUtf8().constData());
    struct Case {
        const char* archive;
        bool cached;
        // Whether last.xml can still be read: true for the whole archive, false for the one cut
        // inside that entry. The other expectations are the same in all four cases.
        bool lastReadable;
    };
    for (const Case& c : {Case{"client.ui", false, true}, Case{"client.ui", true, true},
                          Case{"cut.ui", false, false}, Case{"cut.ui", true, false}}) {
        SCOPED_TRACE(std::string(c.archive) + (c.cached ? " cached" : ""));
        CPaintManagerUI::SetResourceZip(c.archive, c.cached);
        // One builder serves all three layouts of a turn, so the good last.xml also shows that the
        // failure on bad.xml does not stick to the builder.
        CDialogBuilder builder;
        CControlUI* first = builder.Create("first.xml");
        EXPECT_NE(first, nullptr);
        // This root was built without a manager and is attached to none, so the test deletes it
        // itself. Deleting null after a failed build does nothing.
        delete first;
        EXPECT_EQ(builder.Create("bad.xml"), nullptr);
        // The message has to name the entry that failed, so that a bad file in a skin can be
        // found.
        EXPECT_NE(builder.GetLastErrorMessage().Find("bad.xml"), -1);
        std::string data;
        EXPECT_FALSE(CPaintManagerUI::LoadResource("bomb.bin", data));
        CControlUI* last = builder.Create("last.xml");
        EXPECT_EQ(last != nullptr, c.lastReadable);
        delete last;
        // Read twice: a cached entry comes back the same.
        EXPECT_TRUE(CPaintManagerUI::LoadResource("first.xml", data));
        // The whole content is compared, so anything the failed load of bomb.bin left in the same
        // string would show up here as well.
        EXPECT_EQ(QByteArray::fromStdString(data), layout);
    }
}

TEST_F(BuilderTest, AnImageAtAnAbsolutePathShowsUnderAZipSkin) {
    QTemporaryDir dir;
    ASSERT_TRUE(ZipFolder(QOR_EXAMPLE_SKIN_DIR, dir.path().toStdString() + "/client.ui"));
    CPaintManagerUI::SetResourcePath(dir.path().toUtf8().constData());
    CPaintManagerUI::SetResourceZip("client.ui", true);
    // An avatar downloaded next to the skin, not in it.
    QTemporaryDir avatars;
    // The picture lies in a second temporary folder, outside both the archive and the resource
    // path. Only its full path can lead to it.
    const QString avatar = avatars.path() + "/avatar.png";
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    ASSERT_TRUE(red.save(avatar));
    // The window is 120 by 60. The first control takes the fixed 60 on the left and has the full
    // path; the second gets the remaining 60 and has only the bare file name. Each half of the
    // screenshot thus answers one question.
    const std::string layout =
        R"(<Window size="120,60"><HorizontalLayout>
        <Control name="avatar" width="60" bkimage=")" +
        avatar.toStdString() +
        R"(" /><Control bkimage="avatar.png" /></HorizontalLayout></Window>)";
    duitest::TestWindow w(layout);
    ASSERT_NE(w.Create(nullptr, "avatar", UI_WNDSTYLE_FRAME, 0), nullptr);
    w.ShowWindow(true, false);
    ASSERT_TRUE(duitest::PumpUntil([&] { return IsWindowVisible(w.GetHWND()); }));
    // Being visible does not yet mean being painted. The extra pumping lets the paint events run
    // before the window is grabbed.
    duitest::PumpFor(30);
    const QImage shot = WidgetFromHandle(w.GetHWND())->grab().toImage();
    ASSERT_TRUE(shot.save(QString::fromUtf8(QOR_TEST_OUTPUT_DIR) + "/duilib_absolute_image.png"));
    // Point 30,30 is the middle of the left control, which spans 0 to 60 both ways. Point 90,30
    // below is the middle of the right one.
    EXPECT_EQ(shot.pixelColor(30, 30), QColor(255, 0, 0));
    // The relative name is looked for in the archive only.
    EXPECT_NE(shot.pixelColor(90, 30), QColor(255, 0, 0));
    // The window is destroyed while its object still exists, and the pumping afterwards lets
    // messages already queued for it run before w goes out of scope.
    DestroyWindow(w.GetHWND());
    duitest::PumpFor(5);
}

// A dialog that names its skin archive, as the updater's windows do.
class ZipSkinWindow : public WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override { return "UpdateDlg"; }
    CDuiString GetSkinFolder() override { return "skin"; }
    CDuiString GetSkinFile() override { return "main.xml"; }
    // This makes the window take its layout from an archive, and GetZIPFileName says which one.
    // The test puts that archive directly into the resource path and makes no "skin" folder below
    // it.
    int GetResourceType() const override { return UILIB_ZIP; }
    CDuiString GetZIPFileName() const override { return "update.ui"; }
};

TEST_F(BuilderTest, AWindowReadsItsSkinArchive) {
    QTemporaryDir dir;
    ASSERT_TRUE(ZipFolder(QOR_EXAMPLE_SKIN_DIR, dir.path().toStdString() + "/update.ui"));
    CPaintManagerUI::SetResourcePath(dir.path().toUtf8().constData());
    ZipSkinWindow w;
    ASSERT_NE(w.Create(nullptr, "自动更新", UI_WNDSTYLE_DIALOG, 0), nullptr);
    // The test itself never calls SetResourceZip. The name can only have been set while the window
    // was being created, from the window's own GetZIPFileName.
    EXPECT_EQ(CPaintManagerUI::GetResourceZip(), "update.ui");
    ASSERT_NE(w.m_PaintManager.FindControl("jdt"), nullptr);
    EXPECT_EQ(w.m_PaintManager.FindControl("title")->GetText(), "自动更新");
    DestroyWindow(w.GetHWND());
}

TEST_F(BuilderTest, ReadsALayoutHeldInTheProgram) {
    std::ifstream in(std::string(QOR_EXAMPLE_SKIN_DIR) + "/main.xml");
    std::stringstream text;
    text << in.rdbuf();
    CPaintManagerUI pm;
    CDialogBuilder builder;
    // Create takes a file name or the layout text in the same first argument. The string made by
    // text.str() lives until the end of this whole statement, so the pointer stays valid during
    // the build. The button image still comes from the skin folder.
    ExpectExampleWindow(pm, builder.Create(text.str().c_str(), nullptr, nullptr, &pm));
}

struct BadLayout {
    const char* name;
    const char* layout;
    // Part of the message to expect, not all of it, so the wording around it may change.
    const char* error;
};

// GoogleTest finds this function by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const BadLayout& c, std::ostream* os) { *os << c.name; }

class BadLayoutTest : public BuilderTest, public ::testing::WithParamInterface<BadLayout> {};

TEST_P(BadLayoutTest, FailsWithAReason) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    EXPECT_EQ(builder.Create(GetParam().layout, nullptr, nullptr, &pm), nullptr);
    EXPECT_NE(builder.GetLastErrorMessage().Find(GetParam().error), -1)
        << builder.GetLastErrorMessage().GetData();
    // A failed build must not leave a half-made tree in the manager, not even when the fault comes
    // late in the text, as with the unknown class inside a layout that is itself good.
    EXPECT_EQ(pm.GetRoot(), nullptr);
}

// The last argument turns each case's name into the test's name. GoogleTest wants these to be
// unique and made of letters and digits, so a new case needs a name without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BadLayoutTest,
    ::testing::Values(
        BadLayout{"MissingFile", "nosuch.xml", "cannot read layout"},
        BadLayout{"Malformed", "<Window><VerticalLayout></Window>", "malformed layout"},
        BadLayout{"NotXml", "<<>>", "malformed layout"},
        BadLayout{"UnknownClass", "<Window><VerticalLayout><Gadget /></VerticalLayout></Window>",
                  "unknown control class \"Gadget\""},
        BadLayout{"LeafWithChild", "<Label><Button /></Label>", "cannot hold"},
        BadLayout{"WindowWithoutControl", "<Window size=\"1,1\" />", "no control"},
        BadLayout{"Empty", "", "no layout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Containers nested depth levels deep, with a comment and a quoted ">" on
// the way that must not count as levels.
std::string Nested(int depth) {
    // This outer container is level 1, which is why both loops start at 1: Nested(3) gives it and
    // two inner ones. If the three tags in the comment were counted, Nested(256) would come to 259
    // levels and be refused.
    std::string text = "<!-- <a><b><c> --><Container text=\"a>b\">";
    for (int i = 1; i < depth; ++i) text += "<Container>";
    for (int i = 1; i < depth; ++i) text += "</Container>";
    return text + "</Container>";
}

TEST_F(BuilderTest, HostileLayoutsFailOrAreClampedInsteadOfCrashing) {
    CDialogBuilder builder;
    // 256 is the deepest nesting still accepted and 257 the first refused, so the pair pins the
    // limit exactly. 40000 shows that far deeper text ends in the same error rather than in a
    // stack overflow.
    for (int depth : {256, 257, 40000}) {
        SCOPED_TRACE(depth);
        CControlUI* root = builder.Create(Nested(depth).c_str());
        if (depth <= 256) {
            EXPECT_NE(root, nullptr) << builder.GetLastErrorMessage().GetData();
            delete root;
        } else {
            EXPECT_EQ(root, nullptr);
            EXPECT_NE(builder.GetLastErrorMessage().Find("nested deeper than 256"), -1);
        }
    }
    // Sizes past any screen and past int are clamped.
    CPaintManagerUI pm;
    // The values go past the limits in different ways: 40000 fits an int but is too large for a
    // size, 2147483648 is one more than the largest int, and 99999999999 is far beyond it.
    // Negative values are mixed in to test the lower end.
    CControlUI* root = builder.Create(R"(
<Window size="40000,40000" mininfo="99999999999,-3" maxinfo="2147483648,2147483647">
  <HorizontalLayout childpadding="2147483647" inset="99999999999,0,-99999999999,0">
    <Control name="a" width="2147483647" height="99999999999999" />
    <Control name="b" width="99999999999" minwidth="-2147483648" maxwidth="2147483647" />
    <Control name="c" />
  </HorizontalLayout>
</Window>)",
                                      nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    // 8192 is the upper bound for each size here: 40000 becomes 8192, and so does 99999999999. The
    // minimum height of -3 becomes 0.
    EXPECT_EQ(pm.GetInitSize().cx, 8192);
    EXPECT_EQ(pm.GetInitSize().cy, 8192);
    EXPECT_EQ(pm.GetMinInfo().cx, 8192);
    EXPECT_EQ(pm.GetMinInfo().cy, 0);
    EXPECT_EQ(pm.GetMaxInfo().cx, 8192);
    EXPECT_EQ(pm.FindControl("a")->GetFixedWidth(), 8192);
    EXPECT_EQ(pm.FindControl("a")->GetFixedHeight(), 8192);
    // Control "a" alone is as wide as the root, and "b", "c" and the padding come on top. The
    // children cannot all fit, so the loop checks only that no single one is wider than 8192.
    root->SetPos(RECT{0, 0, 8192, 8192});  // UBSan watches the layout's sums
    for (const char* name : {"a", "b", "c"}) {
        const CDuiRect rc = pm.FindControl(name)->GetPos();
        EXPECT_LE(rc.GetWidth(), 8192) << name;
    }
}

// The program's own control, made through the builder's callback.
class CBadgeUI : public CLabelUI {
public:
    LPCTSTR GetClass() const override { return "BadgeUI"; }
    void SetAttribute(LPCTSTR name, LPCTSTR value) override {
        // The value is compared as a std::string, by content; comparing the two pointers would not
        // do that.
        if (std::string(name) == "count") {
            count = std::atoi(value);
        } else {
            // Every attribute but "count" goes on to the base class. Without this the badge would
            // lose its name and text, and FindControl("b") would not find it.
            CLabelUI::SetAttribute(name, value);
        }
    }
    int count = 0;
};

class Callback : public IDialogBuilderCallback {
public:
    CControlUI* CreateControl(LPCTSTR cls) override {
        asked.push_back(cls);
        // Null means that the class is not one of the program's own. A new badge is handed over to
        // the builder and the test never deletes it.
        return std::string(cls) == "Badge" ? new CBadgeUI : nullptr;
    }
    std::vector<std::string> asked;
};

TEST_F(BuilderTest, TheCallbackMakesTheProgramsOwnControls) {
    Callback callback;
    CPaintManagerUI pm;
    CDialogBuilder builder;
    CControlUI* root = builder.Create(
        "<HorizontalLayout><Badge name=\"b\" count=\"3\" text=\"新\" /><Label "
        "/></HorizontalLayout>",
        nullptr, &callback, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    auto* badge = pm.FindControl("b");
    ASSERT_NE(badge, nullptr);
    // The tag in the layout is "Badge", which is what the callback is asked for, while GetClass
    // returns the control's own "BadgeUI". The two names need not agree.
    EXPECT_STREQ(badge->GetClass(), "BadgeUI");
    EXPECT_EQ(static_cast<CBadgeUI*>(badge)->count, 3);
    EXPECT_EQ(badge->GetText(), "新");
    // Built-in classes never reach the callback.
    EXPECT_EQ(callback.asked, std::vector<std::string>{"Badge"});
}

TEST_F(BuilderTest, BuildsIntoAParentContainer) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    CControlUI* root = builder.Create("<VerticalLayout name=\"root\" />", nullptr, nullptr, &pm);
    // The root is attached before the second build, so the new button joins a tree that the
    // manager already knows.
    pm.AttachDialog(root);
    CControlUI* sub = builder.Create("<Button name=\"inner\" />", nullptr, nullptr, &pm, root);
    ASSERT_NE(sub, nullptr);
    // There is no second AttachDialog. Building into a parent has to register the new control's
    // name with the manager by itself.
    EXPECT_EQ(pm.FindControl("inner"), sub);
    EXPECT_EQ(sub->GetParent(), root);
    EXPECT_EQ(sub->GetManager(), &pm);
}

struct LayoutCase {
    const char* name;
    const char* layout;
    // Where the controls named "a" and "b" must end up, as left, top, right and bottom. Every
    // layout in the table therefore needs controls with these two names.
    RECT a;
    RECT b;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ContainerLayoutTest : public BuilderTest, public ::testing::WithParamInterface<LayoutCase> {};

// Children are placed inside a 200 by 100 root.
TEST_P(ContainerLayoutTest, PlacesChildren) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    CControlUI* root = builder.Create(GetParam().layout, nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr);
    pm.AttachDialog(root);
    // Setting the root's position runs the layout of its children directly, so these cases need no
    // window.
    root->SetPos(RECT{0, 0, 200, 100});
    // In the tab case "a" is the page not selected. It is never placed and keeps an empty
    // rectangle, while "b" fills the root.
    const RECT a = pm.FindControl("a")->GetPos();
    const RECT b = pm.FindControl("b")->GetPos();
    EXPECT_TRUE(CDuiRect(a) == GetParam().a)
        << a.left << "," << a.top << "," << a.right << "," << a.bottom;
    EXPECT_TRUE(CDuiRect(b) == GetParam().b)
        << b.left << "," << b.top << "," << b.right << "," << b.bottom;
}

// Worked numbers: with inset 10,5,10,5 and child padding 4, "a" spans 5 to 25 and "b" starts at 25
// + 4 = 29 and ends at 100 - 5 = 95. Two stretching controls beside a fixed 40 share 200 - 40 =
// 160, so each gets 80 and "b" starts at 120. With padding 5 on both sides, "a" ends at 25 and "b"
// starts at 30; its minimum of 300 outweighs the 170 left, so it runs to 330, past the root.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ContainerLayoutTest,
    ::testing::Values(
        LayoutCase{"VerticalFixedAndStretch",
                   "<VerticalLayout><Control name=\"a\" height=\"30\" /><Control name=\"b\" "
                   "/></VerticalLayout>",
                   {0, 0, 200, 30},
                   {0, 30, 200, 100}},
        LayoutCase{"VerticalInsetAndChildPadding",
                   "<VerticalLayout inset=\"10,5,10,5\" childpadding=\"4\"><Control name=\"a\" "
                   "height=\"20\" width=\"50\" /><Control name=\"b\" /></VerticalLayout>",
                   {10, 5, 60, 25},
                   {10, 29, 190, 95}},
        LayoutCase{"HorizontalStretchShared",
                   "<HorizontalLayout><Control name=\"a\" /><Control width=\"40\" /><Control "
                   "name=\"b\" /></HorizontalLayout>",
                   {0, 0, 80, 100},
                   {120, 0, 200, 100}},
        LayoutCase{"HorizontalPaddingAndMin",
                   "<HorizontalLayout><Control name=\"a\" padding=\"5,10,5,10\" width=\"20\" "
                   "/><Control name=\"b\" minwidth=\"300\" /></HorizontalLayout>",
                   {5, 10, 25, 90},
                   {30, 0, 330, 100}},
        LayoutCase{"FloatKeepsItsPos",
                   "<Container><Control name=\"a\" float=\"true\" pos=\"10,20,40,30\" /><Control "
                   "name=\"b\" /></Container>",
                   {10, 20, 40, 30},
                   {0, 0, 200, 100}},
        LayoutCase{"TabShowsTheSelectedPage",
                   "<TabLayout selectedid=\"1\"><Control name=\"a\" /><Control name=\"b\" "
                   "/></TabLayout>",
                   {0, 0, 0, 0},
                   {0, 0, 200, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BuilderTest, AFloatingControlMovedBySetPosStaysThereAfterLayout) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    CControlUI* root = builder.Create(
        "<VerticalLayout><Container height=\"12\"><Button name=\"marker\" float=\"true\" "
        "pos=\"0,0,12,12\" /></Container><Control /></VerticalLayout>",
        nullptr, nullptr, &pm);
    pm.AttachDialog(root);
    root->SetPos(RECT{0, 0, 300, 100});
    CControlUI* marker = pm.FindControl("marker");
    RECT rc = marker->GetPos();
    // The marker goes from 0 to 174 and keeps its width of 12, so its right edge is 186. Its "pos"
    // attribute still says 0.
    rc.left = 174;
    rc.right = rc.left + 12;
    marker->SetPos(rc);
    // The height differs from the first pass, so the layout really changes. If the marker were
    // placed from its "pos" attribute again, it would jump back to 0.
    root->SetPos(RECT{0, 0, 300, 120});  // a later layout pass
    EXPECT_EQ(marker->GetPos().left, 174);
    EXPECT_EQ(marker->GetPos().right, 186);
}

TEST_F(BuilderTest, FindControlByPointPrefersTheTopmostChild) {
    CPaintManagerUI pm;
    CDialogBuilder builder;
    // "under" fills the whole root, and the two floating controls lie over parts of it. A point
    // inside one of them therefore has two candidates, and the results show which one wins.
    CControlUI* root = builder.Create(
        "<Container name=\"root\"><Control name=\"under\" /><Button name=\"over\" float=\"true\" "
        "pos=\"10,10,30,30\" /><Control name=\"off\" float=\"true\" pos=\"50,50,60,60\" "
        "mouse=\"false\" /></Container>",
        nullptr, nullptr, &pm);
    pm.AttachDialog(root);
    root->SetPos(RECT{0, 0, 100, 100});
    EXPECT_EQ(pm.FindControl(POINT{15, 15})->GetName(), "over");
    EXPECT_EQ(pm.FindControl(POINT{80, 80})->GetName(), "under");
    EXPECT_EQ(pm.FindControl(POINT{55, 55})->GetName(), "under");  // not hit-testable
    EXPECT_EQ(pm.FindControl(POINT{150, 15}), nullptr);
    // A hidden control no longer takes the hit, so the same point now falls through to the one
    // below.
    pm.FindControl("over")->SetVisible(false);
    EXPECT_EQ(pm.FindControl(POINT{15, 15})->GetName(), "under");
}

TEST_F(BuilderTest, RemoveImageMakesTheNextUseReadTheFileAgain) {
    QTemporaryDir dir;
    CPaintManagerUI::SetResourcePath(dir.path().toUtf8().constData());
    const QString file = dir.path() + "/pic.png";
    QImage small(4, 4, QImage::Format_ARGB32);
    small.fill(Qt::red);
    ASSERT_TRUE(small.save(file));
    CPaintManagerUI pm;
    QImage got;
    ASSERT_TRUE(pm.GetImage("pic.png", got));
    EXPECT_EQ(got.width(), 4);
    // The second picture goes into the same file with another size, so the width alone tells which
    // version was returned: 4 for the first, 8 for the second.
    QImage big(8, 8, QImage::Format_ARGB32);
    big.fill(Qt::blue);
    ASSERT_TRUE(big.save(file));
    ASSERT_TRUE(pm.GetImage("pic.png", got));
    EXPECT_EQ(got.width(), 4);  // still the cached one
    // The image is dropped under the same name it was asked for with, not under its full path.
    pm.RemoveImage("pic.png");
    ASSERT_TRUE(pm.GetImage("pic.png", got));
    EXPECT_EQ(got.width(), 8);
}

}  // namespace
