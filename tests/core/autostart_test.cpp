/*
 * Checks that an autostart entry, once read back, names exactly the program it was written for.
 * Quoting is tried by itself, then whole entries written through os::WriteAutostartEntry, then
 * entries that a child program writes for its own path. The fixture's Scratch points the
 * environment at a fresh folder before anything is written, so this process and its children use
 * the same entry file. Most results are compared both as literal text and after parsing, which
 * shows that the escapes also undo correctly.
 */
#include "core/autostart.h"

#include <sys/stat.h>

#include "foundation_env.h"
#include "gtest/gtest.h"
#include "platform/os/autostart_entry.h"
#include "tests/common/desktop_entry_reader.h"

namespace {

using foundation_test::Child;
using foundation_test::ReadFile;
using test_world::Scratch;
namespace fs = std::filesystem;

using desktop_entry_test::ExecLine;
using desktop_entry_test::ParseExec;

class AutostartTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME points to root/config, so the entry lands in its autostart folder.
    fs::path EntryFile() const { return env_.root() / "config/autostart/QORStartup.desktop"; }
    Scratch env_;
};

TEST(QuoteExecArgumentTest, QuotesByTheDesktopEntryRules) {
    // Escaping happens twice: inside the quotes a backslash goes before a double quote, backtick,
    // dollar or backslash, then each backslash is doubled for the key's string value. One
    // backslash thus becomes two, then four. A percent sign is doubled because it starts a field
    // code.
    struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"/opt/qor/qor", R"("/opt/qor/qor")"},
        {"/opt/my games/qor", R"("/opt/my games/qor")"},
        {R"(/opt/"odd"/qor)", R"("/opt/\\"odd\\"/qor")"},
        {"/opt/a`b$c/qor", R"("/opt/a\\`b\\$c/qor")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/qor", R"("/opt/100%%/qor")"},
        {"/opt/new\nline", ""},
        {"/opt/tab\t", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::QuoteExecArgument(c.argument), c.quoted) << c.argument;
        // An empty result means the argument was refused, so there is nothing to parse back.
        if (c.quoted[0] != '\0') {
            EXPECT_EQ(ParseExec(c.quoted), std::vector<std::string>{c.argument}) << c.argument;
        }
    }
}

TEST_F(AutostartTest, EntryHoldsTheQuotedProgramThenDashS) {
    const std::string program = R"(/home/u/My "Best" Games/it's $HOME/qor)";
    ASSERT_TRUE(os::WriteAutostartEntry("QORStartup", program, "-s"));
    EXPECT_EQ(ReadFile(EntryFile()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=QORStartup\n"
              R"(Exec="/home/u/My \\"Best\\" Games/it's \\$HOME/qor" -s)"
              "\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(ParseExec(ExecLine(ReadFile(EntryFile()))),
              (std::vector<std::string>{program, "-s"}));
    struct stat st {};
    ASSERT_EQ(stat(EntryFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A path an Exec line cannot carry leaves the entry as it was.
    std::string before = ReadFile(EntryFile());
    EXPECT_FALSE(os::WriteAutostartEntry("QORStartup", "/opt/bad\npath", "-s"));
    EXPECT_FALSE(os::WriteAutostartEntry("../QORStartup", "/opt/qor", "-s"));
    EXPECT_EQ(ReadFile(EntryFile()), before);
    // The refused name would have climbed out of the autostart folder to this path.
    EXPECT_FALSE(fs::exists(env_.root() / "config/QORStartup.desktop"));
}

// The running program's own path, copied to a folder with blanks and quotes.
TEST_F(AutostartTest, SetAutoStartWritesAndRemovesTheRunningProgramsEntry) {
    fs::path dir = env_.root() / R"(Program "Files" x86)";
    fs::create_directory(dir);
    fs::path program = dir / "qor service";
    fs::copy_file(FOUNDATION_CHILD, program);
    fs::permissions(program, fs::perms::owner_all);

    Child on({program.string(), "autostart", "on"});
    EXPECT_EQ(on.ReadLine(), "done");
    EXPECT_EQ(on.Wait(), 0);
    std::string exec = ExecLine(ReadFile(EntryFile()));
    EXPECT_EQ(exec, "\"" + env_.root().string() + R"(/Program \\"Files\\" x86/qor service" -s)");
    EXPECT_EQ(ParseExec(exec), (std::vector<std::string>{program.string(), "-s"}));

    // The first round removes the entry, the second finds none.
    for (int round = 0; round < 2; ++round) {  // removing a missing entry is fine too
        Child off({program.string(), "autostart", "off"});
        EXPECT_EQ(off.ReadLine(), "done");
        EXPECT_EQ(off.Wait(), 0);
        EXPECT_FALSE(fs::exists(EntryFile()));
    }

    // Replaced in place while it runs: still the program's path.
    Child upgraded({program.string(), "autostart", "on", "upgraded"});
    EXPECT_EQ(upgraded.ReadLine(), "done");
    EXPECT_EQ(upgraded.Wait(), 0);
    // The rounds above removed the entry, so this one comes from the upgraded child.
    EXPECT_EQ(ParseExec(ExecLine(ReadFile(EntryFile()))),
              (std::vector<std::string>{program.string(), "-s"}));
}

}  // namespace
