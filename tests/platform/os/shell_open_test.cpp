/*
 * Checks which kinds of target os::ShellOpen accepts and what it starts for each: web addresses,
 * folders and documents go to xdg-open, while an executable is run directly. The fixture puts a
 * recording program under the name xdg-open first in PATH and uses a second copy of it as the
 * executable target. Each start leaves a record file, which the tests wait for, parse and compare
 * with the expected argv or working folder. One record path serves the whole test, so a record has
 * to be read and removed before the next start can be told apart.
 */
#include "platform/os/shell_open.h"

#include "gtest/gtest.h"
#include "os_test_util.h"

namespace {

using os_test::ParseRecord;
using os_test::Scratch;
namespace fs = std::filesystem;

// A recording xdg-open first in PATH: the child program, which writes its argv.
class ShellOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::copy_file(QOR_OS_CHILD, bin() / "xdg-open");
        // The old PATH stays behind the new folder, so other tools are still found while the copy
        // hides a real xdg-open.
        scratch_.SetEnv("PATH", bin().string() + ":" + std::getenv("PATH"));
        scratch_.SetEnv("QOR_CHILD_RECORD", record().string());
        fs::create_directories(folder());
        // The executable target is the recorder too, so a direct run leaves the same kind of
        // record and argv[0] shows which way was taken.
        fs::copy_file(QOR_OS_CHILD, program());
        os_test::WriteFile(document(), "text", fs::perms::owner_read | fs::perms::owner_write);
    }

    fs::path bin() const { return scratch_.root() / "bin"; }
    fs::path record() const { return scratch_.root() / "record"; }
    // The spaces in both names show that a path arrives as one argument and is not split.
    fs::path folder() const { return scratch_.root() / "My Games" / "Big Game"; }
    fs::path program() const { return folder() / "game.exe"; }
    fs::path document() const { return folder() / "readme.txt"; }

    // The argv of the one process started since the last call.
    std::vector<std::string> Started() {
        std::string text = os_test::WaitForFile(record());
        // A record left behind would satisfy the next wait at once and be taken for the new start.
        fs::remove(record());
        return ParseRecord(text)["arg"];
    }

    Scratch scratch_;
};

TEST_F(ShellOpenTest, AcceptedTargetsReachTheOpenerOrRunDirectly) {
    // The record proves the stand-in in PATH ran; argv[0] is the name looked up.
    std::string opener = "xdg-open";
    // argv is the whole expected list. The quoted parameters -w "two words" become two arguments
    // without the quotes, and the document's -x is absent because parameters are not handed to the
    // opener.
    struct Case {
        std::string target;
        unsigned accepted;
        std::string parameters;
        std::vector<std::string> argv;
    } cases[] = {
        {"https://store.example/game?id=1&x=%20",
         os::kOpenWebUrl,
         "",
         {opener, "https://store.example/game?id=1&x=%20"}},
        {"HTTP://127.0.0.1:8080/faq.php",
         os::kOpenWebUrl,
         "",
         {opener, "HTTP://127.0.0.1:8080/faq.php"}},
        {folder().string(), os::kOpenFolder, "", {opener, folder().string()}},
        {program().string(),
         os::kOpenProgram,
         "-w \"two words\"",
         {program().string(), "-w", "two words"}},
        {program().string(), os::kOpenProgram | os::kOpenFile, "", {program().string()}},
        {document().string(),
         os::kOpenProgram | os::kOpenFile,
         "-x",
         {opener, document().string()}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os::ShellOpen(c.target, c.accepted, c.parameters), os::ShellOpenResult::kOpened)
            << c.target;
        EXPECT_EQ(Started(), c.argv) << c.target;
    }
}

TEST_F(ShellOpenTest, ProgramRunsInTheFolderGiven) {
    ASSERT_EQ(os::ShellOpen(program().string(), os::kOpenProgram, "", folder().string()),
              os::ShellOpenResult::kOpened);
    std::string text = os_test::WaitForFile(record());
    // The expected folder has its links resolved, because a process's working folder is reported
    // by its real path.
    EXPECT_EQ(ParseRecord(text)["cwd"], std::vector<std::string>{fs::canonical(folder()).string()});
}

TEST_F(ShellOpenTest, WhatTheCallerDidNotAcceptIsRefusedAndNothingStarts) {
    fs::path link = scratch_.root() / "link-to-folder";
    fs::create_directory_symlink(folder(), link);
    struct Case {
        std::string target;
        unsigned accepted;
        std::string parameters;
    } cases[] = {
        {"", os::kOpenWebUrl | os::kOpenFolder | os::kOpenProgram | os::kOpenFile, ""},
        {"file:///etc/passwd", os::kOpenWebUrl, ""},
        {"FILE://" + folder().string(), os::kOpenWebUrl | os::kOpenFolder, ""},
        {"javascript:alert(1)", os::kOpenWebUrl, ""},
        {"ftp://example.com/", os::kOpenWebUrl, ""},
        {"http://", os::kOpenWebUrl, ""},
        {"https:///path", os::kOpenWebUrl, ""},
        {"http://a.example/x y", os::kOpenWebUrl, ""},
        {"http://a.example/\nx", os::kOpenWebUrl, ""},
        {"https://a.example/", os::kOpenWebUrl, "--extra"},
        {"--help", os::kOpenWebUrl | os::kOpenFolder | os::kOpenFile, ""},
        {"store.example", os::kOpenWebUrl, ""},
        // A program or file where a web address was asked for.
        {program().string(), os::kOpenWebUrl, ""},
        {program().string(), os::kOpenFolder, ""},
        {document().string(), os::kOpenWebUrl | os::kOpenFolder, ""},
        {document().string(), os::kOpenProgram, ""},
        {folder().string(), os::kOpenWebUrl | os::kOpenProgram | os::kOpenFile, ""},
        {folder().string(), os::kOpenFolder, "-x"},
        {"My Games", os::kOpenFolder, ""},
        {(scratch_.root() / "missing").string(), os::kOpenFolder | os::kOpenFile, ""},
        {"/dev/null", os::kOpenFile | os::kOpenProgram, ""},
        {program().string(), os::kOpenProgram, "\"unclosed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(os::ShellOpen(c.target, c.accepted, c.parameters), os::ShellOpenResult::kRefused)
            << c.target;
    }
    // A link to a folder is that folder.
    EXPECT_EQ(os::ShellOpen(link.string(), os::kOpenFolder), os::ShellOpenResult::kOpened);
    // The opener gets the link's own path, not the folder it leads to. This accepted open comes
    // last, so once its record is removed no other may remain.
    EXPECT_EQ(Started(), (std::vector<std::string>{"xdg-open", link.string()}));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ShellOpenTest, MissingOpenerIsAFailureNotARefusal) {
    // This folder is not created, so looking up xdg-open finds nothing although both targets are
    // acceptable.
    scratch_.SetEnv("PATH", (scratch_.root() / "empty").string());
    EXPECT_EQ(os::ShellOpen("https://store.example/", os::kOpenWebUrl),
              os::ShellOpenResult::kFailed);
    EXPECT_EQ(os::ShellOpen(folder().string(), os::kOpenFolder), os::ShellOpenResult::kFailed);
}

}  // namespace
