// A game's folder below the download folder, as another account on the machine would prepare
// it: folders others may write to, folders another account owns (made by root and given to
// another uid where the test runs as root), links in place of folders and programs, and a
// folder swapped for a link after it was opened.
#include "platform/os/game_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/os/os_test_util.h"

namespace {

namespace fs = std::filesystem;
using os::FolderPart;
using os::FolderProblem;

// An account that is not ours; only root can give it a folder.
constexpr uid_t kOtherUid = 54321;

void MakeFolder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void GiveToOther(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kOtherUid, kOtherUid), 0);
}

void WriteProgram(const fs::path& path, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(GameFolderTest, DownloadAndGameFoldersThatOthersCouldChangeAreRefused) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* label;
        mode_t download_mode;
        std::function<void(const fs::path& download, const fs::path& game)> prepare;
        bool needs_root;
        FolderProblem problem;
        FolderPart part;
    };
    const std::vector<Case> cases = {
        {"a private download folder: the game's folder is made", 0755, nullptr, false,
         FolderProblem::kNone, FolderPart::kGameFolder},
        {"a download folder everyone may write to", 0777, nullptr, false,
         FolderProblem::kOthersCanWrite, FolderPart::kDownloadFolder},
        {"a shared sticky download folder (as /tmp)", 01777, nullptr, false, FolderProblem::kNone,
         FolderPart::kGameFolder},
        {"a download folder of another account", 0755,
         [](const fs::path& download, const fs::path&) { GiveToOther(download); }, true,
         FolderProblem::kOtherOwner, FolderPart::kDownloadFolder},
        {"a game's folder another account made first", 01777,
         [](const fs::path&, const fs::path& game) {
             MakeFolder(game, 0777);
             GiveToOther(game);
         },
         true, FolderProblem::kOtherOwner, FolderPart::kGameFolder},
        {"a game's folder everyone may write to", 01777,
         [](const fs::path&, const fs::path& game) { MakeFolder(game, 0777); }, false,
         FolderProblem::kOthersCanWrite, FolderPart::kGameFolder},
        {"a link in place of the game's folder", 01777,
         [](const fs::path& download, const fs::path& game) {
             MakeFolder(download / "elsewhere", 0755);
             fs::create_directory_symlink(download / "elsewhere", game);
         },
         false, FolderProblem::kLink, FolderPart::kGameFolder},
        {"a file in place of the game's folder", 0755,
         [](const fs::path&, const fs::path& game) { std::ofstream(game) << "x"; }, false,
         FolderProblem::kNotFolder, FolderPart::kGameFolder},
        {"a game's folder left by an earlier run", 0755,
         [](const fs::path&, const fs::path& game) {
             MakeFolder(game, 0755);
             std::ofstream(game / "partial.bin") << "kept";
         },
         false, FolderProblem::kNone, FolderPart::kGameFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && !root) {
            std::printf("skipped: %s (giving a folder to another account needs root)\n", c.label);
            continue;
        }
        os_test::Scratch scratch;
        const fs::path download = scratch.root() / "games";
        MakeFolder(download, c.download_mode);
        const fs::path game = download / "g1001";
        if (c.prepare) c.prepare(download, game);
        os::GameFolder folder;
        const os::FolderCheck check = folder.Open(game.string(), true);
        EXPECT_EQ(check.problem, c.problem);
        if (check.ok()) {
            struct stat st {};
            ASSERT_EQ(::lstat(game.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 022, 0u);
            EXPECT_TRUE(folder.Recheck().ok());
            continue;
        }
        EXPECT_EQ(check.part, c.part);
        EXPECT_FALSE(folder.Recheck().ok());
        // The reason names the folder, in the user's words; a refused folder is left alone.
        const std::string text = os::FolderCheckText(check);
        EXPECT_NE(text.find(check.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.part == FolderPart::kDownloadFolder ? "下载文件夹" : "游戏文件夹"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(download / "elsewhere" / "g1001"));
    }
}

// Once open, the folder is what counts: a folder moved away and replaced by a link leads
// nothing into the link's target, and changes that let others in are found again.
TEST(GameFolderTest, ProgramsAreReachedThroughTheHeldFolderAndCheckedOnTheWay) {
    os_test::Scratch scratch;
    const fs::path download = scratch.root() / "games";
    MakeFolder(download, 0755);
    const fs::path game = download / "g1001";
    MakeFolder(game / "bin", 0755);
    WriteProgram(game / "bin" / "game");
    os::GameFolder folder;
    ASSERT_TRUE(folder.Open(game.string(), false).ok());

    os::UniqueFd program_folder;
    std::string name;
    ASSERT_TRUE(folder.CheckProgram("bin/game", &program_folder, &name).ok());
    EXPECT_EQ(name, "game");
    struct stat held {
    }, bin{};
    ASSERT_EQ(::fstat(program_folder.get(), &held), 0);
    ASSERT_EQ(::stat((game / "bin").c_str(), &bin), 0);
    EXPECT_EQ(held.st_ino, bin.st_ino);

    // Swapped for a link to a folder holding another program: the held folder is still used.
    const fs::path moved = download / "moved";
    const fs::path planted = scratch.root() / "planted";
    MakeFolder(planted / "bin", 0755);
    WriteProgram(planted / "bin" / "game");
    fs::rename(game, moved);
    fs::create_directory_symlink(planted, game);
    ASSERT_TRUE(folder.CheckProgram("bin/game", &program_folder, &name).ok());
    ASSERT_EQ(::fstat(program_folder.get(), &held), 0);
    ASSERT_EQ(::stat((moved / "bin").c_str(), &bin), 0);
    EXPECT_EQ(held.st_ino, bin.st_ino);

    struct Case {
        const char* label;
        std::string relative;
        std::function<void()> prepare;
        FolderProblem problem;
    };
    const std::vector<Case> cases = {
        {"a folder on the way others may write to", "open/game",
         [&] {
             MakeFolder(moved / "open", 0777);
             WriteProgram(moved / "open" / "game");
         },
         FolderProblem::kOthersCanWrite},
        {"a link on the way", "link/game",
         [&] { fs::create_directory_symlink(planted / "bin", moved / "link"); },
         FolderProblem::kLink},
        {"the program a link", "bin/linked",
         [&] { fs::create_symlink(planted / "bin" / "game", moved / "bin" / "linked"); },
         FolderProblem::kLink},
        {"a program others may write to", "bin/open",
         [&] { WriteProgram(moved / "bin" / "open", 0777); }, FolderProblem::kOthersCanWrite},
        {"a file that cannot be run", "bin/data",
         [&] { WriteProgram(moved / "bin" / "data", 0644); }, FolderProblem::kNotProgram},
        {"a folder in place of the program", "bin", nullptr, FolderProblem::kNotFolder},
        {"nothing there", "bin/missing", nullptr, FolderProblem::kMissing},
        {"a name leaving the folder", "../planted/bin/game", nullptr, FolderProblem::kNotFolder},
        {"the game's folder opened up later", "bin/game",
         [&] { ASSERT_EQ(::chmod(moved.c_str(), 0777), 0); }, FolderProblem::kOthersCanWrite},
        {"the download folder opened up later", "bin/game",
         [&] {
             ASSERT_EQ(::chmod(moved.c_str(), 0755), 0);
             ASSERT_EQ(::chmod(download.c_str(), 0777), 0);
         },
         FolderProblem::kOthersCanWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.prepare) c.prepare();
        EXPECT_EQ(folder.CheckProgram(c.relative).problem, c.problem);
    }
    // Sticky again, as /tmp is: the user's own game's folder below it may be used.
    ASSERT_EQ(::chmod(download.c_str(), 01777), 0);
    EXPECT_TRUE(folder.CheckProgram("bin/game").ok());
}

}  // namespace
