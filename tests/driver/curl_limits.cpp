/*
 * Changes the process-wide curl limits for tests, swapping the timeouts under their own mutex.
 */
#include "tests/driver/curl_limits.h"

#include "core/http_limits.h"

void SetCurlTimeoutsForTesting(CurlTimeouts timeouts) {
    std::lock_guard<std::mutex> lock(curl_limits::mutex);
    curl_limits::timeouts = timeouts;
}

void ClearCurlDeadlineForTesting() { curl_limits::end_by = 0; }
