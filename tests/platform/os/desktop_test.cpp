/*
 * Checks where the desktop folder is found and how a shortcut file is written there, inside a
 * scratch home so that the real user's settings play no part. Shortcuts are written through the os
 * functions and read back with a separate desktop entry parser, which undoes the escaping; one is
 * also started as a real process to compare its arguments. The remaining tests cover what must not
 * be written: fields that would break the entry or its file name, and files already there that
 * belong to something else.
 */
#include "platform/os/desktop.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "gtest/gtest.h"
#include "os_test_util.h"
#include "platform/os/process.h"
#include "tests/common/desktop_entry_reader.h"

namespace {

using desktop_entry_test::EntryValue;
using desktop_entry_test::ExecLine;
using desktop_entry_test::ParseExec;
using os_test::ReadFile;
using os_test::Scratch;
namespace fs = std::filesystem;

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home folder is made without a Desktop folder, as the first check on the desktop
        // folder relies on its absence.
        fs::create_directories(home());
        scratch_.SetEnv("HOME", home().string());
        // Without this, a configuration folder set in the caller's environment would decide the
        // answer instead of the scratch home.
        scratch_.SetEnv("XDG_CONFIG_HOME", (scratch_.root() / "config").string());
    }
    fs::path home() const { return scratch_.root() / "home"; }
    Scratch scratch_;
};

TEST_F(DesktopTest, DesktopFolderComesFromTheUserDirsOrFallsBack) {
    // Nothing configured and no ~/Desktop: no desktop, so no shortcut.
    EXPECT_EQ(os::DesktopDir(), "");
    fs::create_directories(home() / "Desktop");
    EXPECT_EQ(os::DesktopDir(), (home() / "Desktop").string());

    // The real xdg-user-dir reads the user's configured name.
    fs::create_directories(scratch_.root() / "config");
    os_test::WriteFile(scratch_.root() / "config/user-dirs.dirs",
                       "XDG_DESKTOP_DIR=\"$HOME/Schreib tisch\"\n",
                       fs::perms::owner_read | fs::perms::owner_write);
    // ~/Desktop exists by now, yet it is not used in place of the configured folder.
    EXPECT_EQ(os::DesktopDir(), "") << "a configured folder that does not exist";
    fs::create_directories(home() / "Schreib tisch");
    EXPECT_EQ(os::DesktopDir(), (home() / "Schreib tisch").string());

    // Without xdg-user-dir, ~/Desktop.
    scratch_.SetEnv("PATH", (scratch_.root() / "empty").string());
    EXPECT_EQ(os::DesktopDir(), (home() / "Desktop").string());
}

TEST_F(DesktopTest, ShortcutStartsTheProgramWithItsArgumentsAsGiven) {
    fs::path desktop = home() / "Desktop";
    fs::create_directories(desktop);
    os::DesktopShortcut shortcut;
    shortcut.name = "Big \"Game\" 100% $HOME";
    // Quotes, backticks, dollar signs and backslashes need escaping inside a quoted Exec word, and
    // a percent sign has to be doubled because it starts a field code.
    shortcut.program = "/opt/My \"Games\"/it's `qor` $PATH 100% \\x";
    shortcut.arguments = {"-G", "8f0c2a1e-uuid"};
    shortcut.working_directory = "/opt/My Games";
    shortcut.icon = "/opt/My Games/user_files/app_data/icons/8f0c2a1e-uuid.ico";
    // Blanks after the equals sign are dropped by readers of the format, so the leading one
    // survives only if it is written as an escape; the backslash needs one too.
    shortcut.comment = " Big \\Game";
    ASSERT_TRUE(os::WriteDesktopShortcut(desktop.string(), shortcut));

    fs::path file = desktop / (shortcut.name + ".desktop");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The execute bits matter because some desktops refuse to start an entry file that lacks them.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string entry = ReadFile(file);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // group header comes first.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(EntryValue(entry, "Type"), "Application");
    EXPECT_EQ(ParseExec(ExecLine(entry)),
              (std::vector<std::string>{shortcut.program, "-G", "8f0c2a1e-uuid"}));
    EXPECT_EQ(EntryValue(entry, "Name"), shortcut.name);
    EXPECT_EQ(EntryValue(entry, "Path"), shortcut.working_directory);
    EXPECT_EQ(EntryValue(entry, "Icon"), shortcut.icon);
    EXPECT_EQ(EntryValue(entry, "Comment"), shortcut.comment);

    // The Exec line runs: the desktop's reading of it starts the program with these argv.
    fs::path program = scratch_.root() / "bin dir" / "qor \"service\"";
    fs::create_directories(program.parent_path());
    fs::copy_file(QOR_OS_CHILD, program);
    shortcut.program = program.string();
    // Unescaped, %c would be replaced by the entry's name, and the space would split the argument
    // in two.
    shortcut.arguments = {"-G", "a b%c"};
    // The name is unchanged, so this replaces the shortcut written above although the program is
    // now a different one.
    ASSERT_TRUE(os::WriteDesktopShortcut(desktop.string(), shortcut));
    os::ProcessOptions options;
    options.environment = {{"QOR_CHILD_RECORD", (scratch_.root() / "record").string()}};
    ASSERT_TRUE(os::RunProcessAndWait(ParseExec(ExecLine(ReadFile(file))), options).Succeeded());
    // The child leaves its arguments in the record file, the program path first, so quoting
    // mistakes in any word show here.
    EXPECT_EQ(os_test::ParseRecord(ReadFile(scratch_.root() / "record"))["arg"],
              (std::vector<std::string>{program.string(), "-G", "a b%c"}));
}

TEST_F(DesktopTest, ShortcutsThatCannotBeWrittenSafelyAreRefused) {
    fs::path desktop = home() / "Desktop";
    fs::create_directories(desktop);
    os::DesktopShortcut good{"Game", "/opt/qor/qor", {"-G", "id"}, "/opt/qor", "", ""};
    // Copies the good shortcut and changes one field, so a refusal can be put down to that field
    // alone.
    auto with = [&good](auto change) {
        os::DesktopShortcut s = good;
        change(s);
        return s;
    };
    // The name also becomes the file name, so separators and dot names are out, and the program
    // must be an absolute path. A line break in any field would end its line and let the rest be
    // read as a key of its own, such as a second Exec.
    std::vector<os::DesktopShortcut> refused = {
        with([](auto& s) { s.name = ""; }),
        with([](auto& s) { s.name = ".."; }),
        with([](auto& s) { s.name = "../Game"; }),
        with([](auto& s) { s.name = "a/b"; }),
        with([](auto& s) { s.name = "a\\b"; }),
        with([](auto& s) { s.name = "Game\nExec=/bin/sh"; }),
        with([](auto& s) { s.program = ""; }),
        with([](auto& s) { s.program = "qor"; }),
        with([](auto& s) { s.program = "/opt/qor\n/qor"; }),
        with([](auto& s) {
            s.arguments = {"-G", "id\nExec=x"};
        }),
        with([](auto& s) { s.working_directory = "/opt\n"; }),
        with([](auto& s) { s.icon = "/i.ico\nExec=x"; }),
        with([](auto& s) { s.comment = "c\r"; }),
    };
    for (const os::DesktopShortcut& s : refused) {
        EXPECT_FALSE(os::WriteDesktopShortcut(desktop.string(), s)) << s.name;
    }
    // Must come before the last check, which does write a file here.
    EXPECT_TRUE(fs::is_empty(desktop));
    EXPECT_FALSE(os::WriteDesktopShortcut((desktop / "missing").string(), good));
    EXPECT_FALSE(os::WriteDesktopShortcut("", good));
    // The unchanged shortcut is accepted, so the refusals above were due to the changes and not to
    // something they share.
    EXPECT_TRUE(os::WriteDesktopShortcut(desktop.string(), good));
}

// A name from the portal may match any desktop file: only our own shortcut is replaced.
TEST_F(DesktopTest, OnlyOurOwnShortcutIsReplaced) {
    const fs::path desktop = home() / "Desktop";
    const fs::path elsewhere = scratch_.root() / "elsewhere.desktop";
    fs::create_directories(desktop);
    const os::DesktopShortcut game{"firefox", "/opt/qor/qor", {"-G", "id"}, "/opt/qor", "", ""};
    const std::string foreign =
        "[Desktop Entry]\nType=Application\nName=Firefox\nExec=firefox %u\n";
    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;  // what is there before
        bool replaced;
    } cases[] = {
        {"another program's entry", [&](const fs::path& f) { std::ofstream(f) << foreign; }, false},
        {"an entry naming our program only as an argument",
         [&](const fs::path& f) {
             // The program started here is /bin/sh; our path appearing later on the line does not
             // make the entry ours.
             std::ofstream(f) << "[Desktop Entry]\nExec=/bin/sh \"/opt/qor/qor\" -G x\n";
         },
         false},
        {"a link to a file elsewhere",
         [&](const fs::path& f) {
             std::ofstream(elsewhere) << foreign;
             fs::create_symlink(elsewhere, f);
         },
         false},
        {"a folder", [&](const fs::path& f) { fs::create_directory(f); }, false},
        {"our shortcut from before the mark",
         [&](const fs::path& f) {
             // An entry without the mark still counts as ours when its Exec line starts our
             // program.
             std::ofstream(f) << "[Desktop Entry]\nType=Application\nName=firefox\n"
                                 "Exec=\"/opt/qor/qor\" \"-G\" \"old\"\n";
         },
         true},
        {"our own older shortcut",
         [&](const fs::path& f) {
             os::DesktopShortcut older = game;
             older.arguments = {"-G", "old"};
             fs::remove_all(f);
             ASSERT_TRUE(os::WriteDesktopShortcut(desktop.string(), older));
         },
         true},
    };
    const fs::path file = desktop / "firefox.desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left, be it file, folder or link. For a link this removes
        // the link itself and leaves its target, which the last check still needs.
        fs::remove_all(file);
        c.make(file);
        // The test for a regular file follows links, so the link case compares the target's text.
        // The folder case has no text, and its refusal is checked by the return value alone.
        const std::string before = fs::is_regular_file(file) ? ReadFile(file) : "";
        EXPECT_EQ(os::WriteDesktopShortcut(desktop.string(), game), c.replaced);
        if (c.replaced) {
            // The argument "id" instead of "old" shows that the new entry was really written.
            EXPECT_EQ(ParseExec(ExecLine(ReadFile(file))),
                      (std::vector<std::string>{"/opt/qor/qor", "-G", "id"}));
        } else if (!before.empty()) {
            EXPECT_EQ(ReadFile(file), before);
        }
    }
    // Writing through the link would have changed this file, even with the link left in place.
    EXPECT_EQ(ReadFile(elsewhere), foreign);
}

}  // namespace
