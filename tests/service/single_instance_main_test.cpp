// The qor program keeps to one instance and stops on SIGINT or SIGTERM.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/settings_key.h"
#include "core/single_instance.h"
#include "gtest/gtest.h"
#include "tests/core/foundation_env.h"

namespace {

using foundation_test::Child;
using test_world::Scratch;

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
    Scratch env;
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

// A second start whose settings name no installation yet (another settings folder, the same
// user) still hands over to the first, without a box about its crash reports.
TEST(ServiceMainTest, SecondInstanceWithEmptySettingsHandsOverWithoutABox) {
    Scratch env;
    std::filesystem::create_directory(env.root() / "install");
    std::filesystem::permissions(env.root() / "install", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ASSERT_TRUE(SetSettingValue("install_dir", (env.root() / "install").string()));
    Child first({QOR_SERVICE_PROGRAM, "-s"});
    ASSERT_TRUE(WaitForService(true));

    const std::filesystem::path boxes = env.root() / "boxes.log";
    const std::filesystem::path fresh = env.root() / "fresh-registry";
    std::filesystem::create_directory(fresh);
    std::filesystem::permissions(fresh, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::string registry = std::getenv("QOR_REGISTRY_DIR");
    setenv("QOR_REGISTRY_DIR", fresh.c_str(), 1);
    setenv("QOR_MESSAGE_BOX_LOG", boxes.c_str(), 1);
    int status = Child({QOR_SERVICE_PROGRAM}).Wait();
    setenv("QOR_REGISTRY_DIR", registry.c_str(), 1);
    unsetenv("QOR_MESSAGE_BOX_LOG");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_FALSE(std::filesystem::exists(boxes));

    first.Kill(SIGTERM);
    status = first.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
