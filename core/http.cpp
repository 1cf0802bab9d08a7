#include "core/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/http_limits.h"
#include "core/settings_key.h"

namespace curl_limits {
std::mutex mutex;
CurlTimeouts timeouts;
std::atomic<std::int64_t> end_by{0};
}  // namespace curl_limits

namespace {

// Redirect loops end here instead of running forever (libcurl 7.x has no limit).
constexpr long kMaxRedirects = 30;

using SteadyClock = std::chrono::steady_clock;

std::int64_t SteadyNanoseconds(SteadyClock::time_point point) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
}

// Milliseconds left until EndCurlTransfersBy's deadline: nullopt when none is set, 0 when it
// has passed.
std::optional<long> MillisecondsLeft() {
    const std::int64_t end = curl_limits::end_by.load();
    if (end == 0) return std::nullopt;
    const std::int64_t left = end - SteadyNanoseconds(SteadyClock::now());
    return left <= 0 ? 0L : static_cast<long>(std::min<std::int64_t>(left / 1000000 + 1, LONG_MAX));
}

// libcurl asks this about once a second while nothing moves, and more often while data
// flows: a transfer that began before the deadline was set ends when it passes.
int AbortPastDeadline(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const std::optional<long> left = MillisecondsLeft();
    return left && *left == 0 ? 1 : 0;
}

std::mutex g_ca_mutex;
std::optional<std::string> g_ca_file;

// The installation's `ca_file` setting; empty means the system store.
std::string InstallationCaFile() { return GetSettingValue("ca_file"); }

// libcurl is opened with the first request instead of being linked in. The libraries it brings
// along (two TLS stacks, LDAP, SSH, RTMP, IDN, ...) lengthen every symbol lookup while a program
// that also carries the web engine starts, some 20 ms of each client start, and the programs
// make their first request well after their windows are up.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr) std::fprintf(stderr, "libcurl lacks %s\n", name);
    return function != nullptr;
}

// Null when libcurl cannot be used; every request then fails as a transfer that failed.
const CurlLibrary* Curl() {
    static const CurlLibrary* const library = []() -> const CurlLibrary* {
        void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "web requests cannot be made: %s\n", dlerror());
            return nullptr;
        }
        CurlLibrary curl;
        decltype(&curl_global_init) global_init = nullptr;
        if (!Resolve(handle, "curl_global_init", global_init) ||
            !Resolve(handle, "curl_easy_init", curl.easy_init) ||
            !Resolve(handle, "curl_easy_setopt", curl.easy_setopt) ||
            !Resolve(handle, "curl_easy_perform", curl.easy_perform) ||
            !Resolve(handle, "curl_easy_getinfo", curl.easy_getinfo) ||
            !Resolve(handle, "curl_easy_cleanup", curl.easy_cleanup)) {
            return nullptr;
        }
        // The process-wide state is set up once, here, and kept for the life of the process
        // (as is the library), so nothing tears it down under a request on another thread.
        if (global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            std::fprintf(stderr, "web requests cannot be made: libcurl did not start\n");
            return nullptr;
        }
        return new CurlLibrary(curl);
    }();
    return library;
}

// Options shared by GET and POST, set after the request's own ones.
void SetReplyOptions(const CurlLibrary& lib, CURL* curl, CurlBuffer* buffer,
                     const std::string& caFile) {
    CurlTimeouts timeouts;
    {
        std::lock_guard<std::mutex> lock(curl_limits::mutex);
        timeouts = curl_limits::timeouts;
    }
    // A stalled or dripping server must not hold the caller for ever.
    lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds);
    long total = timeouts.totalSeconds;
    if (total <= 0) {
        const std::uint64_t setting = GetSettingNumber("http_timeout", kCurlTotalSeconds);
        total = setting > 0 && setting < 86400 ? static_cast<long>(setting) : kCurlTotalSeconds;
    }
    // A deadline of the program's end shortens both bounds (Perform refuses a passed one).
    if (const std::optional<long> left = MillisecondsLeft()) {
        lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                        std::max(1L, std::min(*left, timeouts.connectSeconds * 1000)));
        lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, std::min(*left, total * 1000)));
    } else {
        lib.easy_setopt(curl, CURLOPT_TIMEOUT, total);
    }
    lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortPastDeadline);
    lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // file://, dict:// and the like could read local files or reach other
    // services; neither a caller's address nor a redirect may pick them.
    lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCurlMaxReply));
    lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlWriteToBuffer);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, buffer);
    lib.easy_setopt(curl, CURLOPT_USERAGENT, kCurlUserAgent);
    lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Requests run on several threads; no signals for resolver time-outs.
    lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!caFile.empty()) {
        lib.easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        lib.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
}

// Runs the transfer; on failure what arrived is released.
bool Perform(const CurlLibrary& lib, CURL* curl, CurlBuffer* buffer, long* status = nullptr) {
    const std::optional<long> left = MillisecondsLeft();
    const CURLcode rc = left && *left == 0 ? CURLE_ABORTED_BY_CALLBACK : lib.easy_perform(curl);
    if (status != nullptr) {
        *status = 0;
        if (rc == CURLE_OK) lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    }
    lib.easy_cleanup(curl);
    if (rc != CURLE_OK) {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->size = 0;
        return false;
    }
    return true;
}

}  // namespace

// libcurl's state is set up with its first request and kept (see Curl above): there is
// nothing to set up ahead of it, and nothing a program's end must release.
void CurlGlobalInit() {}

void CurlGlobalCleanup() {}

void EndCurlTransfersBy(std::chrono::steady_clock::time_point deadline) {
    const std::int64_t end = std::max<std::int64_t>(1, SteadyNanoseconds(deadline));
    std::int64_t current = curl_limits::end_by.load();
    while ((current == 0 || end < current) &&
           !curl_limits::end_by.compare_exchange_weak(current, end)) {
    }
}

void SetCurlCaFile(std::optional<std::string> path) {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    g_ca_file = std::move(path);
}

std::string CurlCaFile() {
    {
        std::lock_guard<std::mutex> lock(g_ca_mutex);
        if (g_ca_file) return *g_ca_file;
    }
    return InstallationCaFile();
}

size_t CurlWriteToBuffer(char* data, size_t itemSize, size_t itemCount, void* buffer) {
    auto* reply = static_cast<CurlBuffer*>(buffer);
    if (itemSize != 0 && itemCount > SIZE_MAX / itemSize) return 0;
    size_t n = itemSize * itemCount;
    // A reply past the cap (whose length also travels as 32 bits) fails the transfer.
    if (reply->size > kCurlMaxReply || n > kCurlMaxReply - reply->size) return 0;
    // Grown in powers of two, so a large reply is not copied over and over.
    const size_t capacity = reply->data ? std::bit_ceil<size_t>(reply->size + 1) : 0;
    char* grown = reply->data;
    if (reply->size + n + 1 > capacity) {
        grown = static_cast<char*>(
            std::realloc(reply->data, std::bit_ceil<size_t>(reply->size + n + 1)));
    }
    if (!grown) return 0;  // libcurl ends the transfer as a write error
    if (n != 0) std::memcpy(grown + reply->size, data, n);
    reply->data = grown;
    reply->size += static_cast<uint32_t>(n);
    reply->data[reply->size] = '\0';
    return n;
}

size_t CurlReadBody(char* destination, size_t itemSize, size_t itemCount, void* cursor) {
    auto* body = static_cast<CurlBodyCursor*>(cursor);
    if (itemSize != 0 && itemCount > SIZE_MAX / itemSize) itemCount = SIZE_MAX / itemSize;
    size_t n = std::min<size_t>(itemSize * itemCount, body->remaining);
    if (n == 0) return 0;
    std::memcpy(destination, body->next, n);
    body->next += n;
    body->remaining -= static_cast<uint32_t>(n);
    return n;
}

uint32_t CurlGet(const char* url, char** reply) { return CurlGetWithStatus(url, reply, nullptr); }

uint32_t CurlGetWithStatus(const char* url, char** reply, long* status) {
    if (status != nullptr) *status = 0;
    if (!url || !reply) return 0;
    const CurlLibrary* lib = Curl();
    if (lib == nullptr) return 0;
    const std::string caFile = CurlCaFile();
    CurlBuffer buffer;
    CURL* curl = lib->easy_init();
    if (!curl) return 0;
    lib->easy_setopt(curl, CURLOPT_URL, url);
    SetReplyOptions(*lib, curl, &buffer, caFile);
    if (!Perform(*lib, curl, &buffer, status)) return 0;
    *reply = buffer.data;
    return buffer.size;
}

uint32_t CurlPost(const char* url, const char* body, char** reply) {
    if (!url || !reply) return kCurlPostFailed;
    if (!body) body = "";
    const size_t length = std::strlen(body);
    if (length >= UINT32_MAX) return kCurlPostFailed;
    const CurlLibrary* lib = Curl();
    if (lib == nullptr) return kCurlPostFailed;
    const std::string caFile = CurlCaFile();
    CURL* curl = lib->easy_init();
    if (!curl) return kCurlPostFailed;
    CurlBodyCursor cursor{body, static_cast<uint32_t>(length)};
    CurlBuffer buffer;
    lib->easy_setopt(curl, CURLOPT_URL, url);
    lib->easy_setopt(curl, CURLOPT_POST, 1L);
    lib->easy_setopt(curl, CURLOPT_READFUNCTION, &CurlReadBody);
    lib->easy_setopt(curl, CURLOPT_READDATA, &cursor);
    lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    SetReplyOptions(*lib, curl, &buffer, caFile);
    if (!Perform(*lib, curl, &buffer)) return kCurlPostFailed;
    *reply = buffer.data;
    return buffer.size;
}
