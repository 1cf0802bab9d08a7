// The qor program keeps to one instance and stops on SIGINT or SIGTERM.
#include <chrono>
#include <thread>

#include "core/settings_key.h"
#include "core/single_instance.h"
#include "gtest/gtest.h"
#include "tests/core/foundation_env.h"

namespace {

using foundation_test::Child;
using foundation_test::ScratchEnv;

constexpr char kServiceMutex[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";

bool WaitForService(bool present) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IsMutexPresent(kServiceMutex) != present) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ServiceMainTest, SecondInstanceEndsAndTheFirstStopsOnSignals) {
    ScratchEnv env;
    // The installation lives in the scratch folder, so the service's files do too.
    std::filesystem::create_directory(env.root() / "install");
    std::filesystem::permissions(env.root() / "install", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ASSERT_TRUE(SetSettingValue("install_dir", (env.root() / "install").string()));
    for (int signal_number : {SIGTERM, SIGINT}) {
        Child first({QOR_SERVICE_PROGRAM, "-s"});
        ASSERT_TRUE(WaitForService(true));

        // A second start hands over to the first and ends with -1.
        Child second({QOR_SERVICE_PROGRAM, "-G", "game-1"});
        int status = second.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;

        first.Kill(signal_number);
        status = first.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(WaitForService(false));
    }
}

}  // namespace
