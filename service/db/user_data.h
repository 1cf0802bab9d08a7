// The service's operations on its database file `userdata`. Write operations
// answer 1 when SQLite reports success and 6 otherwise; reads answer 1 when they
// found a row and 6 otherwise, leaving their outputs untouched. Every operation
// answers 6 once the database is closed.
//
// The account of the session and the running game's fields are the caller's
// (the service context): they are passed in, so each operation here is the
// stored half of the one the service calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "service/db/service_settings.h"

inline constexpr int kDbOk = 1;
inline constexpr int kDbOpenFailed = 4;
inline constexpr int kDbFailed = 6;
inline constexpr int kDbKeyNotProtected = 8;

inline constexpr const char kUserDatabaseName[] = "userdata";
inline constexpr const char kDefaultVersionInfo[] = "0.4.3.204";
inline constexpr const char kDefaultApiVersion[] = "1.0";

// Opens `userdata` in the user files folder of the installation: 1 opened, 4 failed.
int OpenUserDatabase();
// The same in the given folder.
int OpenUserDatabase(const std::string& userFilesDir);
// Closes the connection; always 1.
int CloseUserDatabase();

// version_info and api_version of the first row of any account; with no row the
// defaults "0.4.3.204" and "1.0" and the answer 6.
int LoadServiceVersion(ServiceSettings& settings);
// The account's row into settings (device_uuid is left alone). A NULL download_path
// reads as the file cache folder followed by "/" (empty when there is no installation). The device
// key comes from sk; missing, empty or undecryptable sk answers 6 with the other fields copied.
int LoadUserSettings(const std::string& user, ServiceSettings& settings);
// auto_run, auto_login, pcconfig_upload (as 1 or 0) and download_path of the account's row.
int SaveUserSettings(const std::string& user, const ServiceSettings& settings);
// Replaces the account's row, the device key stored encrypted under the protecting
// key pair; 8 (nothing changed) when the key could not be encrypted.
int SaveServiceVersion(const std::string& user, const ServiceSettings& settings);

// One cached row; the password is stored protected for this installation only.
int SaveCredentials(const std::string& name, const std::string& password);
// The cached name and the password unprotected; 6 also when it cannot be unprotected.
int LoadCachedCredentials(std::string& name, std::string& password);
int DeleteCachedCredentials();

// The account's library row with this key into the record. The caller takes the
// running game's row id and name from record.game_dlc_id and record.gd_name.
bool LoadGame(const std::string& user, const std::string& key, GameRecord& record);
// All of the account's library rows: count records followed by one zero record.
int LoadGames(const std::string& user, std::vector<GameRecord>& records, std::uint32_t& count);
// Replaces the account's library rows with the record's key by one row.
int SaveGame(const std::string& user, const GameRecord& record);
void UpdateLastPlayTime(std::uint32_t gameRowId, std::uint32_t time);
// A play-time row for the running game; 6 at once when gameRowId is 0.
int SavePlayTime(std::uint32_t gameRowId, const std::string& gameId, std::uint32_t onlineSeconds);

int AddDownloadRow(const std::string& user, const GameRecord& record);
// remove: deletes the account's rows with the record's key; otherwise marks them deleted.
int DeleteDownloadRow(const std::string& user, const GameRecord& record, bool remove);
int MarkDownloadCompleted(const std::string& user, const std::string& url);
int MarkDownloadInstalled(const std::string& user, const std::string& key);
// A NULL download_path reads as the file cache subfolder named by the key (made when
// missing); a key that is not one plain path component leaves the path empty.
int LoadDownloads(const std::string& user, std::vector<GameRecord>& records, std::uint32_t& count);
int LoadDownload(const std::string& user, const std::string& key, GameRecord& record);

void QueueReportUrl(const std::string& gameKey, const std::string& url);
// Sends a queued statistics URL; true when a reply came.
using ReportSender = std::function<bool(const std::string& url)>;
// Sends up to 10 queued URLs and deletes each that went through.
void RetryQueuedReports(const ReportSender& send);
