#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/http_limits.h"
#include "core/settings_key.h"

namespace curl_limits {
std::mutex mutex;
CurlTimeouts timeouts;
}  // namespace curl_limits

namespace {

// Redirect loops end here instead of running forever (libcurl 7.x has no limit).
constexpr long kMaxRedirects = 30;

std::once_flag g_curl_once;
std::mutex g_curl_global_mutex;
int g_curl_global_users = 0;  // CurlGlobalInit calls not yet released

std::mutex g_ca_mutex;
std::optional<std::string> g_ca_file;

// The installation's `ca_file` setting; empty means the system store.
std::string InstallationCaFile() { return GetSettingValue("ca_file"); }

void EnsureCurlGlobal() {
    std::call_once(g_curl_once, [] {
        std::lock_guard<std::mutex> lock(g_curl_global_mutex);
        curl_global_init(CURL_GLOBAL_ALL);
    });
}

// Options shared by GET and POST, set after the request's own ones.
void SetReplyOptions(CURL* curl, CurlBuffer* buffer, const std::string& caFile) {
    CurlTimeouts timeouts;
    {
        std::lock_guard<std::mutex> lock(curl_limits::mutex);
        timeouts = curl_limits::timeouts;
    }
    // A stalled or dripping server must not hold the caller for ever.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds);
    long total = timeouts.totalSeconds;
    if (total <= 0) {
        const std::uint64_t setting = GetSettingNumber("http_timeout", kCurlTotalSeconds);
        total = setting > 0 && setting < 86400 ? static_cast<long>(setting) : kCurlTotalSeconds;
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, total);
    // file://, dict:// and the like could read local files or reach other
    // services; neither a caller's address nor a redirect may pick them.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCurlMaxReply));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlWriteToBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kCurlUserAgent);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Requests run on several threads; no signals for resolver time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
}

// Runs the transfer; on failure what arrived is released.
bool Perform(CURL* curl, CurlBuffer* buffer, long* status = nullptr) {
    CURLcode rc = curl_easy_perform(curl);
    if (status != nullptr) {
        *status = 0;
        if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    }
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->size = 0;
        return false;
    }
    return true;
}

}  // namespace

void CurlGlobalInit() {
    EnsureCurlGlobal();
    std::lock_guard<std::mutex> lock(g_curl_global_mutex);
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) ++g_curl_global_users;
}

void CurlGlobalCleanup() {
    std::lock_guard<std::mutex> lock(g_curl_global_mutex);
    // libcurl counts its users; an unmatched cleanup must not end the kept set-up.
    if (g_curl_global_users == 0) return;
    --g_curl_global_users;
    curl_global_cleanup();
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
    EnsureCurlGlobal();
    const std::string caFile = CurlCaFile();
    CurlBuffer buffer;
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    SetReplyOptions(curl, &buffer, caFile);
    if (!Perform(curl, &buffer, status)) return 0;
    *reply = buffer.data;
    return buffer.size;
}

uint32_t CurlPost(const char* url, const char* body, char** reply) {
    if (!url || !reply) return kCurlPostFailed;
    if (!body) body = "";
    const size_t length = std::strlen(body);
    if (length >= UINT32_MAX) return kCurlPostFailed;
    EnsureCurlGlobal();
    const std::string caFile = CurlCaFile();
    CURL* curl = curl_easy_init();
    if (!curl) return kCurlPostFailed;
    CurlBodyCursor cursor{body, static_cast<uint32_t>(length)};
    CurlBuffer buffer;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CurlReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    SetReplyOptions(curl, &buffer, caFile);
    if (!Perform(curl, &buffer)) return kCurlPostFailed;
    *reply = buffer.data;
    return buffer.size;
}
