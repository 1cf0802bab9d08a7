// The timing of failed web seeds and of telling a stalled download, on a clock of the test's.
#include "platform/torrent/source_watch.h"

#include <gtest/gtest.h>

namespace {

using wintorrent::SourceWatch;
using namespace std::chrono_literals;

constexpr char kSeed[] = "http://127.0.0.1:1/games/files/game.zip";

TEST(SourceWatchTest, AFailedSeedComesBackAfterAPauseThatGrowsToAMinute) {
    const struct {
        int failures;
        std::chrono::seconds pause;
    } pauses[] = {{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {7, 60s}, {40, 60s}};
    for (const auto& p : pauses) EXPECT_EQ(SourceWatch::RetryPause(p.failures), p.pause);

    SourceWatch watch;
    const auto t0 = SourceWatch::Clock::time_point{} + 1h;
    watch.Progress(0, true, t0);
    EXPECT_FALSE(watch.waiting());
    // Each failure in a row waits longer; each seed comes back once per failure.
    auto at = t0;
    for (int failure = 1; failure <= 7; ++failure) {
        SCOPED_TRACE(failure);
        watch.SeedFailed(kSeed, at);
        EXPECT_TRUE(watch.waiting());
        const auto pause = SourceWatch::RetryPause(failure);
        EXPECT_TRUE(watch.SeedsDue(at + pause - 1ms).empty());
        EXPECT_EQ(watch.SeedsDue(at + pause), std::vector<std::string>{kSeed});
        EXPECT_TRUE(watch.SeedsDue(at + pause + 1h).empty());
        at += pause;
    }
    // Bytes arrive: the waiting ends and the next failure starts from the shortest pause.
    watch.Progress(1000, true, at);
    EXPECT_FALSE(watch.waiting());
    watch.SeedFailed(kSeed, at);
    EXPECT_EQ(watch.SeedsDue(at + 2s), std::vector<std::string>{kSeed});
}

TEST(SourceWatchTest, ADownloadRunningWithoutProgressForTheLimitStallsOncePerStall) {
    const auto limit = 300s;
    const auto t0 = SourceWatch::Clock::time_point{} + 1h;
    SourceWatch watch;
    watch.Progress(0, true, t0);
    watch.SeedFailed(kSeed, t0);
    EXPECT_FALSE(watch.StalledNow(t0 + limit - 1s, limit));
    // Progress starts the time again.
    watch.Progress(10, true, t0 + limit - 1s);
    EXPECT_FALSE(watch.StalledNow(t0 + limit + 1s, limit));
    const auto stalled = t0 + limit - 1s;
    EXPECT_TRUE(watch.StalledNow(stalled + limit, limit));
    EXPECT_TRUE(watch.stalled());
    EXPECT_FALSE(watch.StalledNow(stalled + 2 * limit, limit));
    // A seed that fails while the download stalls is failed once until its pause is over.
    EXPECT_TRUE(watch.SeedWaiting(kSeed));
    watch.SeedFailed(kSeed, stalled + 2 * limit);
    EXPECT_EQ(watch.SeedsDue(stalled + 2 * limit), std::vector<std::string>{kSeed});
    EXPECT_FALSE(watch.SeedWaiting(kSeed));

    // Bytes end the stall; the next stall is told again.
    const auto moved = stalled + 3 * limit;
    watch.Progress(20, true, moved);
    EXPECT_FALSE(watch.stalled());
    EXPECT_FALSE(watch.StalledNow(moved + limit - 1s, limit));
    EXPECT_TRUE(watch.StalledNow(moved + limit, limit));

    // Started again by the user: pending seeds are due at once, the time counts afresh.
    watch.SeedFailed(kSeed, moved + limit);
    const auto again = moved + limit + 1s;
    watch.Restart(again);
    EXPECT_FALSE(watch.stalled());
    EXPECT_FALSE(watch.waiting());
    EXPECT_EQ(watch.SeedsDue(again), std::vector<std::string>{kSeed});
    EXPECT_FALSE(watch.StalledNow(again + limit - 1s, limit));
    EXPECT_TRUE(watch.StalledNow(again + limit, limit));

    // Paused (or checking, or finished): no time without progress counts.
    SourceWatch paused;
    paused.Progress(0, false, t0);
    EXPECT_FALSE(paused.StalledNow(t0 + 10 * limit, limit));
    paused.Progress(0, true, t0 + 10 * limit);
    EXPECT_FALSE(paused.StalledNow(t0 + 11 * limit - 1s, limit));
    EXPECT_TRUE(paused.StalledNow(t0 + 11 * limit, limit));
}

}  // namespace
