// The database and key files are trusted only when they are the user's own, and
// the service copes with another process holding the file or a read-only file.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/rsa.h"
#include "db_fixture.h"
#include "service/db/secrets.h"

namespace {

namespace fs = std::filesystem;

// Someone else's uid, when this test may hand files to one.
constexpr uid_t kOtherUser = 54321;

// Turns the debug trace on and then captures stderr, so it has to exist before the call under
// test. Text() ends both and is called once per object; googletest allows one stderr capture at a
// time, so the next TraceCapture could not start while this one is running.
struct TraceCapture {
    TraceCapture() {
        ::setenv("QOR_DEBUG_TRACE", "1", 1);
        ::testing::internal::CaptureStderr();
    }
    std::string Text() {
        ::unsetenv("QOR_DEBUG_TRACE");
        return ::testing::internal::GetCapturedStderr();
    }
};

// Each case plants one flaw in a fresh folder and expects the open to answer 4, leave no database
// open and write "refused" to the trace. Two accepted setups follow, so a check that turned
// everything away would fail too.
TEST(UserDbFiles, PlantedOrOpenFilesAndFoldersAreRefusedAtOpen) {
    struct Case {
        const char* what;
        std::function<void(const TempFolder&)> plant;
        bool needsRoot;
    } cases[] = {
        {"userdata others may write",
         [](const TempFolder& f) {
             ::close(::open(f.File("userdata").c_str(), O_CREAT | O_WRONLY, 0600));
             ::chmod(f.File("userdata").c_str(), 0666);
         },
         false},
        {"userdata of another user",
         [](const TempFolder& f) {
             ::close(::open(f.File("userdata").c_str(), O_CREAT | O_WRONLY, 0600));
             // An ASSERT inside a lambda leaves only the lambda, so after a failed chown the loop
             // still goes on to the open below.
             ASSERT_EQ(::chown(f.File("userdata").c_str(), kOtherUser, kOtherUser), 0);
         },
         true},
        {"userdata as a symlink",
         [](const TempFolder& f) {
             ::close(::open(f.File("elsewhere").c_str(), O_CREAT | O_WRONLY, 0600));
             ASSERT_EQ(::symlink(f.File("elsewhere").c_str(), f.File("userdata").c_str()), 0);
         },
         false},
        {"folder others may write", [](const TempFolder& f) { ::chmod(f.path().c_str(), 0777); },
         false},
        {"folder of another user",
         [](const TempFolder& f) {
             ASSERT_EQ(::chown(f.path().c_str(), kOtherUser, kOtherUser), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempFolder folder;
        c.plant(folder);
        TraceCapture trace;
        EXPECT_EQ(OpenUserDatabase(folder.path()), 4);
        EXPECT_FALSE(IsDatabaseOpen());
        EXPECT_NE(trace.Text().find("refused"), std::string::npos);
        EXPECT_FALSE(fs::exists(folder.File("userdata-journal")));
    }
    // The write bit of the user's own private group (root's "root") lets no one else in.
    if (::geteuid() == 0) {
        TempFolder own;
        ::chmod(own.path().c_str(), 0770);
        EXPECT_EQ(OpenUserDatabase(own.path()), 1);
        CloseUserDatabase();
    }
    // A file only others may read is the user's own: narrowed, then used.
    TempFolder folder;
    ::close(::open(folder.File("userdata").c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(folder.File("userdata").c_str(), 0640);
    EXPECT_EQ(OpenUserDatabase(folder.path()), 1);
    EXPECT_EQ(FileMode(folder.File("userdata")), 0600u);
    CloseUserDatabase();
}

// The first open creates a real database, so the 0400 mode is all that differs at the second. Root
// is not excepted, although mode bits do not stop it from writing, so the same 4 is expected
// there.
TEST(UserDbFiles, ReadOnlyUserdataAnswersFourAtOpen) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    CloseUserDatabase();
    ASSERT_EQ(::chmod(folder.File("userdata").c_str(), 0400), 0);
    EXPECT_EQ(OpenUserDatabase(folder.path()), 4);
    EXPECT_FALSE(IsDatabaseOpen());
}

class KeyFileTest : public UserDbTest {
protected:
    // Writes a key file as someone else might have left it.
    void Plant(const char* name, const std::string& bytes, mode_t mode, uid_t owner) {
        std::string path = InUserFiles(name);
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        // The mode given to open is cut by the umask and ignored when the file is left from an
        // earlier case, so the exact mode is set here.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        }
    }
};

// The planted RSA key is a real one, so mode and owner, not its contents, are what the refusal
// turns on. The two saves report it with different codes, 6 for credentials and 8 for the service
// version, and neither may leave a row.
TEST_F(KeyFileTest, KeyFilesOthersCouldReadOrPlantAreNeverUsed) {
    RsaKeyPairText planted;
    ASSERT_TRUE(RsaGenerateKeyPair(planted));
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    } cases[] = {
        {"open to everyone", 0666, ::geteuid()},
        {"readable by the group", 0640, ::geteuid()},
        {"another user's", 0600, kOtherUser},
    };
    ServiceSettings settings;
    settings.device_private_key = planted.privatePem;
    settings.device_public_key = planted.publicPem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;
        Plant(kPasswordKeyFile, std::string(32, 'k'), c.mode, c.owner);
        Plant(kSkProtectingKeyFile, planted.privatePem, c.mode, c.owner);
        TraceCapture trace;
        EXPECT_EQ(SaveCredentials("ann", "secret"), 6);
        EXPECT_EQ(SaveServiceVersion("ann", settings), 8);
        EXPECT_NE(trace.Text().find("refused"), std::string::npos);
        EXPECT_EQ(Count("user_info_cache"), 0);
        EXPECT_EQ(Count("service_version"), 0);
    }
    // A user files folder others may write is no place for keys either.
    fs::remove(InUserFiles(kPasswordKeyFile));
    // With both key files gone, the next save has to make a new one. In the 0777 folder it answers
    // 6 and creates nothing; at 0700 the same call succeeds and leaves a key file of mode 0600.
    fs::remove(InUserFiles(kSkProtectingKeyFile));
    ASSERT_EQ(::chmod(UserFiles().c_str(), 0777), 0);
    EXPECT_EQ(SaveCredentials("ann", "secret"), 6);
    EXPECT_FALSE(fs::exists(InUserFiles(kPasswordKeyFile)));
    ASSERT_EQ(::chmod(UserFiles().c_str(), 0700), 0);
    EXPECT_EQ(SaveCredentials("ann", "secret"), 1);
    EXPECT_EQ(FileMode(InUserFiles(kPasswordKeyFile)), 0600u);
}

// Another process holds the file's write lock for a moment; operations wait for it.
TEST_F(KeyFileTest, AWriteLockHeldByAnotherProcessIsWaitedFor) {
    ASSERT_EQ(DbExec("INSERT INTO service_version (user_name, auto_run) VALUES ('ann', 1)"), 0);
    ServiceSettings settings;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        // The child opens its own connection, because SQLite forbids using one carried across
        // fork. It leaves through _exit so that the parent's exit handlers do not run a second
        // time.
        int rc = sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        char byte = rc == SQLITE_OK ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        ::usleep(300 * 1000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child reports on its lock; starting earlier could let the calls below
    // finish before there was anything to wait for.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    auto start = std::chrono::steady_clock::now();
    ServiceSettings loaded;
    EXPECT_EQ(LoadUserSettings("ann", loaded), 6);  // no sk stored: 6, but the row was read
    EXPECT_EQ(loaded.auto_run, 1u);
    settings.auto_run = 0;
    EXPECT_EQ(SaveUserSettings("ann", settings), 1);
    // The child holds the lock for 300 ms after its byte; asking for 200 leaves 100 ms for the
    // parent to wake and start the clock. The time covers the load and the save together.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(One("SELECT auto_run FROM service_version"), "0");
}

}  // namespace
