// The service's client of the portal API server and the store server: the push and pull
// envelope, the platform reports, the store's version check, the game detail and the
// statistics requests with their queue of unsent ones.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct RunningGame;

// The program's own version, which the store's version is compared with.
inline constexpr const char kServiceVersionText[] = "0.4.3.204";
// The longest statistics URL.
inline constexpr std::size_t kStatisticsUrlMax = 1023;
// Replies of HttpGet hold at most this many bytes with their terminator.
inline constexpr std::size_t kHttpGetLimit = 4096;

// GET; the reply converted to the ANSI code page, or empty for no reply or a reply that
// needs more than kHttpGetLimit bytes.
std::string HttpGet(const std::string& url);
// POST; the reply as received, or empty.
std::string HttpPost(const std::string& url, const std::string& body);

// Percent-encodes every byte but letters, digits and "-._~", for a value in a query.
std::string EncodeQueryValue(std::string_view value);

using QueryMembers = std::vector<std::pair<std::string, std::string>>;

// "/api/pull.do?cmd=<cmd>&key=value..." on the portal API server, values percent-encoded;
// empty when the server setting is unusable.
std::string PullUrl(std::string_view cmd, const QueryMembers& query);
// The push body: "json=" and the formatted JSON of {"cmd", "data": {members in order}}.
std::string PushBody(std::string_view cmd, const QueryMembers& data);
// Sends a push command; the reply's text, empty when there was none.
std::string PushCommand(std::string_view cmd, const QueryMembers& data);

// One "platform_log" report; the reply is not read.
void PostPlatformLog(const std::string& name, const std::string& type, const std::string& param1,
                     const std::string& param2);
void ReportInstall();
void ReportStoredVersion(const std::string& version);
void ReportDownloadStart(const std::string& game_key);
void ReportDownloadDone(const std::string& game_key);

// The store's "/api/version" address.
std::string StoreVersionUrl();
// True when the store names a version newer than the program's; the version received is
// written out whenever one came.
bool CheckStoreVersion(const std::string& url, std::string& version);
// True when dotted version a is newer than b. Parts are read as their leading digits,
// saturating instead of overflowing.
bool CompareVersions(std::string_view a, std::string_view b);

// The pull address of a game's detail.
std::string GameDetailUrl(const std::string& uuid, const std::string& sid);
// Every member of the reply's data as text; false unless the reply has code 200 and data.
bool ParseGameDetail(const std::string& url, std::map<std::string, std::string>& out);
bool HttpGetExpectCode200(const std::string& url);

// The statistics address: the portal API server's root with the running game's key, the
// value and the time, joined by "&"; the key and the value must already be query-safe.
// Empty when the server setting is unusable.
std::string StatisticsUrl(const std::string& game_id, const std::string& value, std::int32_t time);
// Statistics of the running game; nothing happens while no game is current. A request
// that reaches no server is queued for RetryQueuedStatistics.
void ReportGameStat(const std::string& text);
void ReportOnlineTime(std::uint32_t seconds);
// The online time of a game already taken from the context as the service ended it.
void ReportOnlineTime(std::uint32_t seconds, const RunningGame& game);
void ReportGameStatText(const std::string& text);
// Sends up to 10 queued statistics requests; those that reached the server are deleted.
void RetryQueuedStatistics();
// GET of url; true when the server answered (whatever it answered, an empty body too).
bool GetReachesServer(const std::string& url);

// The parts of text between separators; empty parts only when asked for.
std::vector<std::string> SplitString(std::string_view text, std::string_view separator,
                                     bool keep_empty);

// Seconds since 1970 as the signed 32-bit number the portal is sent.
std::int32_t PortalTimeNow();
