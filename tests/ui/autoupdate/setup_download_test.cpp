// The setup download against the local portal's download server: resume, the server's
// fault modes, and cancel.
#include "ui/autoupdate/setup_download.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "updater_env.h"

using namespace updater_test;

namespace {

const std::string kSetupEndpoint = "/client/qor_main_setup.exe";

class SetupDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.portal().ready());
        CancelRequested = 0;
        SetRetryPauseForTesting(std::chrono::milliseconds(50));
        folder = SetupDownloadFolder();
        ASSERT_EQ(folder, world.cacheDir().string());
    }
    void TearDown() override {
        CancelRequested = 0;
        SetRetryPauseForTesting(std::chrono::milliseconds(1000));
    }
    // Queues replies for the setup's path.
    void Script(const std::string& replies) {
        world.portal().Control(R"({"op":"script","server":"download","endpoint":")" +
                               kSetupEndpoint + R"(","replies":)" + replies + "}");
    }

    UpdaterWorld world;
    std::string folder;
};

TEST_F(SetupDownloadTest, ACompleteDownloadHasTheFinalNameAndNoPartialFileRemains) {
    const std::string served = world.ServedSetup();
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(DownloadSetupOnce(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
    EXPECT_FALSE(fs::exists(world.partialPath()));
}

TEST_F(SetupDownloadTest, APartialFileFromAnEarlierRunIsResumedFromItsSize) {
    const std::string served = world.ServeLargeSetup(3 * 1024 * 1024);
    WriteFile(world.partialPath(), served.substr(0, 1048576));
    EXPECT_EQ(DownloadSetupOnce(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
    EXPECT_EQ(world.SetupRanges(), std::vector<std::string>{"bytes=1048576-"});
}

// Each fault of the server ends, within a few attempts, in the served file or a clean
// failure; an error reply's body never lands in the partial file.
TEST_F(SetupDownloadTest, ServerFaultsEndInTheRightFileOrACleanFailure) {
    struct Case {
        const char* name;
        const char* replies;  // for the first request(s)
        bool partialFirst;    // the first MiB is there already
        int firstAttempt;     // DownloadSetupOnce's result with those replies
    };
    const Case cases[] = {
        {"drop mid-way", R"([{"drop_after":200000}])", false, kDownloadTransferError},
        {"announces more than it sends", R"([{"length":4000000,"drop_after":500000}])", false,
         kDownloadTransferError},
        {"no length", R"([{"no_length":true}])", false, kDownloadTransferError},
        {"ignores Range", R"([{"ignore_range":true,"times":-1}])", true, kDownloadDone},
        {"404 with a body", R"([{"status":404,"body":"<html>gone</html>"}])", false,
         kDownloadBadStatus},
        {"416 with a body", R"([{"status":416,"body":"<html>no</html>"}])", true, kDownloadDone},
        {"404 with no body", R"([{"status":404,"body":""}])", false, kDownloadBadStatus},
        {"503 with no body on a resume", R"([{"status":503,"body":""}])", true, kDownloadBadStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(world.setupPath(), ignored);
        fs::remove(world.partialPath(), ignored);
        const std::string served = world.ServeLargeSetup(2 * 1024 * 1024);
        world.portal().Control(R"({"op":"clear_scripts"})");
        if (c.partialFirst) WriteFile(world.partialPath(), served.substr(0, 1048576));
        Script(c.replies);
        const int first = DownloadSetupOnce(folder);
        EXPECT_EQ(first, c.firstAttempt);
        if (first == kDownloadBadStatus) {
            // The error page is not part of the setup, and what was fetched before stays.
            std::error_code missing;
            EXPECT_EQ(fs::file_size(world.partialPath(), missing), c.partialFirst ? 1048576u : 0u)
                << missing.message();
            EXPECT_FALSE(fs::exists(world.setupPath()));
        }
        if (first != kDownloadDone) {
            EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
        }
        EXPECT_EQ(ReadFile(world.setupPath()), served);
        EXPECT_FALSE(fs::exists(world.partialPath()));
    }
}

// Replies that do not fit the request never reach the partial file: a partial reply to a
// request for the whole file, a range that is not the one asked for or names none, a length
// that is not the range's. The rest of another release is not appended to this one's start:
// the download starts again from the first byte. Each ends with the served file.
TEST_F(SetupDownloadTest, RepliesThatDoNotFitTheRequestAreRefused) {
    const std::string served = world.ServeLargeSetup(2 * 1024 * 1024);
    const std::string total = std::to_string(served.size());
    const std::string last = std::to_string(served.size() - 1);
    const std::string mib = "1048576";
    const std::string old_release(1048576, 'o');
    const auto range_reply = [](const std::string& range) {
        return R"([{"status":206,"headers":{"Content-Range":")" + range + R"("}}])";
    };
    struct Case {
        const char* name;
        std::string partial;        // the partial file before the first attempt
        std::string info;           // what is kept beside it
        std::string replies;        // for the first request
        int firstAttempt;           // DownloadSetupOnce's result
        std::size_t firstRequests;  // requests made by the first attempt
        std::string ifRange;        // the If-Range of the first request
    };
    const Case cases[] = {
        {"206 to a request for the whole file", "", "",
         range_reply("bytes 0-" + last + "/" + total), kDownloadBadReply, 1, ""},
        {"206 naming no range", served.substr(0, 1048576), "", range_reply("bytes */" + total),
         kDownloadBadReply, 1, ""},
        {"206 from another offset", served.substr(0, 1048576), "",
         range_reply("bytes 0-" + last + "/" + total), kDownloadBadReply, 1, ""},
        {"206 whose length is not its range", served.substr(0, 1048576), "",
         range_reply("bytes " + mib + "-" + last + "/" + total), kDownloadBadReply, 1, ""},
        {"206 past the end", served.substr(0, 1048576), "",
         range_reply("bytes " + mib + "-" + total + "/" + total), kDownloadBadReply, 1, ""},
        {"the rest of a release of another size", old_release, "total 4000000\n", "[]",
         kDownloadDone, 2, ""},
        {"the rest of a release with another tag", old_release,
         "total " + total + "\netag \"old\"\n", R"([{"status":200,"headers":{"ETag":"\"new\""}}])",
         kDownloadDone, 2, "\"old\""},
        {"a server that honours If-Range", old_release, "total " + total + "\netag \"old\"\n",
         R"([{"status":200,"ignore_range":true,"headers":{"ETag":"\"new\""}}])", kDownloadDone, 1,
         "\"old\""},
    };
    const fs::path info = world.partialPath().string() + kPartialInfoSuffix;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(world.setupPath(), ignored);
        fs::remove(info, ignored);
        world.portal().Control(R"({"op":"clear_scripts"})");
        WriteFile(world.partialPath(), c.partial);
        if (!c.info.empty()) WriteFile(info, c.info);
        Script(c.replies);
        const std::size_t before = world.SetupRanges().size();
        EXPECT_EQ(DownloadSetupOnce(folder), c.firstAttempt);
        const std::vector<std::string> if_range = world.SetupRequestHeaders("If-Range");
        ASSERT_EQ(if_range.size(), before + c.firstRequests);
        EXPECT_EQ(if_range[before], c.ifRange);
        if (c.firstAttempt != kDownloadDone) {
            // Nothing of the refused reply was kept, nor anything called done.
            EXPECT_EQ(ReadFile(world.partialPath()), c.partial);
            EXPECT_FALSE(fs::exists(world.setupPath()));
            EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
        }
        EXPECT_EQ(ReadFile(world.setupPath()), served);
        EXPECT_FALSE(fs::exists(world.partialPath()));
        EXPECT_FALSE(fs::exists(info));
    }
}

// A whole file that does not verify is fetched again from its first byte once; the setup
// that verifies runs from its checked copy, which is gone afterwards. One that never verifies
// runs nothing and stops after that second download.
TEST_F(SetupDownloadTest, AWholeFileThatDoesNotVerifyIsFetchedAgainFromItsFirstByteOnce) {
    const std::string served = world.ServedSetup();
    const std::string whole = "bytes=" + std::to_string(served.size()) + "-";
    std::string damaged = served;
    damaged[damaged.size() / 3] ^= 0x20;
    struct Case {
        const char* name;
        std::string partial;
        std::string replies;
        std::string setup;  // the portal's setup, rebuilt
        int result;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"a whole partial file that verifies", served, "[]", "", kDownloadDone, {whole}},
        {"a whole partial file that does not", damaged, "[]", "", kDownloadDone, {whole, ""}},
        {"a length shorter than the body",
         "",
         R"([{"length":)" + std::to_string(served.size() - 100) + "}]",
         "",
         kDownloadDone,
         {"", ""}},
        {"an unsigned setup",
         "",
         "[]",
         R"({"op":"setup","signer":"none"})",
         kDownloadNotVerified,
         {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(world.setupPath(), ignored);
        fs::remove(world.marker(), ignored);
        world.portal().Control(R"({"op":"clear_scripts"})");
        if (!c.setup.empty()) world.portal().Control(c.setup);
        WriteFile(world.partialPath(), c.partial);
        Script(c.replies);
        const std::size_t before = world.SetupRanges().size();
        EXPECT_EQ(DownloadThreadProc(nullptr), c.result);
        const std::vector<std::string> ranges = world.SetupRanges();
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + before, ranges.end()), c.ranges);
        if (c.result == kDownloadDone) {
            EXPECT_TRUE(
                WaitFor([&] { return fs::exists(world.marker()); }, std::chrono::seconds(10)));
        } else {
            EXPECT_FALSE(fs::exists(world.setupPath()));
        }
        EXPECT_EQ(world.VerifiedCopies(), 0);
    }
    EXPECT_FALSE(fs::exists(world.marker())) << "the unsigned setup ran";
}

// A file that cannot be written or named is not a bad setup: what was fetched stays, the
// download gives up after a few tries with the reason, and goes on from there later.
TEST_F(SetupDownloadTest, AFinalNameThatCannotBeReplacedStopsTheDownloadWithTheReason) {
    const std::string served = world.ServedSetup();
    const std::size_t before = world.SetupRanges().size();
    fs::create_directories(world.setupPath() / "in-the-way");
    std::string reason;
    EXPECT_EQ(DownloadSetup(folder, &reason), kDownloadFileError);
    EXPECT_NE(reason.find(std::strerror(EISDIR)), std::string::npos) << reason;
    EXPECT_EQ(world.SetupRanges().size(), before + 1) << "fetched again";
    EXPECT_EQ(ReadFile(world.partialPath()), served);

    fs::remove_all(world.setupPath());
    EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
    EXPECT_EQ(world.SetupRanges().size(), before + 1);
}

// A small file system of its own at a folder (root only); it is gone with the object.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, Options(bytes).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool Resize(std::size_t bytes) {
        return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, Options(bytes).c_str()) == 0;
    }

private:
    static std::string Options(std::size_t bytes) {
        return "size=" + std::to_string(bytes) + ",mode=0700";
    }
    fs::path at_;
    bool mounted_ = false;
};

// Fills the rest of a disk with a file of its own.
void FillDisk(const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
           std::fflush(out) == 0) {
    }
    std::fclose(out);
}

// A full disk fails the download where it happens: filled by another program while the
// setup comes, or at the last bytes that only the close writes out. What was written stays;
// while the disk stays full the next attempt says so before a byte, and the download resumes
// once there is room. A full disk when the verified copy is made leaves the complete download
// alone.
TEST_F(SetupDownloadTest, AFullDiskIsAFailureWithItsReasonAndTheDownloadResumesLater) {
    struct Case {
        const char* name;
        std::size_t setup;
        std::size_t disk;
        bool filledMeanwhile;  // by another program, while the setup comes
    };
    const Case cases[] = {
        {"full half-way", 2 * 1024 * 1024, 4 * 1024 * 1024, true},
        {"full at the last bytes", 1024 * 1024 - 4096 + 100, 1024 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(world.cacheDir(), c.disk);
        if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
        const std::string served = world.ServeLargeSetup(c.setup);
        const fs::path filler = world.cacheDir() / "filler";
        // Slow enough for the disk to fill before the end.
        if (c.filledMeanwhile) Script(R"([{"rate":200000}])");
        const std::size_t before = world.SetupRanges().size();
        std::string reason;
        int first = kDownloadAgain;
        std::thread download([&] { first = DownloadSetupOnce(folder, &reason); });
        if (c.filledMeanwhile) {
            EXPECT_TRUE(WaitFor(
                [&] {
                    std::error_code missing;
                    const auto size = fs::file_size(world.partialPath(), missing);
                    return !missing && size > 0;
                },
                std::chrono::seconds(10)));
            FillDisk(filler);
        }
        download.join();
        EXPECT_EQ(first, kDownloadFileError);
        EXPECT_NE(reason.find(std::strerror(ENOSPC)), std::string::npos) << reason;
        EXPECT_FALSE(fs::exists(world.setupPath()));
        const std::string kept = ReadFile(world.partialPath());
        EXPECT_GT(kept.size(), 0u);
        EXPECT_EQ(served.compare(0, kept.size(), kept), 0) << "not a start of the setup";
        // Still full: said at once, nothing more written.
        EXPECT_EQ(DownloadSetup(folder, &reason), kDownloadNoSpace);
        EXPECT_NE(reason.find("磁盘空间不足"), std::string::npos) << reason;
        EXPECT_EQ(world.SetupRanges().size() - before, 2u);
        EXPECT_EQ(ReadFile(world.partialPath()), kept);

        world.portal().Control(R"({"op":"clear_scripts"})");
        std::error_code ignored;
        fs::remove(filler, ignored);
        ASSERT_TRUE(disk.Resize(8 * 1024 * 1024));
        EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
        EXPECT_EQ(ReadFile(world.setupPath()), served);
        EXPECT_EQ(world.SetupRanges().back(), "bytes=" + std::to_string(kept.size()) + "-");
    }

    // Room for the download but not for its verified copy.
    SmallDisk disk(world.cacheDir(), 3 * 1024 * 1024);
    ASSERT_TRUE(disk.mounted());
    const std::string served = world.ServeLargeSetup(2 * 1024 * 1024);
    const std::size_t before = world.SetupRanges().size();
    EXPECT_EQ(DownloadThreadProc(nullptr), kDownloadFileError);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
    EXPECT_EQ(world.SetupRanges().size(), before + 1);
    EXPECT_EQ(world.VerifiedCopies(), 0);
    EXPECT_FALSE(fs::exists(world.marker()));
}

// The size the server announces is checked before the first byte: a file larger than a setup
// may be (10 GiB; a release past the installation's own cap) is refused and what was kept of
// it removed; one larger than the disk's free space is refused with nothing written. Neither
// is tried again, and each says why.
TEST_F(SetupDownloadTest, AFileTooLargeForASetupOrForTheDiskIsRefusedBeforeItsFirstByte) {
    const std::string served = world.ServeLargeSetup(2 * 1024 * 1024);
    const fs::path info = world.partialPath().string() + kPartialInfoSuffix;
    struct Case {
        const char* name;
        std::string replies;
        std::string maxSetupSize;  // the installation's setting
        bool partialFirst;         // the first MiB is there already
        std::size_t disk;          // a small disk of this size, or 0
        int result;
        std::string reason;
    };
    const Case cases[] = {
        {"10 GiB announced", R"([{"length":10737418240}])", "", false, 0, kDownloadTooLarge,
         "安装程序的大小 10.00GB 超过上限 4.00GB"},
        {"past the installation's cap, resumed", "[]", "1048576", true, 0, kDownloadTooLarge,
         "超过上限 1.25MB"},
        {"larger than the disk", "[]", "", false, 1024 * 1024, kDownloadNoSpace,
         "磁盘空间不足，还需要 2.00MB，只有 1.00MB 可用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SmallDisk> disk;
        if (c.disk) {
            disk.emplace(world.cacheDir(), c.disk);
            if (!disk->mounted()) {
                std::cerr << "skipped: no tmpfs can be mounted here\n";
                continue;
            }
        }
        world.portal().Control(R"({"op":"clear_scripts"})");
        Script(c.replies);
        const std::string kept_setting = GetSettingValue("max_setup_size");
        if (!c.maxSetupSize.empty()) {
            ASSERT_TRUE(SetSettingValue("max_setup_size", c.maxSetupSize));
        }
        if (c.partialFirst) {
            WriteFile(world.partialPath(), served.substr(0, 1048576));
            WriteFile(info, "total " + std::to_string(served.size()) + "\n");
        }
        struct statvfs free_before {};
        ASSERT_EQ(statvfs(world.cacheDir().c_str(), &free_before), 0);
        const std::size_t before = world.SetupRanges().size();
        std::string reason;
        EXPECT_EQ(DownloadSetup(folder, &reason), c.result);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(world.SetupRanges().size(), before + 1) << "tried again";
        EXPECT_FALSE(fs::exists(world.partialPath()));
        EXPECT_FALSE(fs::exists(info));
        EXPECT_FALSE(fs::exists(world.setupPath()));
        struct statvfs free_after {};
        ASSERT_EQ(statvfs(world.cacheDir().c_str(), &free_after), 0);
        if (c.disk) {
            EXPECT_EQ(free_after.f_bavail, free_before.f_bavail) << "written to the disk";
        }
        ASSERT_TRUE(SetSettingValue("max_setup_size", kept_setting));
    }
    world.portal().Control(R"({"op":"clear_scripts"})");
    EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
}

// A transfer that keeps below the speed floor is a failed attempt, and attempts that each add
// a few bytes as slowly count as failed too: a server that trickles (in one reply, in replies
// it cuts short, or by dropping every connection after a few bytes) ends the download after
// a bounded number of tries, with the reason. What came stays.
TEST_F(SetupDownloadTest, AServerThatTricklesEndsTheDownloadAfterBoundedTries) {
    const SetupDownloadLimits limits{64 * 1024, std::chrono::milliseconds(400)};
    const std::string served = world.ServeLargeSetup(2 * 1024 * 1024);
    struct Case {
        const char* name;
        std::string replies;
        bool partialFirst;  // resumed, so that the replies are partial ones
        int result;
        bool attemptPerRequest;
    };
    const Case cases[] = {
        {"one slow reply", R"([{"rate":2000,"times":-1}])", false, kDownloadTooSlow, true},
        {"connections dropped after a few bytes", R"([{"drop_after":100,"times":-1}])", false,
         kDownloadTransferError, true},
        {"partial replies cut short", R"([{"no_length":true,"drop_after":100,"times":-1}])", true,
         kDownloadTooSlow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(world.partialPath(), ignored);
        fs::remove(world.partialPath().string() + kPartialInfoSuffix, ignored);
        world.portal().Control(R"({"op":"clear_scripts"})");
        Script(c.replies);
        if (c.partialFirst) WriteFile(world.partialPath(), served.substr(0, 1048576));
        const std::size_t before = world.SetupRanges().size();
        std::string reason;
        EXPECT_EQ(DownloadSetup(folder, &reason, limits), c.result);
        EXPECT_EQ(reason, "服务器传输太慢（平均每秒不到 64 KB）");
        const std::size_t requests = world.SetupRanges().size() - before;
        if (c.attemptPerRequest) {
            EXPECT_EQ(requests, std::size_t(kMaxFruitlessAttempts));
        } else {
            EXPECT_GT(requests, std::size_t(kMaxFruitlessAttempts));
        }
        const std::string kept = ReadFile(world.partialPath());
        EXPECT_GT(kept.size(), c.partialFirst ? 1048576u : 0u);
        EXPECT_EQ(served.compare(0, kept.size(), kept), 0) << "not a start of the setup";
        EXPECT_FALSE(fs::exists(world.setupPath()));
    }
    world.portal().Control(R"({"op":"clear_scripts"})");
    EXPECT_EQ(DownloadSetup(folder, nullptr, limits), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
}

// A download folder that others could write to is refused before anything is fetched: they
// could put a program of their own where the checked one is. A shared folder above it is
// fine only when its sticky bit keeps others from renaming what is not theirs.
TEST_F(SetupDownloadTest, AFolderOthersCanWriteToIsRefused) {
    struct Case {
        const char* name;
        fs::path folder;
        fs::perms mode;
        uid_t owner;
        int result;
    };
    const fs::path cache = world.cacheDir();
    const fs::path user_files = cache.parent_path();
    const Case cases[] = {
        {"open to everyone", cache, fs::perms::all, 0, kDownloadUnsafeFolder},
        {"open to its group", cache, fs::perms::owner_all | fs::perms::group_all, 0,
         kDownloadUnsafeFolder},
        {"sticky but shared", cache, fs::perms::all | fs::perms::sticky_bit, 0,
         kDownloadUnsafeFolder},
        {"another user's", cache, fs::perms::owner_all, 4242, kDownloadUnsafeFolder},
        {"a folder above open to everyone", user_files, fs::perms::all, 0, kDownloadUnsafeFolder},
        {"a folder above open but sticky", user_files, fs::perms::all | fs::perms::sticky_bit, 0,
         kDownloadDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) continue;  // only the administrator gives folders away
        const fs::perms kept = fs::status(c.folder).permissions();
        fs::permissions(c.folder, c.mode, fs::perm_options::replace);
        ASSERT_EQ(chown(c.folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const std::size_t before = world.SetupRanges().size();
        EXPECT_EQ(DownloadThreadProc(nullptr), c.result);
        EXPECT_EQ(world.SetupRanges().size() - before, c.result == kDownloadDone ? 1u : 0u);
        ASSERT_EQ(chown(c.folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
        fs::permissions(c.folder, kept, fs::perm_options::replace);
        std::error_code ignored;
        fs::remove(world.setupPath(), ignored);
    }
}

TEST_F(SetupDownloadTest, ACancelEndsAStalledTransferQuicklyWithoutAnotherAttempt) {
    Script(R"([{"stall_after":1000,"times":-1}])");
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CancelRequested = 1;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DownloadSetup(folder), kDownloadCancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(world.SetupRanges().size(), 1u);
    world.portal().Control(R"({"op":"release"})");
}

TEST_F(SetupDownloadTest, ADownServerIsRetriedUntilItComesBack) {
    world.portal().Control(R"({"op":"mode","server":"download","mode":"down"})");
    std::thread revive([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        world.portal().Control(R"({"op":"mode","server":"download","mode":"up"})");
    });
    EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
    revive.join();
    EXPECT_TRUE(fs::exists(world.setupPath()));
}

TEST(SetupDownloadFolderTest, WithoutAnInstallationTheUsersCacheIsUsedNeverTheRoot) {
    UpdaterWorld world(false);
    const std::string folder = SetupDownloadFolder();
    EXPECT_EQ(folder, (world.root() / "cache" / "Brightvale" / "file_cache").string());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
