// A game's folder below the download folder, as another account on the machine would prepare
// it: folders others may write to, folders another account owns (made by root and given to
// another uid where the test runs as root), links in place of folders and programs, and a
// folder swapped for a link after it was opened.
#include "platform/os/game_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/other_account.h"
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

namespace {

using other_account::kGid;
using other_account::kUid;
using other_account::SetFacl;

const std::string kOther = std::to_string(kUid);

// What another account may write to counts its ACL and every member of its group, those whose
// primary group it is included: a download folder open to another account through any of them
// is refused. The user's own entries and a mask that takes write away change nothing.
TEST(GameFolderTest, AclsAndGroupMembersCountAsWriters) {
    os_test::Scratch probe;
    if (!other_account::IsRoot() || !other_account::AclsWork(probe.root().string())) {
        GTEST_SKIP() << "another account and ACLs need root and setfacl on this file system";
    }
    struct Case {
        const char* label;
        mode_t download_mode;
        std::vector<std::string> download_acl;  // setfacl arguments, empty: none
        std::vector<std::string> game_acl;
        FolderProblem problem;
        FolderPart part;
        bool other_writes;  // the other account really may write to the download folder
    };
    const std::vector<Case> cases = {
        {"another account named in the ACL",
         0755,
         {"-m", "u:" + kOther + ":rwx"},
         {},
         FolderProblem::kOthersCanWrite,
         FolderPart::kDownloadFolder,
         true},
        {"another group named in the ACL",
         0755,
         {"-m", "g:" + kOther + ":rwx"},
         {},
         FolderProblem::kOthersCanWrite,
         FolderPart::kDownloadFolder,
         true},
        {"another account named, its write masked off",
         0755,
         {"-m", "u:" + kOther + ":rwx,m::rx"},
         {},
         FolderProblem::kNone,
         FolderPart::kGameFolder,
         false},
        {"only the user named in the ACL",
         0755,
         {"-m", "u:0:rwx"},
         {},
         FolderProblem::kNone,
         FolderPart::kGameFolder,
         false},
        {"another account named in a sticky folder's ACL",
         01755,
         {"-m", "u:" + kOther + ":rwx"},
         {},
         FolderProblem::kNone,
         FolderPart::kGameFolder,
         true},
        {"another account named in the game's folder's ACL",
         0755,
         {},
         {"-m", "u:" + kOther + ":rwx"},
         FolderProblem::kOthersCanWrite,
         FolderPart::kGameFolder,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        os_test::Scratch scratch;
        ASSERT_EQ(::chmod(scratch.root().c_str(), 0755), 0);
        const fs::path download = scratch.root() / "games";
        MakeFolder(download, c.download_mode);
        if (!c.download_acl.empty()) {
            ASSERT_TRUE(SetFacl(c.download_acl, download));
        }
        const fs::path game = download / "g1001";
        if (!c.game_acl.empty()) {
            MakeFolder(game, 0755);
            ASSERT_TRUE(SetFacl(c.game_acl, game));
        }
        // The fixture is what it says: that account can (or cannot) put a file there.
        EXPECT_EQ(other_account::OverwriteAs(kUid, kGid, (download / "theirs").string(), "x") == 0,
                  c.other_writes);
        fs::remove(download / "theirs");
        os::GameFolder folder;
        const os::FolderCheck check = folder.Open(game.string(), true);
        EXPECT_EQ(check.problem, c.problem) << os::FolderCheckText(check);
        if (!check.ok()) {
            EXPECT_EQ(check.part, c.part);
            EXPECT_NE(os::FolderCheckText(check).find("其他用户可以写入"), std::string::npos);
        }
    }

    // The user's private group stops being private once another account has it as its
    // primary group, which no group entry lists. Looked at as an account of its own with a
    // group of its own (a child that gave up root), so that root's group stays as it is for
    // whatever else runs meanwhile.
    other_account::TemporaryAccount user;
    ASSERT_TRUE(user.ok()) << "useradd failed";
    os_test::Scratch scratch;
    ASSERT_EQ(::chmod(scratch.root().c_str(), 0755), 0);
    const fs::path download = scratch.root() / "games";
    MakeFolder(download, 0775);
    ASSERT_EQ(::chown(download.c_str(), user.uid(), user.gid()), 0);
    const auto open_as_user = [&] {
        return other_account::RunAs(user.uid(), user.gid(), [&] {
            os::GameFolder folder;
            return static_cast<int>(folder.Open((download / "g1").string(), true).problem);
        });
    };
    EXPECT_EQ(open_as_user(), static_cast<int>(FolderProblem::kNone));
    other_account::TemporaryAccount member(user.gid());
    ASSERT_TRUE(member.ok()) << "useradd failed";
    EXPECT_EQ(open_as_user(), static_cast<int>(FolderProblem::kOthersCanWrite));
    // The fixture is what it says: that account can put a file there.
    EXPECT_EQ(
        other_account::OverwriteAs(member.uid(), user.gid(), (download / "theirs").string(), "x"),
        0);
}

// A default ACL on the download folder would hand every file made in the game's folder to the
// account it names, whatever mode the file is made with: the game's folder is made without one.
TEST(GameFolderTest, FilesMadeInTheGameFolderFollowTheirModesNotAnInheritedAcl) {
    os_test::Scratch scratch;
    if (!other_account::IsRoot() || !other_account::AclsWork(scratch.root().string())) {
        GTEST_SKIP() << "another account and ACLs need root and setfacl on this file system";
    }
    ASSERT_EQ(::chmod(scratch.root().c_str(), 0755), 0);
    const fs::path download = scratch.root() / "games";
    MakeFolder(download, 0755);
    ASSERT_TRUE(SetFacl({"-d", "-m", "u:" + kOther + ":rwx"}, download));
    // Where a folder has a default ACL the umask is not applied: the modes given count.
    struct UmaskGuard {
        mode_t before = ::umask(022);
        ~UmaskGuard() { ::umask(before); }
    } umask_guard;
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "a folder made before (as the client makes it)" : "made here");
        const fs::path game = download / (made_before ? "g2" : "g1");
        if (made_before) {
            ASSERT_EQ(::mkdir(game.c_str(), 0755), 0);
        }
        os::GameFolder folder;
        ASSERT_TRUE(folder.Open(game.string(), true).ok());
        // As the download engine makes its files and folders.
        const int file = ::openat(folder.fd(), "game.zip", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(folder.fd(), "data", 0777), 0);
        EXPECT_EQ(other_account::WriteErrorAs(kUid, kGid, (game / "game.zip").string()), EACCES);
        EXPECT_EQ(other_account::OverwriteAs(kUid, kGid, (game / "data" / "x").string(), "x"),
                  EACCES);
        EXPECT_EQ(other_account::OverwriteAs(kUid, kGid, (game / "x").string(), "x"), EACCES);
    }
}

// Every folder from / down to the download folder is looked at, as the system's own tools look
// at the folders of a key: root's or the user's, and open to others only when sticky. Links on
// the way are followed and their targets looked at the same way.
TEST(GameFolderTest, FoldersAboveTheDownloadFolderAreCheckedToTheRoot) {
    const bool root = other_account::IsRoot();
    struct Case {
        const char* label;
        // Makes the way; gives the download folder's path.
        std::function<fs::path(const fs::path& base)> prepare;
        bool needs_root;
        FolderProblem problem;
        const char* at;  // below base, where the problem is found
        FolderPart part = FolderPart::kAbove;
    };
    const std::vector<Case> cases = {
        {"below a folder everyone may write to (a games disk mounted 0777)",
         [](const fs::path& base) {
             MakeFolder(base / "disk" / "games", 0755);
             EXPECT_EQ(::chmod((base / "disk").c_str(), 0777), 0);
             return base / "disk" / "games";
         },
         false, FolderProblem::kOthersCanWrite, "disk"},
        {"below a sticky folder everyone may write to",
         [](const fs::path& base) {
             MakeFolder(base / "disk" / "games", 0755);
             EXPECT_EQ(::chmod((base / "disk").c_str(), 01777), 0);
             return base / "disk" / "games";
         },
         false, FolderProblem::kNone, ""},
        {"below a folder of another account",
         [](const fs::path& base) {
             MakeFolder(base / "theirs" / "games", 0755);
             GiveToOther(base / "theirs");
             return base / "theirs" / "games";
         },
         true, FolderProblem::kOtherOwner, "theirs"},
        {"through a link of the user's to a private folder",
         [](const fs::path& base) {
             MakeFolder(base / "real" / "games", 0755);
             fs::create_directory_symlink("real/./games/../games", base / "link");
             return base / "link";
         },
         false, FolderProblem::kNone, ""},
        {"through a link to a folder below one everyone may write to",
         [](const fs::path& base) {
             MakeFolder(base / "disk" / "games", 0755);
             EXPECT_EQ(::chmod((base / "disk").c_str(), 0777), 0);
             fs::create_directory_symlink(base / "disk" / "games", base / "link");
             return base / "link";
         },
         false, FolderProblem::kOthersCanWrite, "disk"},
        {"through a link another account owns in a sticky folder",
         [](const fs::path& base) {
             MakeFolder(base / "shared", 01777);
             MakeFolder(base / "real", 0755);
             fs::create_directory_symlink(base / "real", base / "shared" / "link");
             GiveToOther(base / "shared" / "link");
             return base / "shared" / "link";
         },
         true, FolderProblem::kOtherOwner, "shared/link", FolderPart::kDownloadFolder},
        {"a folder on the way missing", [](const fs::path& base) { return base / "no" / "games"; },
         false, FolderProblem::kMissing, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && !root) {
            std::printf("skipped: %s (giving a folder to another account needs root)\n", c.label);
            continue;
        }
        os_test::Scratch scratch;
        const fs::path download = c.prepare(scratch.root());
        os::GameFolder folder;
        const os::FolderCheck check = folder.Open((download / "g1").string(), true);
        EXPECT_EQ(check.problem, c.problem) << os::FolderCheckText(check);
        if (check.ok()) {
            EXPECT_TRUE(fs::is_directory(download / "g1"));
            continue;
        }
        EXPECT_EQ(check.part, c.part);
        EXPECT_EQ(check.path, (scratch.root() / c.at).string());
        EXPECT_FALSE(fs::exists(download / "g1"));
        if (c.problem != FolderProblem::kMissing) {
            const std::string text = os::FolderCheckText(check);
            EXPECT_NE(text.find((c.part == FolderPart::kAbove ? "下载文件夹的上级文件夹“"
                                                              : "下载文件夹“") +
                                check.path + "”"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("请在系统设置中选择只有您能写入的下载文件夹"), std::string::npos)
                << text;
        }
    }
}

// A game may name its program through a link of its own (bin/game -> game.x86_64): followed
// while it stays inside the game's folder; the program found is the file the link leads to.
TEST(GameFolderTest, LinksThatStayInsideTheGameFolderAreFollowed) {
    os_test::Scratch scratch;
    const fs::path download = scratch.root() / "games";
    const fs::path game = download / "g1001";
    MakeFolder(game / "bin", 0755);
    MakeFolder(game / "x86_64", 0755);
    WriteProgram(game / "bin" / "game.x86_64");
    WriteProgram(game / "x86_64" / "run");
    WriteProgram(scratch.root() / "outside");
    fs::create_symlink("game.x86_64", game / "bin" / "game");
    fs::create_symlink("../x86_64/run", game / "bin" / "up");
    fs::create_directory_symlink("x86_64", game / "arch");
    fs::create_symlink("bin/game", game / "start");  // a link to a link
    fs::create_symlink("../../outside", game / "bin" / "leaves");
    fs::create_symlink((game / "bin" / "game.x86_64").string(), game / "bin" / "absolute");
    fs::create_symlink("loop2", game / "loop1");
    fs::create_symlink("loop1", game / "loop2");
    fs::create_symlink("../bin", game / "bin" / "self");
    os::GameFolder folder;
    ASSERT_TRUE(folder.Open(game.string(), false).ok());
    struct Case {
        const char* relative;
        FolderProblem problem;
        const char* folder;  // where the program really lies, below the game's folder
        const char* name;
    };
    const std::vector<Case> cases = {
        {"bin/game", FolderProblem::kNone, "bin", "game.x86_64"},
        {"bin/up", FolderProblem::kNone, "x86_64", "run"},
        {"arch/run", FolderProblem::kNone, "x86_64", "run"},
        {"start", FolderProblem::kNone, "bin", "game.x86_64"},
        {"bin/self/self/game", FolderProblem::kNone, "bin", "game.x86_64"},
        {"bin/leaves", FolderProblem::kLink, nullptr, nullptr},
        {"bin/absolute", FolderProblem::kLink, nullptr, nullptr},
        {"loop1", FolderProblem::kLink, nullptr, nullptr},
        {"bin/self", FolderProblem::kNotFolder, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        os::UniqueFd program_folder;
        std::string name;
        const os::FolderCheck check = folder.CheckProgram(c.relative, &program_folder, &name);
        EXPECT_EQ(check.problem, c.problem) << os::FolderCheckText(check);
        if (!check.ok()) continue;
        EXPECT_EQ(name, c.name);
        struct stat held {
        }, real{};
        ASSERT_EQ(::fstat(program_folder.get(), &held), 0);
        ASSERT_EQ(::stat((game / c.folder).c_str(), &real), 0);
        EXPECT_EQ(held.st_ino, real.st_ino);
    }
}

// In a shared sticky folder the person cannot remove what another account made there, so the
// reason tells them to choose another download folder; their own folder they are told to
// remove. Looked at as an ordinary account (a child that gave up root), as root may remove
// anything.
TEST(GameFolderTest, WhatTheUserCannotRemoveIsNotWhatTheyAreToldToRemove) {
    if (!other_account::IsRoot()) GTEST_SKIP() << "another account needs root";
    constexpr uid_t kUser = kUid + 1;
    os_test::Scratch scratch;
    ASSERT_EQ(::chmod(scratch.root().c_str(), 0755), 0);
    const fs::path download = scratch.root() / "tmp";
    MakeFolder(download, 01777);
    MakeFolder(download / "g1", 0755);
    GiveToOther(download / "g1");
    MakeFolder(download / "g2", 0777);
    ASSERT_EQ(::chown((download / "g2").c_str(), kUser, kUser), 0);
    MakeFolder(download / "elsewhere", 0755);
    fs::create_directory_symlink(download / "elsewhere", download / "g3");
    GiveToOther(download / "g3");
    struct Case {
        const char* game;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"g1", "属于其他用户，不能使用。请在系统设置中选择其他下载文件夹。"},
        {"g2", "，不能使用。请删除它后重新下载。"},
        {"g3", "是一个链接，不能使用。请在系统设置中选择其他下载文件夹。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const int code = other_account::RunAs(kUser, kUser, [&] {
            ::close(pipe_fds[0]);
            os::GameFolder folder;
            const std::string text =
                os::FolderCheckText(folder.Open((download / c.game).string(), true));
            return ::write(pipe_fds[1], text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size())
                       ? 0
                       : 1;
        });
        ::close(pipe_fds[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        ASSERT_EQ(code, 0);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// The archive is unpacked only when it is a file of the user's that nobody else could have
// written: no link, no other link to it, nobody else's write through mode bits or ACL.
TEST(GameFolderTest, FilesOpenedInTheGameFolderAreTheUsersAlone) {
    os_test::Scratch scratch;
    const fs::path game = scratch.root() / "games" / "g1";
    MakeFolder(game, 0755);
    os::GameFolder folder;
    ASSERT_TRUE(folder.Open(game.string(), false).ok());
    const bool acls = other_account::IsRoot() && other_account::AclsWork(game.string());
    struct Case {
        const char* label;
        std::function<void(const fs::path& file)> prepare;
        bool needs_acls;  // and root
        FolderProblem problem;
    };
    const std::vector<Case> cases = {
        {"the user's own file", nullptr, false, FolderProblem::kNone},
        {"written with umask 000", [](const fs::path& f) { ::chmod(f.c_str(), 0666); }, false,
         FolderProblem::kOthersCanWrite},
        {"another account named in its ACL",
         [](const fs::path& f) {
             EXPECT_TRUE(SetFacl({"-m", "u:" + kOther + ":rw"}, f));
         },
         true, FolderProblem::kOthersCanWrite},
        {"another account's file",
         [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), kUid, kGid), 0); }, true,
         FolderProblem::kOtherOwner},
        {"linked from elsewhere too",
         [&](const fs::path& f) { fs::create_hard_link(f, scratch.root() / "also"); }, false,
         FolderProblem::kMoreLinks},
        {"a link",
         [&](const fs::path& f) {
             fs::remove(f);
             fs::create_symlink(scratch.root() / "also", f);
         },
         false, FolderProblem::kLink},
        {"a pipe (opening it would wait)",
         [](const fs::path& f) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         false, FolderProblem::kNotFolder},
        {"missing", [](const fs::path& f) { fs::remove(f); }, false, FolderProblem::kMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_acls && !acls) {
            std::printf("skipped: %s (needs root and setfacl)\n", c.label);
            continue;
        }
        const fs::path file = game / "game.zip";
        fs::remove(file);
        fs::remove(scratch.root() / "also");
        std::ofstream(file) << "archive";
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        if (c.prepare) c.prepare(file);
        os::UniqueFd opened;
        const os::FolderCheck check = folder.OpenFile("game.zip", &opened);
        EXPECT_EQ(check.problem, c.problem) << os::FolderCheckText(check);
        EXPECT_EQ(opened.valid(), check.ok());
        if (check.ok()) {
            char data[16] = {};
            EXPECT_EQ(::read(opened.get(), data, sizeof(data)), 7);
        } else {
            EXPECT_EQ(check.part, FolderPart::kInside);
            EXPECT_EQ(check.path, file.string());
        }
    }
}

}  // namespace
