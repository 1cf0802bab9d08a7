// Waiting for a condition in tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace test_wait {

// A wait's limit only ends a test whose condition never comes: it is no speed check. Limits are
// written as a step takes on a quiet machine and stretched by this factor, as the suite also
// runs under sanitizers on two busy cores, where the same step takes several times as long.
inline constexpr int kLoadFactor = 6;

inline std::chrono::milliseconds Stretched(std::chrono::milliseconds limit) {
    return limit * kLoadFactor;
}

// The stretched limit in whole seconds, for peers that take their time-outs as numbers.
inline std::string Seconds(int seconds) { return std::to_string(seconds * kLoadFactor); }

// True once `done` holds, checked every `step` (running `idle` in between) until the stretched
// limit has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(20),
                      const std::function<void()>& idle = {}) {
    const auto end = std::chrono::steady_clock::now() + Stretched(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (idle) idle();
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace test_wait
