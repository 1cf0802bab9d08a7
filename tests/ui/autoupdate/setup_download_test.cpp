// The setup download against the local portal's download server: resume, the server's
// fault modes, and cancel.
#include "ui/autoupdate/setup_download.h"

#include <atomic>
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

TEST_F(SetupDownloadTest, AWholePartialFileIsUsedWhenItVerifiesAndFetchedAgainWhenNot) {
    const std::string served = world.ServedSetup();
    WriteFile(world.partialPath(), served);
    EXPECT_EQ(DownloadSetupOnce(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);

    fs::remove(world.setupPath());
    std::string damaged = served;
    damaged[damaged.size() / 3] ^= 0x20;
    WriteFile(world.partialPath(), damaged);
    EXPECT_EQ(DownloadSetup(folder), kDownloadDone);
    EXPECT_EQ(ReadFile(world.setupPath()), served);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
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
