// The client's requests to the store and the portal API, and the small text and file helpers
// the client's pages and commands share. Every request blocks the calling thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "json/json.h"

// One hardware description: the local device, or a game's requirement.
struct PCSpec {
    std::string cpu;
    std::string gc;
    std::uint64_t mem = 0;
    std::string directx;
    std::string os;
    std::uint64_t hd = 0;
    // The local system only: its distribution with its version ("debian 12"), which the
    // score table's names are matched with.
    std::vector<std::string> osNames;
};

using ScoreMap = std::map<std::string, std::int32_t>;
using CategoryList = std::vector<std::map<std::string, std::string>>;
using UserInfoMap = std::map<std::string, std::string>;

// Addresses of the user web host and the store host (empty without an installation).
std::string UserWebUrl(const char* path);
std::string StoreWebUrl(const char* path);

void FetchGameRequirements(const std::string& gameId, PCSpec* standard, PCSpec* recommended);
void FetchPCConfig(ScoreMap* cpuScores, ScoreMap* videoScores, ScoreMap* osScores);
CategoryList FetchCategories();
UserInfoMap FetchMyInfo(const std::string& sessionId);
bool PushDeviceInfo(const std::string& sessionId, const PCSpec& device);
std::string PostForText(const std::string& url, const std::string& body);

void ReadStringMember(JsonNode* object, const char* name, std::string* out);
void ReadGigabytesMember(JsonNode* object, const char* name, std::uint64_t* out);
void FillScoreMap(ScoreMap* map, JsonNode* object);

std::string FormatByteSize(std::uint64_t bytes);
std::string Base64Encode(const void* data, std::size_t length);
std::string FormatLocalTime(std::int64_t time);

// Names a page hands in must be one plain path component: an empty or crafted name would
// otherwise point at its folder itself (which the service may later delete) or outside it.
bool IsPlainPathComponent(const std::string& name);

std::string ExeBaseName(const std::string& path);
// Builds a self-added game's record from the add-game form and sends it to the service.
void BuildLocalGameRecord(const std::map<std::string, std::string>& fields);
