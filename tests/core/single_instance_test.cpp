#include "core/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "foundation_env.h"
#include "gtest/gtest.h"
#include "platform/os/named_lock.h"
#include "tests/common/wait.h"

namespace {

using foundation_test::Child;
using foundation_test::ListTree;
using test_world::Scratch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kId[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";

class SingleInstanceTest : public ::testing::Test {
protected:
    static std::string Present(const char* id) {
        Child child({FOUNDATION_CHILD, "present", id});
        std::string answer = child.ReadLine();
        child.Wait();
        return answer;
    }
    Scratch env_;
};

TEST(MakeUniqueObjectNameTest, PrefixesGlobal) {
    EXPECT_EQ(MakeUniqueObjectName("abc"), "Global\\abc");
    EXPECT_EQ(MakeUniqueObjectName(nullptr), "");
    char buffer[kObjectNameBufferSize];
    EXPECT_STREQ(MakeUniqueObjectName(kId, buffer), (std::string("Global\\") + kId).c_str());
    EXPECT_STREQ(MakeUniqueObjectName(nullptr, buffer), "");
    std::string longer(400, 'x');
    EXPECT_EQ(std::strlen(MakeUniqueObjectName(longer.c_str(), buffer)), kObjectNameBufferSize - 1);
}

// Many processes released at once: exactly one holds the name; once it is killed the
// name is free for the next process. Also when the runtime folder named is missing.
TEST_F(SingleInstanceTest, ExactlyOneOfRacingProcessesWinsAndSigkillFreesTheName) {
    const std::string unique = std::string(kId) + "-" + std::to_string(getpid());
    struct Case {
        std::string runtime;
        std::string id;
    } cases[] = {{(env_.root() / "run").string(), kId},
                 {(env_.root() / "no/such/run").string(), unique}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime);
        env_.Set("XDG_RUNTIME_DIR", c.runtime);
        const char* id = c.id.c_str();
        constexpr int kRacers = 6;
        int start[2];
        ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<Child>> racers;
        for (int i = 0; i < kRacers; ++i) {
            racers.push_back(std::make_unique<Child>(
                std::vector<std::string>{FOUNDATION_CHILD, "mutex", id, "wait-stdin"}, start[0]));
        }
        close(start[0]);
        close(start[1]);  // go

        Child* winner = nullptr;
        int held = 0;
        for (auto& racer : racers) {
            std::string answer = racer->ReadLine();
            if (answer == "first") {
                EXPECT_EQ(winner, nullptr) << "two winners";
                winner = racer.get();
            } else {
                EXPECT_EQ(answer, "held");
                ++held;
            }
        }
        ASSERT_NE(winner, nullptr);
        EXPECT_EQ(held, kRacers - 1);
        EXPECT_TRUE(IsMutexPresent(id));
        EXPECT_EQ(Present(id), "present");

        winner->Kill(SIGKILL);
        winner->Wait();
        EXPECT_FALSE(IsMutexPresent(id));
        Child next({FOUNDATION_CHILD, "mutex", id});
        EXPECT_EQ(next.ReadLine(), "first");
        EXPECT_TRUE(IsMutexPresent(id));
    }
    unlink(("/tmp/brightvale-" + std::to_string(geteuid()) + "/" + unique + ".lock").c_str());
}

// A watch on a name tells of its holder's end (also by SIGKILL), of a would-be holder's try
// and of the lock file's removal, but not of looks, so that a watcher that looks after each
// word is not woken by its own looks.
TEST_F(SingleInstanceTest, AWatchTellsOfTheHoldersEndButNotOfLooks) {
    const auto readable = [](const os::NamedLockWatch& watch) {
        pollfd ready{watch.fd(), POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    };
    const auto told = [&](os::NamedLockWatch& watch) {
        return test_wait::WaitUntil([&] { return readable(watch) && watch.Drain(); }, 5s);
    };
    EXPECT_FALSE(os::NamedLockWatch(MakeUniqueObjectName(kId)).valid()) << "no lock file yet";

    auto holder = std::make_unique<Child>(std::vector<std::string>{FOUNDATION_CHILD, "mutex", kId});
    ASSERT_EQ(holder->ReadLine(), "first");
    os::NamedLockWatch watch(MakeUniqueObjectName(kId));
    ASSERT_TRUE(watch.valid());
    EXPECT_TRUE(IsMutexPresent(kId));
    EXPECT_EQ(Present(kId), "present");
    EXPECT_FALSE(readable(watch)) << "a look was told";
    EXPECT_FALSE(watch.Drain());

    // A second process that tries to take the name opens the file for writing.
    Child second({FOUNDATION_CHILD, "mutex", kId});
    EXPECT_EQ(second.ReadLine(), "held");
    second.Wait();
    EXPECT_TRUE(told(watch)) << "a try to take the name was not told";

    holder->Kill(SIGKILL);
    holder->Wait();
    EXPECT_TRUE(told(watch)) << "the holder's end was not told";
    EXPECT_TRUE(test_wait::WaitUntil([&] { return !IsMutexPresent(kId); }, 5s));

    // The lock file removed under its next holder and made anew by the one after: the watch
    // tells of both ends and follows the name to its new file.
    holder = std::make_unique<Child>(std::vector<std::string>{FOUNDATION_CHILD, "mutex", kId});
    ASSERT_EQ(holder->ReadLine(), "first");
    EXPECT_FALSE(readable(watch)) << "taking the name is no end of it";
    ASSERT_EQ(unlink((os::NamedLockDir() + "/" + kId + ".lock").c_str()), 0);
    EXPECT_TRUE(told(watch)) << "the removal was not told";
    holder->Kill(SIGKILL);
    holder->Wait();
    EXPECT_TRUE(told(watch)) << "the end of the removed file's holder was not told";
    EXPECT_FALSE(watch.valid());
    Child next({FOUNDATION_CHILD, "mutex", kId});
    ASSERT_EQ(next.ReadLine(), "first");
    watch.Drain();
    EXPECT_TRUE(watch.valid()) << "the watch did not follow the name to its new file";
    next.Kill(SIGKILL);
    next.Wait();
    EXPECT_TRUE(told(watch)) << "the end of the new file's holder was not told";
}

TEST_F(SingleInstanceTest, OnlyTheFirstCallOfAProcessAnswers) {
    Child first({FOUNDATION_CHILD, "mutex", kId, "twice"});
    EXPECT_EQ(first.ReadLine(), "first");
    EXPECT_EQ(first.ReadLine(), "first");  // the second call does nothing
    Child second({FOUNDATION_CHILD, "mutex", kId, "twice"});
    EXPECT_EQ(second.ReadLine(), "held");
    EXPECT_EQ(second.ReadLine(), "first");
    EXPECT_EQ(second.Wait(), 0);
    // Another name is independent.
    Child other({FOUNDATION_CHILD, "mutex", "other-id"});
    EXPECT_EQ(other.ReadLine(), "first");
}

// The holder's children must not keep the name alive after the holder is gone.
TEST_F(SingleInstanceTest, ChildrenOfTheHolderDoNotInheritTheName) {
    Child holder({FOUNDATION_CHILD, "mutex", kId, "spawn"});
    ASSERT_EQ(holder.ReadLine(), "first");
    pid_t grandchild = std::stoi(holder.ReadLine());
    ASSERT_GT(grandchild, 0);
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_EQ(kill(grandchild, 0), 0);  // still running
    EXPECT_FALSE(IsMutexPresent(kId));
    kill(grandchild, SIGKILL);
}

TEST_F(SingleInstanceTest, PresenceNeverCreatesAndUnusableNamesAreAbsent) {
    EXPECT_FALSE(IsMutexPresent(kId));
    EXPECT_FALSE(IsMutexPresent(nullptr));
    EXPECT_FALSE(fs::exists(env_.root() / "run/brightvale"));

    for (const char* id : {"", "..", "a/b", "a\\b", "../../etc/x", "line\nbreak"}) {
        SCOPED_TRACE(id);
        int fd = -1;
        EXPECT_EQ(os::AcquireNamedLock(MakeUniqueObjectName(id), &fd),
                  os::NamedLockResult::kFailed);
        EXPECT_FALSE(IsMutexPresent(id));
        Child child({FOUNDATION_CHILD, "mutex", id});
        EXPECT_EQ(child.ReadLine(), "first");  // goes on as the first instance
    }
    for (const std::string& entry : ListTree(env_.root() / "run")) {
        EXPECT_EQ(entry.rfind("brightvale", 0), 0u) << entry;
    }
    EXPECT_TRUE(ListTree(env_.root() / "run/brightvale").empty());
}

TEST_F(SingleInstanceTest, LockFilesLiveInAPrivateFolder) {
    Child holder({FOUNDATION_CHILD, "mutex", kId});
    ASSERT_EQ(holder.ReadLine(), "first");
    struct stat st {};
    ASSERT_EQ(stat((env_.root() / "run/brightvale").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((env_.root() / "run/brightvale" / (std::string(kId) + ".lock")).c_str(), &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a runtime folder the names go to a per-user folder in /tmp.
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(os::NamedLockDir(), "/tmp/brightvale-" + std::to_string(geteuid()));
    EXPECT_FALSE(IsMutexPresent("foundation-test-never-held"));
}

// A lock folder that others can write to is not ours to trust.
TEST_F(SingleInstanceTest, AnOpenLockFolderIsNotUsed) {
    fs::create_directory(env_.root() / "run/brightvale");
    fs::permissions(env_.root() / "run/brightvale", fs::perms::all, fs::perm_options::replace);
    int fd = -1;
    EXPECT_EQ(os::AcquireNamedLock(MakeUniqueObjectName(kId), &fd), os::NamedLockResult::kFailed);
    EXPECT_FALSE(IsMutexPresent(kId));
    EXPECT_TRUE(ListTree(env_.root() / "run/brightvale").empty());
}

// Without a runtime folder, a /tmp/brightvale-<uid> that someone else made first (or left
// open) must not leave two instances running side by side. Run in a child with a /tmp of
// its own, so the machine's /tmp is never touched.
TEST_F(SingleInstanceTest, ASquattedTmpFolderMovesTheNamesToTheCacheFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "a /tmp of its own needs root";
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);
    env_.Set("XDG_CACHE_HOME", (env_.root() / "cache").string());
    const std::string squatted = "/tmp/brightvale-" + std::to_string(geteuid());
    struct Case {
        const char* label;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"another user's folder", 4242, 0700},
        {"a folder open to all", 0, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 10: no /tmp of its own; else the two answers, 1 for "first" and 2 for "held",
            // and 4 when the lock file is in the cache folder, a private one. (The scratch
            // folder lies in /tmp too: here it is on the child's own /tmp. The build may lie
            // there as well, so the helper program is held open and started through its
            // descriptor.)
            const int program = open(FOUNDATION_CHILD, O_RDONLY);
            const std::string helper = "/proc/self/fd/" + std::to_string(program);
            if (program < 0 || unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k") != 0 ||
                mkdir(squatted.c_str(), c.mode) != 0 || chmod(squatted.c_str(), c.mode) != 0 ||
                chown(squatted.c_str(), c.owner, c.owner) != 0) {
                _exit(10);
            }
            int result = 0;
            {
                Child first({helper, "mutex", kId});
                if (first.ReadLine() == "first") result |= 1;
                Child second({helper, "mutex", kId});
                if (second.ReadLine() == "held") result |= 2;
                const fs::path lock =
                    env_.root() / "cache/brightvale/run" / (std::string(kId) + ".lock");
                struct stat folder {};
                if (fs::exists(lock) && stat(lock.parent_path().c_str(), &folder) == 0 &&
                    (folder.st_mode & 0777) == 0700) {
                    result |= 4;
                }
            }  // both children killed and reaped
            _exit(result);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
}

TEST_F(SingleInstanceTest, DebugTraceNamesTheObjectOnlyWhenAskedFor) {
    {
        Child quiet({FOUNDATION_CHILD, "present", kId});
        EXPECT_EQ(quiet.ReadLine(), "absent");
        quiet.Wait();
        EXPECT_EQ(quiet.ReadAllErr(), "");
    }
    env_.Set("QOR_DEBUG_TRACE", "1");
    Child traced({FOUNDATION_CHILD, "mutex", kId});
    EXPECT_EQ(traced.ReadLine(), "first");
    traced.Kill(SIGKILL);
    traced.Wait();
    EXPECT_EQ(traced.ReadAllErr(), std::string("szName=<Global\\") + kId + ">\n");
}

}  // namespace
