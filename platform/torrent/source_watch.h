// What the engine does for one download whose sources fail: a web seed that answered with an
// error, sent bytes that failed their check, or whose connection ended without bringing data is
// taken out and added again after a pause that grows with each failure (2 s, 4 s, ... up to a
// minute); and a download that goes without progress for a bounded time while it runs is said
// to stall (the session tells the user once and goes on trying). Kept apart from the session so
// its timing can be checked with a clock of the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wintorrent {

class SourceWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Longest pause before a failed web seed is tried again.
    static constexpr std::chrono::seconds kLongestRetryPause{60};

    SourceWatch() = default;

    // The web seed url failed at now: it is tried again after its pause. A seed already waiting
    // for its pause is not failed again (one try can be reported twice).
    void SeedFailed(const std::string& url, Clock::time_point now);
    // Whether the seed failed and waits for its pause.
    bool SeedWaiting(const std::string& url) const;
    // The seeds whose pause is over at now; each is handed out once per failure.
    std::vector<std::string> SeedsDue(Clock::time_point now);
    // The download's bytes at now, and whether it runs (downloading, not paused). Bytes that
    // grew end the waiting and the failures' growing pauses.
    void Progress(std::int64_t done, bool running, Clock::time_point now);
    // The user started the download again: the failures are forgotten and the time without
    // progress counts from now.
    void Restart(Clock::time_point now);

    // A web seed failed since the download last made progress.
    bool waiting() const { return waiting_; }
    // True once per stall: when the download has run for stall_limit without progress. Progress
    // or a restart ends the stall.
    bool StalledNow(Clock::time_point now, std::chrono::seconds stall_limit);
    bool stalled() const { return stalled_; }

    // The pause before the failure number `failures` (1 for the first) is tried again.
    static std::chrono::seconds RetryPause(int failures);

private:
    struct Seed {
        int failures = 0;
        Clock::time_point due{};
        bool pending = false;
    };
    std::map<std::string, Seed> seeds_;
    std::int64_t done_ = -1;
    bool running_ = false;
    Clock::time_point since_{};  // the last progress, or when the download began to run
    bool waiting_ = false;
    bool stalled_ = false;
};

}  // namespace wintorrent
