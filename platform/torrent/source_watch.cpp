/*
 * Keeps a retry timer per web seed and one no-progress clock per download, moved only by the times
 * passed in. A failure queues its seed until SeedsDue hands it out. Progress should run before
 * StalledNow in each pass, so new bytes or a fresh start reset the clock first.
 */
#include "platform/torrent/source_watch.h"

#include <algorithm>

namespace wintorrent {

// Doubling stops at the cap, so a large count cannot overflow: 5 failures give 32 s, 6 reach 64 s,
// cut to 60 s.
std::chrono::seconds SourceWatch::RetryPause(int failures) {
    std::chrono::seconds pause{2};
    for (int i = 1; i < failures && pause < kLongestRetryPause; ++i) pause *= 2;
    return std::min(pause, kLongestRetryPause);
}

void SourceWatch::SeedFailed(const std::string& url, Clock::time_point now) {
    Seed& seed = seeds_[url];
    if (seed.pending) return;
    ++seed.failures;
    seed.due = now + RetryPause(seed.failures);
    seed.pending = true;
    waiting_ = true;
}

bool SourceWatch::SeedWaiting(const std::string& url) const {
    const auto found = seeds_.find(url);
    return found != seeds_.end() && found->second.pending;
}

std::vector<std::string> SourceWatch::SeedsDue(Clock::time_point now) {
    std::vector<std::string> due;
    for (auto& [url, seed] : seeds_) {
        if (seed.pending && seed.due <= now) {
            // The failure count stays, so failing again before any progress brings a longer pause.
            seed.pending = false;
            due.push_back(url);
        }
    }
    return due;
}

void SourceWatch::Progress(std::int64_t done, bool running, Clock::time_point now) {
    // The first report only sets the baseline, as done_ starts at -1.
    if (done > done_ && done_ >= 0) {
        since_ = now;
        waiting_ = false;
        stalled_ = false;
        // A seed that works again starts from the shortest pause at its next failure.
        for (auto& [url, seed] : seeds_) {
            if (!seed.pending) seed.failures = 0;
        }
    }
    // Time spent not running must not count towards a stall.
    if (running && !running_) since_ = now;
    done_ = done;
    running_ = running;
}

void SourceWatch::Restart(Clock::time_point now) {
    for (auto& [url, seed] : seeds_) {
        seed.failures = 0;
        // Pending seeds stay pending and come out at the next SeedsDue.
        seed.due = now;
    }
    since_ = now;
    waiting_ = false;
    stalled_ = false;
}

bool SourceWatch::StalledNow(Clock::time_point now, std::chrono::seconds stall_limit) {
    if (stalled_ || !running_ || now - since_ < stall_limit) return false;
    stalled_ = true;
    return true;
}

}  // namespace wintorrent
