/*
 * Checks the path, existence, write and delete helpers of core/folders.h against real files in a
 * scratch tree. FoldersTest owns the scratch world, and its Install makes an installation folder
 * and stores it as install_dir, the setting the path getters build on. A table pairs getters with
 * the path they return and the folders a call leaves behind. DeleteTreeTest adds a tree with links
 * into a second folder, so that a delete which followed a link would show up as damage there.
 * Results are judged by the return value and by what is on disk afterwards.
 */
#include "core/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/settings_key.h"
#include "foundation_env.h"
#include "gtest/gtest.h"

namespace {

using foundation_test::ListTree;
using foundation_test::ReadFile;
using foundation_test::WriteFile;
using test_world::Scratch;
namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so env_ is set up anew and a test that needs an
// installation has to call Install itself.
class FoldersTest : public ::testing::Test {
protected:
    // Points install_dir at a fresh folder below the scratch root, written as given.
    fs::path Install(const std::string& name, const std::string& trailing = "") {
        fs::path dir = env_.root() / name;
        // create_directory is content with a folder that already exists, so a test that wants an
        // empty installation has to pass a name it has not used yet.
        fs::create_directory(dir);
        EXPECT_TRUE(SetSettingValue("install_dir", dir.string() + trailing));
        // The trailing text is left out of the result, so callers compare with the same plain path
        // however install_dir was spelled.
        return dir;
    }
    Scratch env_;
};

// One row of the getter table: what to call, and what the call must return and leave on disk.
struct Getter {
    const char* name;
    // A plain function pointer takes the getters themselves and also lambdas without captures,
    // which is how getters with an argument get into the table.
    std::string (*get)();
    const char* path;  // below the installation folder
    // Relative to the installation and in sorted order, because it is compared directly with the
    // output of ListTree.
    std::vector<const char*> created;
};

// The rows also fix what is not created: the logo row expects user_files but no file, the program
// paths leave the installation empty, and the sub-folder rows return their path although neither
// the parent nor the folder itself gets made.
const Getter kGetters[] = {
    {"GetUserFilesDir", GetUserFilesDir, "user_files", {"user_files"}},
    {"GetCacheDir", GetCacheDir, "user_files/cache", {"user_files", "user_files/cache"}},
    {"GetFileCacheDir",
     GetFileCacheDir,
     "user_files/file_cache",
     {"user_files", "user_files/file_cache"}},
    {"GetTorrentDir",
     GetTorrentDir,
     "user_files/file_cache/.torrent",
     {"user_files", "user_files/file_cache", "user_files/file_cache/.torrent"}},
    {"GetAppDataDir", GetAppDataDir, "user_files/app_data", {"user_files", "user_files/app_data"}},
    {"GetIconsDir",
     GetIconsDir,
     "user_files/app_data/icons",
     {"user_files", "user_files/app_data", "user_files/app_data/icons"}},
    {"GetLogoPath", GetLogoPath, "user_files/my_logo.png", {"user_files"}},
    {"GetServicePath", GetServicePath, "qor", {}},
    {"GetClientPath", GetClientPath, "qorclient", {}},
    {"GetUpdaterPath", GetUpdaterPath, "qorupdate", {}},
    {"CacheSubDir",
     [] { return GetCacheSubDir("cookies"); },
     "user_files/cache/cookies",
     {"user_files"}},
    {"FileCacheSubDir",
     [] { return GetFileCacheSubDir("game-1"); },
     "user_files/file_cache/game-1",
     {"user_files"}},
};

// Each getter on its own fresh installation, with install_dir written three ways.
TEST_F(FoldersTest, GettersGiveTheirPathAndCreateWhatTheyOwn) {
    // The service and client paths end in the names held by these two settings, so they must match
    // the "qor" and "qorclient" rows of the table.
    ASSERT_TRUE(SetSettingValue("service", "qor"));
    ASSERT_TRUE(SetSettingValue("browser", "qorclient"));
    // Numbers the installations: 12 getters with 3 spellings each use install0 to install35, so no
    // call finds folders that an earlier one made.
    int n = 0;
    for (const Getter& getter : kGetters) {
        for (const char* trailing : {"", "/", "\\"}) {
            SCOPED_TRACE(std::string(getter.name) + " install_dir ending '" + trailing + "'");
            fs::path install = Install("install" + std::to_string(n++), trailing);
            // The expected path is built from the folder without the trailing text, so a separator
            // at the end of install_dir, slash or backslash, must neither be doubled nor kept.
            EXPECT_EQ(getter.get(), (install / getter.path).string());
            std::vector<std::string> expected(getter.created.begin(), getter.created.end());
            // Comparing the whole listing catches a folder too many as well as a missing one.
            EXPECT_EQ(ListTree(install), expected);
        }
    }
}

TEST_F(FoldersTest, SubFolderGettersCreateOnlyTheLastFolder) {
    fs::path install = Install("install");
    // The parent has to be made first, since GetCacheSubDir adds the last folder and nothing above
    // it. The table's CacheSubDir row shows the same call without this step.
    ASSERT_EQ(GetCacheDir(), (install / "user_files/cache").string());
    EXPECT_EQ(GetCacheSubDir("cookies"), (install / "user_files/cache/cookies").string());
    EXPECT_TRUE(fs::is_directory(install / "user_files/cache/cookies"));

    ASSERT_EQ(GetFileCacheDir(), (install / "user_files/file_cache").string());
    EXPECT_EQ(GetFileCacheSubDir("game-1"), (install / "user_files/file_cache/game-1").string());
    EXPECT_TRUE(fs::is_directory(install / "user_files/file_cache/game-1"));
    // Again: an existing folder is simply returned.
    EXPECT_EQ(GetFileCacheSubDir("game-1"), (install / "user_files/file_cache/game-1").string());
}

TEST_F(FoldersTest, SubFolderNamesMustBeOnePlainComponent) {
    fs::path install = Install("install");
    // Both parents exist before the bad names are tried, so a missing parent cannot be the reason
    // that nothing gets created.
    GetFileCacheDir();
    GetCacheDir();
    // Lists the whole scratch root, not just the installation, so that a folder created beside the
    // installation would be noticed too.
    std::vector<std::string> tree = ListTree(env_.root());
    // Joined to user_files/file_cache, "../../escape" would land in the installation folder
    // itself. The backslash and the line break are legal in Linux file names but are refused all
    // the same.
    for (std::string name : {"", ".", "..", "../../escape", "a/b", "a\\b", "line\nbreak"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetFileCacheSubDir(name), "");
        EXPECT_EQ(GetCacheSubDir(name), "");
    }
    EXPECT_EQ(ListTree(env_.root()), tree);
}

// Without an installation folder nothing may land at the file system's root.
TEST_F(FoldersTest, NoInstallDirGivesEmptyPathsAndCreatesNothing) {
    // The getters run with no install_dir stored, so a path built by plain joining would begin at
    // "/".
    for (const Getter& getter : kGetters) EXPECT_EQ(getter.get(), "") << getter.name;
    EXPECT_FALSE(UserDatabaseExists());
    // Asking for a setting that was never stored must not bring the registry into being.
    EXPECT_FALSE(fs::exists(env_.registry()));
}

TEST_F(FoldersTest, UserDatabaseExistsLooksForUserdata) {
    fs::path install = Install("install");
    EXPECT_FALSE(UserDatabaseExists());
    // The lookup itself makes user_files as a side effect, and the WriteFile below depends on that
    // because it does not create parent folders.
    EXPECT_TRUE(fs::is_directory(install / "user_files"));
    WriteFile(install / "user_files/userdata", "SQLite");
    EXPECT_TRUE(UserDatabaseExists());
}

TEST_F(FoldersTest, ExistsAndDeleteFileIfExists) {
    fs::path root = env_.root();
    WriteFile(root / "file", "x");
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "file", root / "link");
    // The target does not exist, so a check that followed the link would call this entry missing.
    fs::create_symlink(root / "nowhere", root / "dangling");

    // Both functions answer whether an entry of that name exists, whatever its kind:
    // DirectoryExists is true for a plain file, and a dangling link counts for both.
    for (const char* name : {"file", "dir", "link", "dangling"}) {
        EXPECT_TRUE(FileExists((root / name).string())) << name;
        EXPECT_TRUE(DirectoryExists((root / name).string())) << name;
    }
    EXPECT_FALSE(FileExists((root / "missing").string()));
    EXPECT_FALSE(DirectoryExists(""));

    // The three results are 0 for deleted, 1 for nothing there and -1 for a failure. A folder is a
    // failure and stays in place.
    EXPECT_EQ(DeleteFileIfExists((root / "missing").string()), 1);
    EXPECT_EQ(DeleteFileIfExists((root / "dir").string()), -1);
    EXPECT_TRUE(fs::is_directory(root / "dir"));
    EXPECT_EQ(DeleteFileIfExists((root / "link").string()), 0);
    EXPECT_TRUE(fs::exists(root / "file"));  // the link went, not its target
    EXPECT_EQ(DeleteFileIfExists((root / "dangling").string()), 0);
    EXPECT_EQ(DeleteFileIfExists((root / "file").string()), 0);
    EXPECT_FALSE(fs::exists(root / "file"));
}

TEST_F(FoldersTest, WriteBufferToFileReportsWhatHappened) {
    fs::path file = env_.root() / "out.bin";
    // The explicit length is needed because the text holds a NUL: three letters, the NUL and two
    // more bytes make 6, while the constructor without a length would stop after 3.
    const std::string data("PNG\0\x01\x02", 6);
    // The old content is longer than the new, so 94 leftover bytes would show if the file were
    // overwritten without being truncated.
    WriteFile(file, std::string(100, 'o'));
    EXPECT_EQ(WriteBufferToFile(file.string(), data.data(), 6), 6);
    EXPECT_EQ(ReadFile(file), data);  // truncated, binary kept
    // A length of zero is a valid write: it returns 0 and still empties the file.
    EXPECT_EQ(WriteBufferToFile(file.string(), data.data(), 0), 0);
    EXPECT_EQ(ReadFile(file), "");

    // Three failures that share the result -1: a parent folder that does not exist, a folder as
    // the target, and a negative length.
    EXPECT_EQ(WriteBufferToFile((env_.root() / "missing/out.bin").string(), "x", 1), -1);
    EXPECT_EQ(WriteBufferToFile(env_.root().string(), "x", 1), -1);
    EXPECT_EQ(WriteBufferToFile(file.string(), "x", -1), -1);
    // The device accepts the open and fails the write.
    if (fs::exists("/dev/full")) {
        EXPECT_EQ(WriteBufferToFile("/dev/full", "xyz", 3), -1);
    }

    // A link in the file's place is not written through, wherever it leads.
    const fs::path outside = env_.root() / "outside.txt";
    WriteFile(outside, "kept");
    // One kind of link put where the output file should go; target is what the link points to.
    struct Case {
        const char* label;
        fs::path target;
    };
    const Case links[] = {
        {"to a file", outside},
        {"to a missing file", env_.root() / "made.txt"},
        {"to itself", env_.root() / "loop"},
    };
    for (const Case& c : links) {
        SCOPED_TRACE(c.label);
        // The pointers are compared, not the texts, which works because c refers to the array's
        // own element. For the third case the link is created at its own target path, so "loop"
        // points to "loop".
        const fs::path link = c.label == links[2].label ? c.target : env_.root() / "link";
        // The first two cases share the name "link", so the earlier one has to go before the next
        // is created. Removing a path that does not exist is no error.
        fs::remove(link);
        fs::create_symlink(c.target, link);
        EXPECT_EQ(WriteBufferToFile(link.string(), "x", 1), -1);
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(ReadFile(outside), "kept");
    // Opening a dangling link with O_CREAT would normally create its target, so the missing file
    // shows that the link was not followed.
    EXPECT_FALSE(fs::exists(env_.root() / "made.txt"));
}

// Adds a tree to delete and a folder outside it that must survive. Links inside the tree point to
// that folder and to a file in it.
class DeleteTreeTest : public FoldersTest {
protected:
    void SetUp() override {
        tree_ = env_.root() / "tree";
        outside_ = env_.root() / "outside";
        fs::create_directories(tree_ / "a/b/c");
        fs::create_directories(outside_ / "keep");
        WriteFile(tree_ / "top.txt", "1");
        WriteFile(tree_ / "a/one", "1");
        WriteFile(tree_ / "a/b/c/deep", "1");
        WriteFile(outside_ / "keep/precious", "gold");
        // A walk that took this link for a folder would go on to delete the contents of outside_.
        fs::create_symlink(outside_, tree_ / "a/link_to_dir");
        fs::create_symlink(outside_ / "keep/precious", tree_ / "a/b/link_to_file");
    }
    // Gives names only, so tests also read "precious" to see that its content is intact.
    std::vector<std::string> Outside() const { return ListTree(outside_); }

    fs::path tree_;
    fs::path outside_;
};

TEST_F(DeleteTreeTest, RecursiveDeletesLinksAsEntriesAndNeverTheirTargets) {
    std::vector<std::string> outside = Outside();
    // The result is an error number, with 0 for success.
    EXPECT_EQ(DeleteDirectoryTree(tree_.string(), true), 0u);
    EXPECT_FALSE(fs::exists(tree_));
    EXPECT_EQ(Outside(), outside);
    EXPECT_EQ(ReadFile(outside_ / "keep/precious"), "gold");
}

TEST_F(DeleteTreeTest, DotEntriesAreKeptAndTheFolderRemovalErrorIsReported) {
    // game.torrent has no leading dot itself and survives because the folder above it is skipped
    // as a whole.
    fs::create_directories(tree_ / "file_cache/.torrent");
    WriteFile(tree_ / "file_cache/.torrent/game.torrent", "d4:info");
    WriteFile(tree_ / "file_cache/.hidden", "h");
    WriteFile(tree_ / "file_cache/game.zip", "z");

    // game.zip is deleted, but the kept entries make removing file_cache itself fail, and that
    // error is what comes back.
    EXPECT_EQ(DeleteDirectoryTree((tree_ / "file_cache").string(), true),
              static_cast<std::uint32_t>(ENOTEMPTY));
    EXPECT_EQ(ListTree(tree_ / "file_cache"),
              (std::vector<std::string>{".hidden", ".torrent", ".torrent/game.torrent"}));

    // Above it, the walk stops at the first failure and reports it.
    EXPECT_EQ(DeleteDirectoryTree(tree_.string(), true), static_cast<std::uint32_t>(ENOTEMPTY));
    // Directory order is unspecified, so how much of the rest was deleted before the stop is not
    // fixed. Only entries that survive in any order are checked.
    EXPECT_TRUE(fs::exists(tree_ / "file_cache/.torrent/game.torrent"));
    EXPECT_EQ(ReadFile(outside_ / "keep/precious"), "gold");
}

TEST_F(DeleteTreeTest, NotRecursiveDeletesFilesAndKeepsFolders) {
    fs::create_symlink(outside_, tree_ / "top_link");
    // Without recursion the files and links directly in the folder go, while its subfolders, their
    // contents and the folder itself stay.
    EXPECT_EQ(DeleteDirectoryTree(tree_.string(), false), 0u);
    EXPECT_TRUE(fs::is_directory(tree_ / "a/b/c"));
    EXPECT_FALSE(fs::exists(tree_ / "top.txt"));
    EXPECT_FALSE(fs::is_symlink(tree_ / "top_link"));
    EXPECT_TRUE(fs::exists(tree_ / "a/one"));
    EXPECT_EQ(ReadFile(outside_ / "keep/precious"), "gold");
}

TEST_F(DeleteTreeTest, PathsThatCannotBeListedAreLeftAlone) {
    fs::create_symlink(outside_, env_.root() / "tree_link");
    std::vector<std::string> outside = Outside();
    EXPECT_EQ(DeleteDirectoryTree((env_.root() / "tree_link").string(), true), 0u);
    // With a trailing slash the system resolves the link to the folder behind it, so this spelling
    // needs its own check.
    EXPECT_EQ(DeleteDirectoryTree((env_.root() / "tree_link").string() + "/", true), 0u);
    EXPECT_TRUE(fs::is_symlink(env_.root() / "tree_link"));
    EXPECT_EQ(Outside(), outside);

    // A missing path and a plain file also give 0, so a result of 0 does not prove that something
    // was deleted.
    EXPECT_EQ(DeleteDirectoryTree((env_.root() / "missing").string(), true), 0u);
    EXPECT_EQ(DeleteDirectoryTree((tree_ / "top.txt").string(), true), 0u);
    EXPECT_TRUE(fs::exists(tree_ / "top.txt"));
}

TEST_F(DeleteTreeTest, TrailingSlashAndReadOnlyFoldersStillDelete) {
    // Removing an entry needs write permission on the folder that holds it, so for an ordinary
    // user "c" and "link_to_file" can go only after the mode of "b" has been widened.
    fs::permissions(tree_ / "a/b", fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    EXPECT_EQ(DeleteDirectoryTree(tree_.string() + "/", true), 0u);
    EXPECT_FALSE(fs::exists(tree_));
    EXPECT_EQ(ReadFile(outside_ / "keep/precious"), "gold");
}

}  // namespace
