/*
 * Fetches the store's version reply as text, then decides from its JSON whether an update is
 * offered. An empty or unparsable reply, or one lacking the expected fields, counts as no update.
 */
#include "ui/autoupdate/version_check.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/http.h"
#include "core/server_address.h"
#include "core/text.h"
#include "json/json.h"

namespace {

constexpr int kVersionReplyBufferSize = 4096;

}  // namespace

std::string FetchLatestVersion() {
    CurlGlobalInit();
    std::string result;
    const std::string url = ServerUrl("store_server", ServerScheme::kHttp, "/api/version");
    char* reply = nullptr;
    // With an empty URL no request is made: length 0 leaves the result empty, and reply stays
    // null, which free accepts.
    const uint32_t length = url.empty() ? 0 : CurlGet(url.c_str(), &reply);
    if (length > 0 && reply) {
        std::vector<char> buffer(kVersionReplyBufferSize, '\0');
        if (Utf8ToAnsi(reply, buffer.data(), kVersionReplyBufferSize) > 0) {
            buffer.back() = '\0';
            result = buffer.data();
        }
    }
    free(reply);
    CurlGlobalCleanup();
    return result;
}

bool IsUpdateAvailableIn(const std::string& reply) {
    if (reply.empty()) return false;
    JsonNode* root = JsonParse(reply.c_str());
    if (!root) return false;
    bool available = false;
    JsonIterator code = JsonFind(root, "code");
    JsonIterator data = JsonFind(root, "data");
    // The order matters: each iterator is tested for null and for the end before it is
    // dereferenced.
    if (code && code != JsonEnd(root) && JsonAsInt(*code) == 200 && data && data != JsonEnd(root)) {
        JsonIterator version = JsonFind(*data, "version");
        if (version && version != JsonEnd(*data)) {
            char* text = JsonAsString(*version);
            // A null text compares as "", which differs from kBuiltInVersion, so it reports an
            // update.
            available = std::strcmp(text ? text : "", kBuiltInVersion) != 0;
            JsonFree(text);
        }
    }
    JsonDelete(root);
    return available;
}

bool IsUpdateAvailable() { return IsUpdateAvailableIn(FetchLatestVersion()); }
