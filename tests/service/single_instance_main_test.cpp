// The qor program keeps to one instance and stops on SIGINT or SIGTERM.
#include <chrono>
#include <thread>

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
    for (int signal_number : {SIGTERM, SIGINT}) {
        Child first({QOR_SERVICE_PROGRAM, "-s"});
        ASSERT_TRUE(WaitForService(true));

        Child second({QOR_SERVICE_PROGRAM, "-G", "game-1"});
        EXPECT_EQ(second.ReadLine(), "qor: the service is already running");
        int status = second.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        first.Kill(signal_number);
        status = first.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(WaitForService(false));
    }
}

}  // namespace
