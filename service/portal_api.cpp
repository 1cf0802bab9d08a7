/*
 * Builds the requests to the portal API and the store, sends them and turns the replies into
 * values. Pull addresses go through HttpGet, whose converted text JsonReply parses; push commands
 * are wrapped by PushBody and sent by HttpPost. Statistics take a third path: SendStatistic needs
 * only an answer of some kind, and queues the address when there is none, for
 * RetryQueuedStatistics to send later. Session, disk id and current game are read from
 * ServiceContext at each call. When no server address can be made, pushes and statistics stop
 * before any request.
 */
#include "service/portal_api.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/http.h"
#include "core/md5.h"
#include "core/server_address.h"
#include "core/text.h"
#include "json/json.h"
#include "service/db/user_data.h"
#include "service/json_reply.h"
#include "service/service_context.h"

namespace {

constexpr char kApiServer[] = "api_server";
constexpr char kStoreServer[] = "store_server";

// Frees a libcurl reply however the call went.
struct ReplyHolder {
    char* reply = nullptr;
    // Runs on the early returns too; freeing a null reply does nothing.
    ~ReplyHolder() { std::free(reply); }
};

std::string ApiUrl(std::string_view path) {
    return ServerUrl(kApiServer, ServerScheme::kHttp, path);
}

// The reply is usable when it is JSON with code 200.
bool HasCode200(const JsonReply& reply) {
    std::optional<int> code = reply.Int({"code"});
    return reply.valid() && code && *code == 200;
}

void SendStatistic(const std::string& value, const RunningGame& game) {
    if (game.game_row_id == 0) return;
    // The time is fixed here, so a queued address keeps the moment of the report and not that of
    // the retry.
    std::string url = StatisticsUrl(game.game_id, value, PortalTimeNow());
    if (url.empty()) return;
    if (!GetReachesServer(url)) QueueReportUrl(game.game_id, url);
}

void SendStatistic(const std::string& value) {
    SendStatistic(value, ServiceContext::Instance().running_game());
}

}  // namespace

std::string HttpGet(const std::string& url) {
    ReplyHolder holder;
    const uint32_t length = CurlGet(url.c_str(), &holder.reply);
    if (length == 0 || holder.reply == nullptr) return {};
    // The reply is taken by its length; the copy adds the terminator that the conversion from
    // c_str() relies on.
    std::string utf8(holder.reply, length);
    char buffer[kHttpGetLimit] = {};
    if (Utf8ToAnsi(utf8.c_str(), buffer, sizeof buffer) <= 0) return {};
    // Built from a C string, so the text ends at the first zero byte.
    return std::string(buffer);
}

std::string HttpPost(const std::string& url, const std::string& body) {
    ReplyHolder holder;
    uint32_t length = CurlPost(url.c_str(), body.c_str(), &holder.reply);
    // Failure has its own length value here, so a length of 0 with a reply is a success with an
    // empty body. Unlike HttpGet, the text is not converted and has no size bound.
    if (length == kCurlPostFailed || holder.reply == nullptr) return {};
    return std::string(holder.reply, length);
}

bool GetReachesServer(const std::string& url) {
    // CurlGet leaves the pointer alone when no transfer took place and sets it (null for an
    // empty body) when the server answered.
    static char not_reached;
    // The address of the static serves only as a mark no real reply can equal. It must be compared
    // before the free below, as it never came from the heap.
    char* reply = &not_reached;
    CurlGet(url.c_str(), &reply);
    if (reply == &not_reached) return false;
    std::free(reply);
    return true;
}

std::string EncodeQueryValue(std::string_view value) {
    return PercentEncode(value, UrlKeep::kUnreserved);
}

std::string PullUrl(std::string_view cmd, const QueryMembers& query) {
    std::string base = ApiUrl("/api/pull.do");
    if (base.empty()) return {};
    std::string url = base + "?cmd=" + EncodeQueryValue(cmd);
    // Only the value is encoded, so a key must already be fit for a query: {"sid", "a b"} gives
    // "&sid=a%20b".
    for (const auto& [key, value] : query) url += "&" + key + "=" + EncodeQueryValue(value);
    return url;
}

std::string PushBody(std::string_view cmd, const QueryMembers& data) {
    JsonNode* root = JsonNew(kJsonObject);
    JsonPushBack(root, JsonNewString("cmd", std::string(cmd).c_str()));
    JsonNode* members = JsonNew(kJsonObject);
    JsonSetName(members, "data");
    for (const auto& [name, value] : data) {
        JsonPushBack(members, JsonNewString(name.c_str(), value.c_str()));
    }
    JsonPushBack(root, members);
    char* text = JsonWriteFormatted(root);
    std::string body = "json=";
    // Without formatted text the body stays "json=".
    if (text != nullptr) body += text;
    JsonFree(text);
    JsonDelete(root);
    return body;
}

std::string PushCommand(std::string_view cmd, const QueryMembers& data) {
    std::string url = ApiUrl("/api/push.do");
    if (url.empty()) return {};
    return HttpPost(url, PushBody(cmd, data));
}

void PostPlatformLog(const std::string& name, const std::string& type, const std::string& param1,
                     const std::string& param2) {
    ServiceContext& context = ServiceContext::Instance();
    // The disk id goes out only as the hex text of its MD5 digest.
    PushCommand("platform_log", {{"sid", context.sid()},
                                 {"name", name},
                                 {"type", type},
                                 {"reason", "100"},
                                 {"param1", param1},
                                 {"param2", param2},
                                 {"param3", Md5Digest(context.disk_id_text()).HexDigest()}});
}

void ReportInstall() {
    PostPlatformLog("client_log", "ins", ServiceContext::Instance().install_source(), "");
}

void ReportStoredVersion(const std::string& version) {
    PostPlatformLog("client_log", "stp", version, "");
}

void ReportDownloadStart(const std::string& game_key) {
    PostPlatformLog("download_log", "dnd", game_key, std::to_string(PortalTimeNow()));
}

void ReportDownloadDone(const std::string& game_key) {
    PostPlatformLog("download_log", "don", game_key, std::to_string(PortalTimeNow()));
}

std::string StoreVersionUrl() {
    return ServerUrl(kStoreServer, ServerScheme::kHttp, "/api/version");
}

bool CheckStoreVersion(const std::string& url, std::string& version) {
    JsonReply reply(HttpGet(url));
    if (!HasCode200(reply)) return false;
    std::optional<std::string> received = reply.Text({"data", "version"});
    if (!received) return false;
    // Set before the comparison, so the caller gets the store's version even when the result is
    // false.
    version = *received;
    return CompareVersions(*received, kServiceVersionText);
}

namespace {

// The leading decimal digits of a part; none gives 0, too many the largest value.
std::uint64_t VersionPart(std::string_view part) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') break;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests value * 10 + digit > kMax without computing it, since the product itself could
        // wrap. With value 1844674407370955161, digit 5 gives exactly kMax and passes, while digit
        // 6 returns kMax here.
        if (value > (kMax - digit) / 10) return kMax;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

bool CompareVersions(std::string_view a, std::string_view b) {
    // Empty parts are dropped, so "1..2" compares like "1.2".
    std::vector<std::string> left = SplitString(a, ".", false);
    std::vector<std::string> right = SplitString(b, ".", false);
    std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        std::uint64_t x = VersionPart(left[i]);
        std::uint64_t y = VersionPart(right[i]);
        if (x != y) return x > y;
    }
    // With all common parts equal the one with more parts is newer, so "1.2.0" beats "1.2"; equal
    // versions give false.
    return left.size() > right.size();
}

std::string GameDetailUrl(const std::string& uuid, const std::string& sid) {
    return PullUrl("get_game_detail", {{"uuid", uuid}, {"sid", sid}});
}

// Adds to out without clearing it: entries of the same name are overwritten, others stay. On
// false, out is untouched.
bool ParseGameDetail(const std::string& url, std::map<std::string, std::string>& out) {
    JsonReply reply(HttpGet(url));
    if (!HasCode200(reply)) return false;
    JsonNode* data = reply.Find({"data"});
    if (data == nullptr || JsonNodeType(data) != kJsonObject) return false;
    for (JsonIterator it = JsonBegin(data); it != nullptr && it != JsonEnd(data); ++it) {
        char* name = JsonName(*it);
        // The name is copied into the key before it is freed; a member without a name goes under
        // the empty key.
        out[name != nullptr ? name : ""] = JsonReply::TextOf(*it);
        JsonFree(name);
    }
    return true;
}

bool HttpGetExpectCode200(const std::string& url) {
    JsonReply reply(HttpGet(url));
    return HasCode200(reply);
}

std::string StatisticsUrl(const std::string& game_id, const std::string& value, std::int32_t time) {
    std::string base = ServerBaseAddress(kApiServer, ServerScheme::kHttp);
    if (base.empty()) return {};
    std::string url =
        base + "/?" + EncodeQueryValue(game_id) + "&" + value + "&" + std::to_string(time);
    if (url.size() > kStatisticsUrlMax) {
        url.resize(kStatisticsUrlMax);
        // Never end in half an escape.
        std::size_t percent = url.rfind('%');
        // An escape takes three characters. At a length of 1023, a '%' at 1021 has lost its last
        // digit and is cut off (1021 + 3 > 1023), while one at 1020 is whole and stays.
        if (percent != std::string::npos && percent + 3 > url.size()) url.resize(percent);
    }
    return url;
}

void ReportGameStat(const std::string& text) { SendStatistic(EncodeQueryValue(text)); }

void ReportOnlineTime(std::uint32_t seconds) {
    // The count is sent as a signed number, so 2147483648 seconds or more would appear negative.
    SendStatistic(std::to_string(static_cast<std::int32_t>(seconds)));
}

void ReportOnlineTime(std::uint32_t seconds, const RunningGame& game) {
    SendStatistic(std::to_string(static_cast<std::int32_t>(seconds)), game);
}

void ReportGameStatText(const std::string& text) {
    std::string utf8 = AnsiToUtf8(text.c_str());
    // Bounds the bytes before encoding. Each can become three characters, up to 1500 in all, so
    // the limit in StatisticsUrl can still apply.
    if (utf8.size() > 500) utf8.resize(500);
    SendStatistic(EncodeQueryValue(utf8));
}

// Retries use the same test as the first sending: whatever the server answers counts as delivered.
void RetryQueuedStatistics() { RetryQueuedReports(GetReachesServer); }

std::vector<std::string> SplitString(std::string_view text, std::string_view separator,
                                     bool keep_empty) {
    std::vector<std::string> parts;
    // An empty separator would match at start every time and the loop below would never advance,
    // so the text is returned as one part.
    if (separator.empty()) {
        if (!text.empty() || keep_empty) parts.emplace_back(text);
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        std::string_view part = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // "a..b" split at "." gives "a", "", "b" with keep_empty and "a", "b" without. After a
        // trailing separator start equals the text's size, which substr allows, and the last part
        // is empty.
        if (!part.empty() || keep_empty) parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + separator.size();
    }
    return parts;
}

std::int32_t PortalTimeNow() {
    // Keeps the low 32 bits of the clock, so times past the signed range, from 2038 on, come out
    // negative.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::time(nullptr)));
}
