// The game library's rules without a running client: the add window's checks, the game
// button, the page calls, icons from program files, and the menus' layouts.
#include "client/library.h"

#include <sys/stat.h>

#include <QFontMetrics>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/client_frame.h"
#include "client/menus.h"
#include "client/settings_dialogs.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/image/cx_image.h"
#include "tests/common/install_world.h"
#include "tests/platform/device/pe_builder.h"

namespace {

namespace fs = std::filesystem;

// The zeroed record and the size-minus-one limit keep both texts terminated, because strncpy
// writes no terminator when the source fills the space. A longer uuid or exe is cut without
// notice.
GameRecord Record(const char* uuid, bool local, const char* exe = "") {
    GameRecord r{};
    std::strncpy(r.gd_uuid, uuid, sizeof(r.gd_uuid) - 1);
    std::strncpy(r.gd_exe, exe, sizeof(r.gd_exe) - 1);
    r.is_local = local ? 1 : 0;
    return r;
}

// A 16x16 32-bit icon image of one colour (blue, green, red as stored).
std::string ColourIcon(uint8_t r, uint8_t g, uint8_t b) {
    using device_test::Append;
    // The bytes follow the Windows bitmap layout inside an icon: a 40-byte header (4+4+4+2+2 and
    // six zero fields of 4), 16*16*4 = 1024 bytes of pixels, then the mask, 1128 bytes in total.
    std::string bytes;
    Append(bytes, 40, 4);
    Append(bytes, 16, 4);
    // The header's height is twice the picture's, 32 for 16 rows, because an icon counts its
    // colour rows and its mask rows together.
    Append(bytes, 32, 4);
    Append(bytes, 1, 2);
    Append(bytes, 32, 2);
    for (int i = 0; i < 6; ++i) Append(bytes, 0, 4);
    for (int p = 0; p < 16 * 16; ++p) {
        Append(bytes, b, 1);
        Append(bytes, g, 1);
        Append(bytes, r, 1);
        Append(bytes, 0xFF, 1);
    }
    // The mask holds one bit per pixel with rows padded to 4 bytes, so 16 rows take 64 bytes. All
    // zero bits mask nothing out.
    bytes.append(4 * 16, '\0');
    return bytes;
}

// Searches depth first, the control itself before its children, and returns the first match in
// layout order. It returns null when the name is absent, so callers must check before they use the
// result.
DuiLib::CControlUI* FindNamed(DuiLib::CControlUI* control, const std::string& name) {
    if (control == nullptr) return nullptr;
    if (control->GetName().GetData() == name) return control;
    // A control that is not a container gives null here, which ends the descent at that leaf.
    // GetInterface returns an untyped pointer, so the cast has to name the same type as the
    // interface asked for.
    auto* container = static_cast<DuiLib::CContainerUI*>(control->GetInterface("Container"));
    for (int i = 0; container != nullptr && i < container->GetCount(); ++i) {
        if (DuiLib::CControlUI* found = FindNamed(container->GetItemAt(i), name)) return found;
    }
    return nullptr;
}

}  // namespace

// 16 bytes of the Chinese code page: 8 CJK characters fit, 9 do not; ASCII counts one each.
TEST(LocalGameFormTest, ChecksInOrderWithTheirTexts) {
    // In UTF-8 these 8 characters take 24 bytes, so a limit applied to the raw string would refuse
    // a name that must be accepted.
    const std::string eight = "一二三四五六七八";
    struct Case {
        const char* what;
        LocalGameForm form;
        bool duplicate;
        LocalGameCheck want;
    };
    // Several rows break two rules at once to fix the order of the checks: length, then special
    // characters, then duplicates. "a b c d e f g h i" is 9 letters and 8 blanks, 17 bytes, so it
    // is too long before its blanks matter. The mixed rows count 7*2+2 = 16, which fits, and 7*2+3
    // = 17, which does not. Text that is not valid UTF-8 is reported as too long.
    const Case cases[] = {
        {"8 CJK", {"game", "/g/game", eight, ""}, false, LocalGameCheck::kAccepted},
        {"9 CJK", {"game", "/g/game", eight + "九", ""}, false, LocalGameCheck::kTooLong},
        {"16 ASCII", {"game", "/g/game", "abcdefghijklmnop", ""}, false, LocalGameCheck::kAccepted},
        {"17 ASCII", {"game", "/g/game", "abcdefghijklmnopq", ""}, false, LocalGameCheck::kTooLong},
        {"7 CJK and 2 ASCII",
         {"game", "/g/game", "一二三四五六七ab", ""},
         false,
         LocalGameCheck::kAccepted},
        {"7 CJK and 3 ASCII",
         {"game", "/g/game", "一二三四五六七abc", ""},
         false,
         LocalGameCheck::kTooLong},
        {"blank", {"game", "/g/game", "my game", ""}, false, LocalGameCheck::kSpecialCharacter},
        {"question mark",
         {"game", "/g/game", "game?", ""},
         false,
         LocalGameCheck::kSpecialCharacter},
        {"quote", {"game", "/g/game", "a'b", ""}, false, LocalGameCheck::kSpecialCharacter},
        {"angle bracket", {"game", "/g/game", "<b>", ""}, false, LocalGameCheck::kSpecialCharacter},
        {"semicolon and equals",
         {"game", "/g/game", "a;b=c", ""},
         false,
         LocalGameCheck::kAccepted},
        {"too long before special",
         {"game", "/g/game", "a b c d e f g h i", ""},
         false,
         LocalGameCheck::kTooLong},
        {"duplicate", {"game", "/g/game", "game", ""}, true, LocalGameCheck::kDuplicate},
        {"special before duplicate",
         {"game", "/g/game", "a|b", ""},
         true,
         LocalGameCheck::kSpecialCharacter},
        {"path placeholder",
         {"game", kPathPlaceholder, "game", ""},
         false,
         LocalGameCheck::kIncomplete},
        {"name placeholder",
         {"game", "/g/game", kNamePlaceholder, ""},
         false,
         LocalGameCheck::kIncomplete},
        {"nothing picked", {"", "/g/game", "game", ""}, false, LocalGameCheck::kIncomplete},
        {"empty alias", {"game", "/g/game", "", ""}, false, LocalGameCheck::kIncomplete},
        {"not UTF-8", {"game", "/g/game", "\xff\xfe", ""}, false, LocalGameCheck::kTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string asked;
        // The form check leaves the search for duplicates to its caller through this callback. The
        // path it was given is compared only for a duplicate result, since the other results may
        // come without a call.
        const LocalGameCheck got = CheckLocalGameForm(c.form, [&](const std::string& path) {
            asked = path;
            return c.duplicate;
        });
        EXPECT_EQ(got, c.want);
        if (got == LocalGameCheck::kDuplicate) {
            EXPECT_EQ(asked, c.form.path);
        }
    }
    EXPECT_STREQ(LocalGameWarning(LocalGameCheck::kTooLong), "名称不能超过16个字");
    EXPECT_STREQ(LocalGameWarning(LocalGameCheck::kSpecialCharacter), "不能使用特殊字符");
    EXPECT_STREQ(LocalGameWarning(LocalGameCheck::kDuplicate), "不能添加重复的本地游戏");
    // An incomplete form has no warning text, so a caller must test for null before showing one.
    EXPECT_EQ(LocalGameWarning(LocalGameCheck::kIncomplete), nullptr);
}

// The state is worked out from four inputs: the game on the page, the running game, its library
// record and its download record. Either record may be null.
TEST(GameButtonTest, StateFromRunningGameLibraryAndDownload) {
    const GameRecord local = Record("g1", true);
    const GameRecord portal = Record("g1", false);
    GameRecord downloading = Record("g1", false);
    // Each record is copied from the one before and changed, so the order of these lines matters:
    // downloading has neither flag set, installed has both, and notInstalled keeps only the
    // completed flag.
    GameRecord installed = downloading;
    installed.is_completed = 1;
    installed.is_installed = 1;
    GameRecord notInstalled = installed;
    notInstalled.is_installed = 0;
    struct Case {
        const char* what;
        const char* running;
        const GameRecord* library;
        const GameRecord* download;
        int want;
    };
    // The first row would also fit local and downloading, so it shows that running comes first. In
    // the second, another game (g2) is running, which must not affect g1. A finished download that
    // is not installed gives the initial state, just like no download at all.
    const Case cases[] = {
        {"running", "g1", &local, &downloading, kGameButtonRunning},
        {"local", "g2", &local, nullptr, kGameButtonNormal},
        {"portal game downloading", "", &portal, &downloading, kGameButtonDownloading},
        {"installed", "", &portal, &installed, kGameButtonNormal},
        {"downloaded, not installed", "", nullptr, &notInstalled, kGameButtonInit},
        {"neither downloaded nor local", "", &portal, nullptr, kGameButtonInit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ComputeGameButtonState("g1", c.running, c.library, c.download), c.want);
    }
    // No game running and no game page shown is not "running".
    EXPECT_EQ(ComputeGameButtonState("", "", nullptr, nullptr), kGameButtonInit);
    EXPECT_EQ(GameButtonScript(kGameButtonRunning), "ButtonSwitch('running');");
    EXPECT_EQ(GameButtonScript(kGameButtonInstalling), "ButtonSwitch('installing');");
    // A number without a switch call of its own gives an empty script instead of a call with an
    // unknown word.
    EXPECT_EQ(GameButtonScript(5), "");
}

// Names from the service's records stay string literals in the page.
TEST(LibraryPageTest, InsertedTextsAreStringLiterals) {
    // The name tries to close its string and start a new statement. Both kinds of quote must come
    // out with a backslash, so the whole name stays one argument. The picture is passed as bare
    // base64 and gains its data URL prefix here.
    EXPECT_EQ(
        AddLocalGameScript("a\"b');alert(1);//", "QUJD", "local-game-1"),
        R"(AddLocalGame("a\"b\');alert(1);//","data:image/png;base64,QUJD","local-game-1");)");
    const std::string script = AddLocalGameScript("x</script><b>", "", "u\\1\n");
    // An HTML parser ends a script block at this text even inside a string literal, so escaping
    // the quotes alone would not be enough.
    EXPECT_EQ(script.find("</script>"), std::string::npos) << script;
    EXPECT_NE(script.find(R"("u\\1\n")"), std::string::npos) << script;
    EXPECT_NE(script.find(R"(,"",)"), std::string::npos) << "no icon, no data URL: " << script;
    // A time of zero is passed to the page as an empty text, not as "0" or a date.
    EXPECT_EQ(UpdateLocalGameTimeScript(0), R"(UpdateLocalGameTime("");)");
}

// Programs and their icons: a PE file's own icon, the default icon for a native program,
// nothing for a file that is no program; an icon file only from a plain file name.
TEST(LocalGameIconTest, ProgramsIconsAndIconNames) {
    test_world::InstallWorld scratch;
    const fs::path install = scratch.install();
    // The default icon comes from the client's skin.
    DuiLib::CPaintManagerUI::SetResourcePath(QOR_SKIN_DIR);
    DuiLib::CPaintManagerUI::SetResourceZip("");
    const fs::path games = scratch.root() / "games";
    fs::create_directories(games);
    const std::string icon = ColourIcon(0xE0, 0x30, 0x20);
    // In Windows resources type 3 is a single icon image and type 14 is the group that lists the
    // images. The group entry refers to image 1 and states its size, so both must agree with the
    // first resource.
    const device_test::PeImage pe = device_test::BuildPe(
        {{3, 1, icon},
         {14, 101, device_test::GroupBlob({{16, 1, static_cast<uint32_t>(icon.size())}})}});
    // The upper-case extension checks that it is matched without regard to case. The stream is a
    // temporary, so the file is closed and complete at the end of the statement, before anything
    // reads it.
    std::ofstream(games / "Red Dragon.EXE", std::ios::binary) << pe.bytes;
    std::ofstream(games / "native-game") << "#!/bin/sh\nexit 0\n";
    // The execute permission is what sets this file apart from notes.txt, as neither has a
    // program's extension.
    fs::permissions(games / "native-game", fs::perms::owner_exec, fs::perm_options::add);
    std::ofstream(games / "notes.txt") << "text";

    EXPECT_TRUE(IsLocalGameProgram((games / "Red Dragon.EXE").string()));
    EXPECT_TRUE(IsLocalGameProgram((games / "native-game").string()));
    EXPECT_FALSE(IsLocalGameProgram((games / "notes.txt").string()));
    // A folder usually carries execute permission too, so the permission alone must not make it a
    // program.
    EXPECT_FALSE(IsLocalGameProgram(games.string()));

    // The result is the file name without its extension, and the picture is stored under that name
    // in the icons folder. The checks below read that file, so the test stops here if the name is
    // wrong.
    ASSERT_EQ(ExtractExeIcon((games / "Red Dragon.EXE").string()), "Red Dragon");
    QImage red(QString::fromStdString(GetIconsDir() + "/Red Dragon.png"));
    ASSERT_FALSE(red.isNull());
    EXPECT_EQ(red.size(), QSize(16, 16));
    // The three channels have different values, so red and blue swapped on the way from the icon
    // to the PNG would show up here.
    EXPECT_EQ(red.pixelColor(8, 8), QColor(0xE0, 0x30, 0x20));

    ASSERT_EQ(ExtractExeIcon((games / "native-game").string()), "native-game");
    QImage fallback(QString::fromStdString(GetIconsDir() + "/native-game.png"));
    // QImage equality also compares the pixel format, so the skin's picture is first converted to
    // the format of the stored one.
    EXPECT_EQ(
        fallback,
        QImage(QString(QOR_SKIN_DIR) + "/game_default.png").convertToFormat(fallback.format()));
    EXPECT_EQ(ExtractExeIcon((games / "missing").string()), "");

    GameRecord record{};
    for (const auto& [logo, want] : std::initializer_list<std::pair<const char*, std::string>>{
             {"Red Dragon.png", GetIconsDir() + "/Red Dragon.png"},
             {"../../secret.png", ""},
             {"a/b.png", ""},
             {"..", ""},
             {"", ""}}) {
        // One record serves all the rows. strncpy fills the rest of the field with zeros, so a
        // short logo leaves nothing of a longer one before it.
        std::strncpy(record.gd_logo, logo, sizeof(record.gd_logo) - 1);
        EXPECT_EQ(LocalGameIconFile(record), want) << logo;
    }
}

// The first half checks how the window grows with the number of categories, the second that text
// from the store cannot add markup to the layout.
TEST(MenuLayoutTest, CategoryMenuSizesColumnsAndEscapedText) {
    auto categories = [](int n) {
        CategoryList list;
        for (int i = 1; i <= n; ++i) {
            list.push_back({{"id", std::to_string(i)}, {"name", "c" + std::to_string(i)}});
        }
        return list;
    };
    struct Case {
        int n, width, height, lists;
    };
    // A list holds up to 10 rows and adds 120 to the width. The heights fit 22 per row plus 20:
    // one row gives 42, ten give 240, and 11 categories start a second list at the same full
    // height. With no categories the height is 64, room for two rows.
    for (const Case& c : {Case{1, 120, 42, 1}, Case{10, 120, 240, 1}, Case{11, 240, 240, 2},
                          Case{25, 360, 240, 3}, Case{0, 120, 64, 1}}) {
        SCOPED_TRACE(c.n);
        DuiLib::CDialogBuilder builder;
        DuiLib::CPaintManagerUI pm;
        DuiLib::CControlUI* root =
            builder.Create(BuildCategoryMenuLayout(categories(c.n)).c_str(), nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr) << builder.GetLastErrorMessage().GetData();
        EXPECT_EQ(pm.GetInitSize().cx, c.width);
        EXPECT_EQ(pm.GetInitSize().cy, c.height);
        auto* layout = static_cast<DuiLib::CContainerUI*>(root->GetInterface("Container"));
        ASSERT_NE(layout, nullptr);
        // A separator stands between neighbouring lists, so 3 lists give 5 children and a single
        // list has none.
        EXPECT_EQ(layout->GetCount(), 2 * c.lists - 1) << "lists and separators";
        if (c.n == 0) {
            EXPECT_NE(builder.Create(BuildCategoryMenuLayout({}).c_str()), nullptr);
            // These two entries are present even when the category list is empty, which accounts
            // for the two rows of height.
            EXPECT_NE(BuildCategoryMenuLayout({}).find(R"(name="menu_3")"), std::string::npos);
            EXPECT_NE(BuildCategoryMenuLayout({}).find(R"(name="menu_4")"), std::string::npos);
        }
        // The tree is never attached to the paint manager as its dialog, so the test has to free
        // it.
        delete root;
    }
    // Store text that looks like markup stays text.
    const std::string layout = BuildCategoryMenuLayout(
        {{{"id", "7\" bkcolor=\"#FFFF0000"}, {"name", "Tom's \"<b>\" & <Window>"}}});
    DuiLib::CDialogBuilder builder;
    DuiLib::CPaintManagerUI pm;
    DuiLib::CControlUI* root = builder.Create(layout.c_str(), nullptr, nullptr, &pm);
    ASSERT_NE(root, nullptr) << builder.GetLastErrorMessage().GetData();
    // The item is found only if the whole id, quotes included, survives as its name. Without
    // escaping, the id's first quote would end the name attribute and the rest would become a
    // background colour, which the colour check would notice.
    DuiLib::CControlUI* item = FindNamed(root, "menu_7\" bkcolor=\"#FFFF0000");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetBkColor(), 0u);
    auto* row = static_cast<DuiLib::CContainerUI*>(item->GetInterface("Container"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row->GetItemAt(0)->GetText().GetData()), "Tom's \"<b>\" & <Window>");
    delete root;
    for (FixedMenu menu : {FixedMenu::kSettings, FixedMenu::kUserLoggedIn,
                           FixedMenu::kUserLoggedOut, FixedMenu::kAddGame}) {
        DuiLib::CDialogBuilder b;
        DuiLib::CControlUI* r = b.Create(FixedMenuLayout(menu).c_str());
        EXPECT_NE(r, nullptr) << b.GetLastErrorMessage().GetData();
        delete r;
    }
}

// Every fixed menu, laid out at its own size, shows each item's whole text in the item's font
// inside the part of the window that is drawn (the window keeps an 8-pixel margin).
TEST(MenuLayoutTest, EveryItemTextFitsInsideTheDrawnPartOfItsMenu) {
    DuiLib::CPaintManagerUI::SetInstance(nullptr);  // the application and its fonts
    struct Labels {
        // Gathers the labels at every depth. The class name must match exactly, so controls of a
        // class derived from the label are left out.
        std::vector<DuiLib::CControlUI*> all;
        void Collect(DuiLib::CControlUI* control) {
            if (std::string(control->GetClass()) == "LabelUI") all.push_back(control);
            auto* c = static_cast<DuiLib::CContainerUI*>(control->GetInterface("Container"));
            for (int i = 0; c != nullptr && i < c->GetCount(); ++i) Collect(c->GetItemAt(i));
        }
    };
    for (FixedMenu menu : {FixedMenu::kSettings, FixedMenu::kUserLoggedIn,
                           FixedMenu::kUserLoggedOut, FixedMenu::kAddGame}) {
        DuiLib::CDialogBuilder builder;
        DuiLib::CPaintManagerUI pm;
        DuiLib::CControlUI* root =
            builder.Create(FixedMenuLayout(menu).c_str(), nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr);
        const SIZE size = pm.GetInitSize();
        // Setting the root's position runs the layout. The labels' rectangles mean nothing before
        // this call.
        root->SetPos(RECT{0, 0, size.cx, size.cy});
        const RECT drawn{8, 8, size.cx - 8, size.cy - 8};
        Labels labels;
        labels.Collect(root);
        // Without this a menu with no labels would pass, because the loop below would check
        // nothing.
        ASSERT_FALSE(labels.all.empty());
        for (DuiLib::CControlUI* label : labels.all) {
            const std::string text = label->GetText().GetData();
            SCOPED_TRACE(text);
            const RECT rc = label->GetPos();
            const RECT pad = label->GetTextPadding();
            const QFontMetrics metrics(pm.GetFont(label->GetFont()));
            // The room is the overlap of the padded label and the drawn part. For a label from 0
            // to 120 with 20 of left padding in a window 120 wide, it is min(120, 112) - max(20,
            // 8) = 92.
            const int room = std::min<int>(rc.right - pad.right, drawn.right) -
                             std::max<int>(rc.left + pad.left, drawn.left);
            EXPECT_LE(metrics.horizontalAdvance(QString::fromUtf8(text.c_str())), room);
            EXPECT_GE(rc.top, drawn.top);
            EXPECT_LE(rc.bottom, drawn.bottom);
        }
        if (menu == FixedMenu::kAddGame) {
            // The white body stays inside the grey frame on every side, so all four of the
            // frame's edges show.
            auto* frame = static_cast<DuiLib::CContainerUI*>(root->GetInterface("Container"));
            ASSERT_NE(frame, nullptr);
            const RECT body = frame->GetItemAt(0)->GetPos();
            EXPECT_GT(body.left, drawn.left);
            EXPECT_GT(body.top, drawn.top);
            EXPECT_LT(body.right, drawn.right);
            EXPECT_LT(body.bottom, drawn.bottom);
        }
        delete root;
    }
}

// The version window's buttons stay centred in each of its answers: the single close button,
// and the update and cancel pair.
TEST(VersionWindowLayoutTest, TheShownButtonsAreCentred) {
    struct State {
        const char* name;
        std::vector<const char*> shown;
    };
    for (const State& state : {State{"up to date", {"closebtn"}},
                               State{"new version", {"updatebtn", "blankctrl", "quitbtn"}}}) {
        SCOPED_TRACE(state.name);
        DuiLib::CDialogBuilder builder;
        DuiLib::CPaintManagerUI pm;
        DuiLib::CControlUI* root =
            builder.Create(VersionCheckLayout().c_str(), nullptr, nullptr, &pm);
        ASSERT_NE(root, nullptr);
        // Visibility is set on all four controls in both states, so the result does not depend on
        // what the layout file shows at first.
        for (const char* name : {"updatebtn", "blankctrl", "closebtn", "quitbtn"}) {
            DuiLib::CControlUI* control = FindNamed(root, name);
            ASSERT_NE(control, nullptr) << name;
            // Searching for a std::string compares the characters. Two const char pointers would
            // compare addresses.
            control->SetVisible(std::find(state.shown.begin(), state.shown.end(),
                                          std::string(name)) != state.shown.end());
        }
        const SIZE size = pm.GetInitSize();
        // The layout must run after the visibility is set, because hidden controls take up no room
        // and the shown ones move accordingly.
        root->SetPos(RECT{0, 0, size.cx, size.cy});
        const RECT first = FindNamed(root, state.shown.front())->GetPos();
        const RECT last = FindNamed(root, state.shown.back())->GetPos();
        // Buttons collapsed to a single point in the middle would pass the centring check below.
        EXPECT_GT(last.right - first.left, 0);
        // Equal margins mean that the left edge and the right edge add up to the width: 100 and
        // 200 in a window of 300. The tolerance of 2 leaves room for rounding when the spare space
        // is odd.
        EXPECT_LE(std::abs((first.left + last.right) - size.cx), 2)
            << first.left << ".." << last.right << " in " << size.cx;
        delete root;
    }
}

// Pictures the programs name: the search button's two states, and one mark for the tray and
// for every window of the service and the client.
TEST(SkinPicturesTest, TheSearchButtonAndTheIconsAreThere) {
    const QImage search(QString(QOR_SKIN_DIR) + "/search_button.png");
    ASSERT_FALSE(search.isNull());
    // The two states are stacked, each 29 by 24. QImage fills any part of a copy beyond the
    // picture with blank pixels, so a file that is too small could pass the comparison for the
    // wrong reason.
    ASSERT_GE(search.width(), 29);
    ASSERT_GE(search.height(), 48);
    EXPECT_NE(search.copy(0, 0, 29, 24), search.copy(0, 24, 29, 24))
        << "idle and focused look the same";
    // Brings pictures of different sizes and formats to one form, so that they can be compared
    // pixel by pixel. A picture that failed to load stays null through these steps, so the null
    // checks after it still work.
    auto mark = [](const QString& file) {
        return QImage(file)
            .convertToFormat(QImage::Format_ARGB32)
            .scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QImage client = mark(QString(QOR_SKIN_DIR) + "/icon_102.png");
    ASSERT_FALSE(client.isNull());
    for (const char* icon : {"/../service/icon_105.png", "/../service/icon_109.png"}) {
        const QImage other = mark(QString(QOR_SKIN_DIR) + icon);
        ASSERT_FALSE(other.isNull()) << icon;
        EXPECT_EQ(other, client) << icon << " is another mark";
    }
}

// The form covers only some of the settings, so the new record starts from the kept one and
// pcconfig_upload must come through unchanged.
TEST(SettingsFormTest, RecordFromTheForm) {
    SettingsRecord kept{};
    kept.pcconfig_upload = 1;
    const SettingsRecord a = SettingsFromForm(kept, true, false, "/home/a/games");
    EXPECT_EQ(a.auto_run, 1u);
    EXPECT_EQ(a.auto_login, 0u);
    EXPECT_STREQ(a.download_path, "/home/a/games");
    EXPECT_EQ(a.pcconfig_upload, 1u);
    // The path is 301 bytes long and is cut to 259, not refused.
    const SettingsRecord b = SettingsFromForm(kept, false, true, "/" + std::string(300, 'x'));
    EXPECT_EQ(std::strlen(b.download_path), 259u);
    // Cut before a character that does not fit whole.
    const SettingsRecord c = SettingsFromForm(kept, false, false, std::string(257, 'x') + "游");
    EXPECT_EQ(std::strlen(c.download_path), 257u);
}

// The location window's command: an update only for a window that is still open, and only
// for the program's own file name found in the chosen folder.
TEST(FindGameExeCommandTest, UpdatesOnlyAnOpenWindowWithTheProgramFound) {
    test_world::Scratch scratch;
    std::mutex mutex;
    std::vector<GameRecord> updates;
    // Takes the service's place on its queue and keeps each update that arrives. The payload must
    // be exactly one record long before it is copied, and the list is locked because the listener
    // and the test both use it.
    ASSERT_TRUE(StartQueueListener(kServiceQueueName, [&](const char* data, uint32_t size) {
        CommandId id = 0;
        FrameBuffer payload;
        uint32_t length = 0;
        if (UnpackCommandFrame(data, size, &id, &payload, &length) && id == CmdUpdateGame &&
            length == sizeof(GameRecord)) {
            GameRecord record;
            std::memcpy(&record, payload.get(), sizeof(record));
            std::lock_guard lock(mutex);
            updates.push_back(record);
        }
    }));
    const fs::path folder = scratch.root() / "Dragon";
    fs::create_directories(folder);
    std::ofstream(folder / "dragon.exe") << "MZ";
    DuiLib::CPaintManagerUI pm;  // a window without its controls: updates go nowhere
    // Builds the state a location window shares with its command. It holds a plain pointer to pm,
    // which therefore has to outlive every state made here.
    auto state = [&](const char* exe, bool open) {
        auto s = std::make_shared<GameLocationState>();
        std::strcpy(s->record.gd_uuid, "g42");
        std::strcpy(s->record.gd_exe, exe);
        s->open = open;
        s->paintManager = &pm;
        return s;
    };
    struct Case {
        const char* what;
        const char* exe;
        bool open;
        bool expired;
        bool updated;
    };
    // The program's name is the part after the last backslash, looked up in the chosen folder. The
    // last row matters because ".." exists in every folder, so a mere test for existence would
    // accept it.
    for (const Case& c :
         {Case{"found", "C:\\Games\\Dragon\\dragon.exe", true, false, true},
          Case{"closed by the sweep", "C:\\Games\\Dragon\\dragon.exe", false, false, false},
          Case{"window gone", "C:\\Games\\Dragon\\dragon.exe", true, true, false},
          Case{"other file", "C:\\Games\\Dragon\\other.exe", true, false, false},
          Case{"a folder's name", "C:\\Games\\..", true, false, false}}) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<GameLocationState> s = state(c.exe, c.open);
        FindGameExeCommand command(s, folder.string());
        // Drops the test's own hold on the state, as when the window is destroyed before the
        // command runs. No row that expects an update does this, so s is still valid where it is
        // read below.
        if (c.expired) s.reset();
        // The command reports success even when it sends nothing, so only the queue tells the
        // cases apart.
        EXPECT_TRUE(command.Execute());
        // Gives the listener time to receive the message. The lock is taken only afterwards, since
        // holding it during the wait would keep the listener from storing the update.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        ASSERT_EQ(updates.size(), c.updated ? 1u : 0u);
        if (c.updated) {
            EXPECT_STREQ(updates[0].gd_exe, (folder / "dragon.exe").string().c_str());
            // The path found goes to the service and also into the window's own record, so the two
            // stay the same.
            EXPECT_STREQ(s->record.gd_exe, (folder / "dragon.exe").string().c_str());
        }
        // The next row counts from zero, so an update left in the list would make it fail.
        updates.clear();
    }

    // A record that names no program file: the user picked the program itself, which must
    // be one (a runnable file, or one named ".exe").
    const fs::path program = folder / "run.sh";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(folder / "notes.txt") << "text";
    struct Picked {
        const char* what;
        const char* exe;  // the record's program path
        std::string chosen;
        bool updated;
    };
    // Here the chosen path itself is stored, with no search in a folder. It must be absolute and
    // name a program: dragon.exe passes by its extension, run.sh by its execute permission, while
    // a text file and a folder are refused.
    for (const Picked& c :
         {Picked{"a runnable file for a folder", "/games/g42/", program.string(), true},
          Picked{"a runnable file for nothing", "", program.string(), true},
          Picked{"a program named .exe", "/games/g42/", (folder / "dragon.exe").string(), true},
          Picked{"a file that is no program", "/games/g42/", (folder / "notes.txt").string(),
                 false},
          Picked{"a folder", "/games/g42/", folder.string(), false},
          Picked{"a relative path", "/games/g42/", "Dragon/run.sh", false}}) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<GameLocationState> s = state(c.exe, true);
        // An empty path and one that ends in a slash both count as naming no program. The record
        // checked after the loop, with a file name at its end, does not.
        EXPECT_TRUE(NamesNoProgramFile(s->record));
        // The last argument tells the command that the path is the program the user picked, not a
        // folder to look in.
        FindGameExeCommand command(s, c.chosen, true);
        EXPECT_TRUE(command.Execute());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        ASSERT_EQ(updates.size(), c.updated ? 1u : 0u);
        if (c.updated) {
            EXPECT_EQ(std::string(updates[0].gd_exe), c.chosen);
            EXPECT_EQ(std::string(s->record.gd_exe), c.chosen);
        }
        updates.clear();
    }
    GameRecord named{};
    std::strcpy(named.gd_exe, "C:\\Games\\Dragon\\dragon.exe");
    EXPECT_FALSE(NamesNoProgramFile(named));
    // The listener's callback refers to the mutex and the list on this stack, so it has to be
    // stopped before they go out of scope.
    QueueManager::Instance().StopAll();
}

// The frame layout's custom controls: "ComputerExamine" holds the skin's layout, or nothing.
TEST(ComputerExamineTest, HoldsItsLayoutOrNothing) {
    test_world::Scratch scratch;
    const fs::path skin = scratch.root() / "skin";
    fs::create_directories(skin);
    // The resource folder is shared by the whole process and must be set before the builder runs,
    // since the custom control looks for its layout file there.
    DuiLib::CPaintManagerUI::SetResourcePath(skin.string().c_str());
    DuiLib::CPaintManagerUI::SetResourceZip("");
    const char* layout =
        R"(<VerticalLayout><CategoryOption name="category" /><ComputerExamine name="examine" /></VerticalLayout>)";
    // The order matters: the first pass writes the file and the second removes it. Contents
    // carried over from the first pass would show as a child in the second.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        if (present) {
            std::ofstream(skin / "ComputerExamine.xml") << R"(<Label name="inner" text="x" />)";
        } else {
            fs::remove(skin / "ComputerExamine.xml");
        }
        // The callback creates the controls for tags the builder does not know itself, here
        // CategoryOption and ComputerExamine.
        CDialogBuilderCallbackEx callback;
        DuiLib::CDialogBuilder builder;
        DuiLib::CControlUI* root = builder.Create(layout, nullptr, &callback);
        ASSERT_NE(root, nullptr) << builder.GetLastErrorMessage().GetData();
        DuiLib::CControlUI* examine = FindNamed(root, "examine");
        ASSERT_NE(examine, nullptr);
        auto* container = static_cast<DuiLib::CContainerUI*>(examine->GetInterface("Container"));
        // A missing layout file still gives a usable, empty container, so the frame around it can
        // be built.
        ASSERT_EQ(container->GetCount(), present ? 1 : 0);
        if (present) {
            EXPECT_EQ(container->GetItemAt(0)->GetName().Str(), "inner");
        }
        EXPECT_STREQ(FindNamed(root, "category")->GetClass(), "CategoryOptionUI");
        delete root;
    }
}
