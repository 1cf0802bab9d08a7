// The test driver's hook point: each registered hook hears every moment once, in the order
// of registration, from any thread; a hook registered twice is heard once, and hooks past
// the last slot are ignored rather than written past it.
#include "platform/duilib/driver_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace DuiLib;

namespace {

std::string heard;
std::atomic<int> threadCalls{0};

template <char Tag>
void Hook(DriverMoment moment, void* subject, const char* text) {
    if (moment == DriverMoment::kPCDetectStep) {
        ++threadCalls;
        return;
    }
    heard += Tag;
    heard += std::to_string(static_cast<int>(moment));
    if (subject != nullptr) heard += "s";
    if (text != nullptr) heard += text;
    heard += ' ';
}

// One test: the slots are process-wide.
TEST(DriverHookTest, EachHookHearsEachMomentOnceInOrderAndExtraHooksAreIgnored) {
    TellDriver(DriverMoment::kClientFrameShown);
    EXPECT_EQ(heard, "") << "a moment without a hook reaches nobody";

    RegisterDriverHook(&Hook<'a'>);
    RegisterDriverHook(&Hook<'a'>);
    RegisterDriverHook(&Hook<'b'>);
    int subject = 0;
    TellDriver(DriverMoment::kClientSessionChanged, &subject, "x");
    EXPECT_EQ(heard, "a1sx b1sx ");

    for (auto hook : {&Hook<'c'>, &Hook<'d'>, &Hook<'e'>, &Hook<'f'>}) RegisterDriverHook(hook);
    heard.clear();
    TellDriver(DriverMoment::kUpgradeWindowShown);
    EXPECT_EQ(heard, "a7 b7 c7 d7 ") << "four slots, filled in order; more are dropped";

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 100; ++j) TellDriver(DriverMoment::kPCDetectStep, nullptr, "t");
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(threadCalls.load(), 8 * 100 * 4);
}

}  // namespace
