// The request limits in force for the whole process (CurlTimeouts in core/http.h), read by
// every request under their lock. The programs keep the defaults; a test build's driver
// shortens them (tests/driver/curl_limits.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/http.h"

namespace curl_limits {
extern std::mutex mutex;
extern CurlTimeouts timeouts;
// EndCurlTransfersBy's deadline as steady-clock nanoseconds; 0 when none is set.
extern std::atomic<std::int64_t> end_by;
}  // namespace curl_limits
