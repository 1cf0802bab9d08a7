/*
 * Talks HTTP and JSON to the store and API servers and turns their replies into the client's maps
 * and PCSpec records. A fetch builds its address with ServerUrl, downloads the reply, parses it
 * into a Tree and copies out the members it wants; a failure on the way yields an empty result or
 * leaves the caller's values as they were. Texts and trees from the JSON library are released
 * through TakeText and Tree. The rest are text helpers for sizes, Base64, times and paths, and a
 * builder that sends a local game's record to the service.
 */
#include "client/web_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/records.h"
#include "core/server_address.h"
#include "core/text.h"

std::string UserWebUrl(const char* path) {
    return ServerUrl("user_web_host", ServerScheme::kHttp, path);
}
std::string StoreWebUrl(const char* path) {
    return ServerUrl("store_server", ServerScheme::kHttp, path);
}

namespace {

// A Tree holds the root only. Nodes found with Member or an iterator belong to that root and must
// not be used after it goes out of scope.
struct TreeDeleter {
    void operator()(JsonNode* node) const { JsonDelete(node); }
};
using Tree = std::unique_ptr<JsonNode, TreeDeleter>;

// Takes over a text allocated by the JSON library: copies it, then frees it. Null becomes an empty
// string, so callers need no test of their own.
std::string TakeText(char* text) {
    std::string result = text ? text : "";
    JsonFree(text);
    return result;
}

// Accepts a null object and returns null for it, which lets callers look up members of a failed
// parse without testing the root first. The returned node is borrowed from the tree.
JsonNode* Member(JsonNode* object, const char* name) {
    if (object == nullptr) return nullptr;
    JsonIterator it = JsonFind(object, name);
    if (it == nullptr || it == JsonEnd(object)) return nullptr;
    return *it;
}

// GET into a text; empty when nothing came back.
std::string Get(const std::string& url) {
    char* reply = nullptr;
    const std::uint32_t length = CurlGet(url.c_str(), &reply);
    std::string text;
    // The reported length is used rather than a terminator, so zero bytes inside the reply are
    // kept. The buffer is the caller's to free, also when the length is 0.
    if (length > 0 && reply != nullptr) text.assign(reply, length);
    std::free(reply);
    return text;
}

std::string StoreUrl(const char* path) {
    return ServerUrl("store_server", ServerScheme::kHttp, path);
}
std::string ApiUrl(const char* path) { return ServerUrl("api_server", ServerScheme::kHttp, path); }

// The reply as the ANSI code page's text in a 4096-byte buffer; empty when it does not fit.
std::string SmallReplyAsAnsi(const std::string& reply) {
    // The limit applies to the UTF-8 bytes before conversion: 4095 are accepted, 4096 are not.
    if (reply.empty() || reply.size() >= 4096) return {};
    char buffer[4096] = {};
    if (Utf8ToAnsi(reply.c_str(), buffer, sizeof(buffer)) <= 0) return {};
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

}  // namespace

// A missing member leaves *out alone, so a default set by the caller survives; a member that is
// present replaces it, even with an empty text.
void ReadStringMember(JsonNode* object, const char* name, std::string* out) {
    if (JsonNode* member = Member(object, name)) *out = TakeText(JsonAsString(member));
}

// Reads the member as text and scales it by 2^30: "8" gives 8589934592 and "0.5" gives 536870912.
// A missing member leaves *out unchanged.
void ReadGigabytesMember(JsonNode* object, const char* name, std::uint64_t* out) {
    JsonNode* member = Member(object, name);
    if (member == nullptr) return;
    const double gigabytes = JsonTextToDouble(TakeText(JsonAsString(member)).c_str());
    const double bytes = gigabytes * 1024.0 * 1024.0 * 1024.0;
    // A plain conversion is undefined outside the range: negative and NaN read as 0, sizes
    // beyond it as the largest one.
    if (!(bytes >= 0.0)) {
        *out = 0;
    } else if (bytes >= 18446744073709551616.0) {
        *out = UINT64_MAX;
    } else {
        *out = static_cast<std::uint64_t>(bytes);
    }
}

// Adds to the map: names already there are overwritten, others stay, and of duplicate names the
// last one wins. "99999999999" is stored as 2147483647, and a text without leading digits as 0.
void FillScoreMap(ScoreMap* map, JsonNode* object) {
    if (map == nullptr || object == nullptr) return;
    for (JsonIterator it = JsonBegin(object); it != nullptr && it != JsonEnd(object); ++it) {
        const std::string name = TakeText(JsonName(*it));
        const std::string text = TakeText(JsonAsString(*it));
        // Long digit runs saturate instead of wrapping into another score.
        const long long score = std::strtoll(text.c_str(), nullptr, 10);
        (*map)[name] =
            static_cast<std::int32_t>(std::clamp<long long>(score, INT32_MIN, INT32_MAX));
    }
}

void FetchGameRequirements(const std::string& gameId, PCSpec* standard, PCSpec* recommended) {
    if (standard == nullptr || recommended == nullptr) return;
    // The id goes into the path: a page-given id is percent-encoded so it stays one segment.
    const std::string base = StoreUrl("/api/gameDetail/id/");
    // Without this test the request would go to the bare encoded id, with no server in front of
    // it.
    if (base.empty()) return;
    const std::string reply = Get(base + PercentEncode(gameId));
    if (reply.empty()) return;
    Tree root(JsonParse(reply.c_str()));
    if (!root) return;
    JsonNode* flag = Member(root.get(), "flag");
    JsonNode* data = Member(root.get(), "data");
    // The server reports success as flag 0; with another value, or without data, both specs keep
    // what they held.
    if (flag == nullptr || JsonAsInt(flag) != 0 || data == nullptr) return;
    struct Target {
        const char* prefix;
        PCSpec* spec;
    };
    // The prefix picks the target, so "pc_tj_cpu" fills recommended->cpu and "pc_bz_cpu" fills
    // standard->cpu. Members the reply lacks keep their old values, and mem and hd are turned from
    // gigabytes into bytes.
    for (const Target& target : {Target{"pc_tj_", recommended}, Target{"pc_bz_", standard}}) {
        const std::string p = target.prefix;
        ReadStringMember(data, (p + "cpu").c_str(), &target.spec->cpu);
        ReadStringMember(data, (p + "gc").c_str(), &target.spec->gc);
        ReadGigabytesMember(data, (p + "mem").c_str(), &target.spec->mem);
        ReadStringMember(data, (p + "directx").c_str(), &target.spec->directx);
        ReadStringMember(data, (p + "os").c_str(), &target.spec->os);
        ReadGigabytesMember(data, (p + "hd").c_str(), &target.spec->hd);
    }
}

void FetchPCConfig(ScoreMap* cpuScores, ScoreMap* videoScores, ScoreMap* osScores) {
    if (cpuScores == nullptr || videoScores == nullptr || osScores == nullptr) return;
    const std::string url = StoreUrl("/api/pcconfig");
    if (url.empty()) return;
    const std::string reply = Get(url);
    if (reply.empty()) return;
    Tree root(JsonParse(reply.c_str()));
    if (!root) return;
    JsonNode* flag = Member(root.get(), "flag");
    JsonNode* data = Member(root.get(), "data");
    if (flag == nullptr || JsonAsInt(flag) != 0 || data == nullptr) return;
    const std::pair<const char*, ScoreMap*> parts[] = {
        {"cpu", cpuScores}, {"gc", videoScores}, {"os", osScores}};
    for (const auto& [name, map] : parts) {
        JsonNode* member = Member(data, name);
        // Only an object has named scores to walk. A part that is missing or of another type
        // leaves its own map untouched while the other parts are still filled.
        if (member != nullptr && JsonNodeType(member) == kJsonObject) FillScoreMap(map, member);
    }
}

CategoryList FetchCategories() {
    CategoryList list;
    const std::string url = StoreUrl("/api/category");
    if (url.empty()) return list;
    // The whole reply is converted before it is parsed, so the ids and names in the list are in
    // the ANSI code page. A reply of 4096 bytes or more ends as an empty list.
    const std::string text = SmallReplyAsAnsi(Get(url));
    if (text.empty()) return list;
    Tree root(JsonParse(text.c_str()));
    JsonNode* data = Member(root.get(), "data");
    if (data == nullptr) return list;
    for (JsonIterator it = JsonBegin(data); it != nullptr && it != JsonEnd(data); ++it) {
        // Both keys are created up front, so an entry that lacks one in the reply still has it in
        // the list, with an empty text.
        std::map<std::string, std::string> item{{"id", ""}, {"name", ""}};
        ReadStringMember(*it, "id", &item["id"]);
        ReadStringMember(*it, "name", &item["name"]);
        list.push_back(std::move(item));
    }
    return list;
}

// Returns the members of "data" as name and text pairs. Failures give an empty map, which a caller
// can't tell from a reply whose data is empty.
UserInfoMap FetchMyInfo(const std::string& sessionId) {
    UserInfoMap map;
    const std::string base = ApiUrl("/api/pull.do");
    if (base.empty()) return map;
    const std::string text =
        SmallReplyAsAnsi(Get(base + "?cmd=get_my_info&sid=" + PercentEncode(sessionId)));
    if (text.empty()) return map;
    Tree root(JsonParse(text.c_str()));
    JsonNode* code = Member(root.get(), "code");
    // The code is compared as text, so a number 200 and a string "200" should both be read through
    // JsonAsString; success here is 200, unlike the store's flag 0.
    if (code == nullptr || TakeText(JsonAsString(code)) != "200") return map;
    JsonNode* data = Member(root.get(), "data");
    if (data == nullptr) return map;
    for (JsonIterator it = JsonBegin(data); it != nullptr && it != JsonEnd(data); ++it) {
        map[TakeText(JsonName(*it))] = TakeText(JsonAsString(*it));
    }
    return map;
}

std::string PostForText(const std::string& url, const std::string& body) {
    char* reply = nullptr;
    const std::uint32_t length = CurlPost(url.c_str(), body.c_str(), &reply);
    std::string text;
    // kCurlPostFailed is returned in place of a length, so it has to be ruled out before the value
    // is used as a byte count. A failed post and an empty reply both give an empty text.
    if (length != kCurlPostFailed && length > 0 && reply != nullptr) text.assign(reply, length);
    std::free(reply);
    return text;
}

bool PushDeviceInfo(const std::string& sessionId, const PCSpec& device) {
    const std::string url = ApiUrl("/api/push.do");
    if (url.empty()) return false;
    Tree object(JsonNew(kJsonObject));
    if (!object) return false;
    JsonPushBack(object.get(), JsonNewString("cmd", "device_info"));
    // Held by a plain pointer because it is pushed into object below; only the root sits in a
    // Tree, and the pushed nodes are not deleted separately.
    JsonNode* data = JsonNew(kJsonObject);
    JsonSetName(data, "data");
    const std::pair<const char*, std::string> members[] = {
        {"sid", sessionId.c_str()},
        {"sn", FormatByteSize(device.hd)},
        {"os", device.os.c_str()},
        {"graphic", device.gc.c_str()},
        {"cpu", device.cpu.c_str()},
        {"directx", device.directx.c_str()},
        {"memory", FormatByteSize(device.mem)},
    };
    for (const auto& [name, value] : members) {
        JsonPushBack(data, JsonNewString(name, value.c_str()));
    }
    JsonPushBack(object.get(), data);
    const std::string body = "json=" + TakeText(JsonWriteFormatted(object.get()));
    const std::string reply = PostForText(url, body);
    if (reply.empty()) return false;
    // A reply that is not JSON leaves the root null; Member passes that on and the push counts as
    // failed.
    Tree root(JsonParse(reply.c_str()));
    JsonNode* code = Member(root.get(), "code");
    return code != nullptr && JsonAsInt(code) == 200;
}

// Shifts round down: 1073741823 bytes give "1023MB", 1610612736 give "1GB", and anything under one
// megabyte gives "0MB".
std::string FormatByteSize(std::uint64_t bytes) {
    if (bytes < (1ull << 30)) return std::to_string(bytes >> 20) + "MB";
    return std::to_string(bytes >> 30) + "GB";
}

// Turns three bytes into four characters and breaks the line with CR LF after 76 of them, that is
// after 57 bytes. "Man" becomes "TWFu" and "M" alone becomes "TQ==". Input of exactly 57 bytes
// ends with a line break; 58 bytes put the padded group on a second line.
std::string Base64Encode(const void* data, std::size_t length) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Four characters for each full group, two for each line break and four for a padded end: 57
    // bytes reserve 82 and use 78.
    out.reserve(length / 3 * 4 + length / 57 * 2 + 4);
    std::size_t i = 0;
    int line = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
        line += 4;
        if (line == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    const std::size_t rest = length - i;
    // One or two bytes are left over here; the missing ones count as zero bits and are marked with
    // "=". With no rest, nothing is added.
    if (rest == 1) {
        const unsigned v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string FormatLocalTime(std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    // localtime_r writes into the local struct, so concurrent calls share no buffer. A time it
    // can't convert gives an empty text.
    if (localtime_r(&t, &local) == nullptr) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buffer;
}

bool IsPlainPathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // The bytes are taken as unsigned: as signed values, the bytes of a UTF-8 name from 0x80 up
    // would be negative and fail the test for control characters.
    for (const unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Returns what lies between the last backslash and the last ".exe": in C:\Games\foo.exe these are
// at 8 and 12, giving the three characters "foo". The match is case-sensitive, so foo.EXE gives an
// empty text, as does a path whose ".exe" belongs to a folder.
std::string ExeBaseName(const std::string& path) {
    const std::size_t slash = path.rfind('\\');
    const std::size_t exe = path.rfind(".exe");
    if (slash == std::string::npos || exe == std::string::npos || exe < slash) return {};
    return path.substr(slash + 1, exe - slash - 1);
}

// Fills a record from the named fields and sends it to the service to be saved. Missing fields
// become empty texts.
void BuildLocalGameRecord(const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* key) -> std::string {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    };
    auto copy = [](char* dest, std::size_t size, const std::string& text) {
        // strncpy writes no terminator when the text fills the space, so the last byte is set
        // separately; longer texts are cut.
        std::strncpy(dest, text.c_str(), size - 1);
        dest[size - 1] = '\0';
    };
    GameRecord record;
    std::memset(&record, 0, sizeof(record));
    copy(record.gd_name, sizeof(record.gd_name), field("name"));
    copy(record.gd_exe, sizeof(record.gd_exe), field("exe"));
    copy(record.gd_exe_param, sizeof(record.gd_exe_param), field("param"));
    copy(record.gd_alias, sizeof(record.gd_alias), field("alias"));
    // A missing type, or one other than "game", gives 2.
    record.gd_type = field("type") == "game" ? 1 : 2;
    record.is_local = 1;
    // The id is the prefix followed by the current time in seconds, such as local-game-1700000000.
    copy(record.gd_uuid, sizeof(record.gd_uuid),
         "local-game-" + std::to_string(static_cast<long long>(std::time(nullptr))));
    copy(record.gd_logo, sizeof(record.gd_logo), field("name") + ".png");
    SendCommand(CodeSaveGame, &record, sizeof(record), kServiceQueueName);
}
