#pragma once
// HTTP GET and POST into memory over libcurl, shared by every program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The growing reply: whenever `data` is set it holds `size` bytes and a NUL, in a
// block that CurlWriteToBuffer allocated (its room is the next power of two).
struct CurlBuffer {
    char* data = nullptr;
    uint32_t size = 0;
};

// The POST body still to be sent.
struct CurlBodyCursor {
    const char* next = nullptr;
    uint32_t remaining = 0;
};

// What CurlPost returns when no transfer took place (all bits set).
constexpr uint32_t kCurlPostFailed = UINT32_MAX;

// The most a reply may hold; a larger one ends the transfer as a failure.
constexpr uint32_t kCurlMaxReply = 16u << 20;

// Time limits of every request: the connection must stand within
// connectSeconds, a transfer that moves fewer than 1 byte/s for stallSeconds
// is aborted, and so is one still running after totalSeconds (0: the setting
// "http_timeout", by default kCurlTotalSeconds), so that a server dripping
// its reply cannot hold a caller (a queue's reader) for long.
inline constexpr long kCurlTotalSeconds = 30;
struct CurlTimeouts {
    long connectSeconds = 15;
    long stallSeconds = 60;
    long totalSeconds = 0;
};
// The limits in force are in core/http_limits.h; the programs keep the defaults.

// A program that ends gives its requests until `deadline` and no longer, whatever the network
// does: a transfer still running then is aborted (within about a second) as a failure, and one
// started later fails at once once the deadline has passed. Of two deadlines the earlier holds.
void EndCurlTransfersBy(std::chrono::steady_clock::time_point deadline);

// The user agent of every request.
inline constexpr const char kCurlUserAgent[] = "Qel-Browser/v1.0";

// The programs' start and end around their requests. libcurl is opened, and its
// process-wide state (CURL_GLOBAL_ALL) set up, by the first request, and both are kept for
// the life of the process, so an end never tears the state down under a request running on
// another thread; these two have nothing left to do.
void CurlGlobalInit();
void CurlGlobalCleanup();

// Only http and https are fetched, also when a redirect points elsewhere.

// GET into a new block owned by the caller (free it with free()). Returns the
// reply's length; 0 when the transfer failed (reply untouched) or the body was
// empty (reply set to null). HTTP status codes are not examined.
uint32_t CurlGet(const char* url, char** reply);
// CurlGet that also gives the HTTP status of the last reply (0 when no reply came), for a
// caller that tells the user why a fetch gave nothing usable.
uint32_t CurlGetWithStatus(const char* url, char** reply, long* status);

// POST of `body` exactly as given. Returns the reply's length, or
// kCurlPostFailed when the transfer failed (reply untouched).
uint32_t CurlPost(const char* url, const char* body, char** reply);

// libcurl callbacks, with a CurlBuffer and a CurlBodyCursor as their user data.
// The writer refuses (returns 0) a piece that would take the reply past
// kCurlMaxReply; the reader hands over as much of the body as fits.
size_t CurlWriteToBuffer(char* data, size_t itemSize, size_t itemCount, void* buffer);
size_t CurlReadBody(char* destination, size_t itemSize, size_t itemCount, void* cursor);

// The CA bundle that verifies server certificates. std::nullopt (the default)
// takes the installation's `ca_file` setting; an empty text or an empty
// setting keeps the system store. A bundle given replaces the system store.
void SetCurlCaFile(std::optional<std::string> path);
std::string CurlCaFile();
