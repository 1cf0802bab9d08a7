// The user's game library, downloads, play time and queued statistics requests.
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/folders.h"
#include "service/db/db_internal.h"
#include "service/db/user_data.h"

using db_internal::CellInt32;
using db_internal::CellText;
using db_internal::Lease;
using db_internal::ResultOf;

namespace {

// The column order is a contract with FillFromLibrary, which reads cells by index. The text must
// end in its WHERE clause, because LoadOne appends a further AND condition to it.
constexpr const char kLibraryColumns[] =
    "SELECT game_dlc_id, gd_uuid, parent_uuid, gd_type, is_local, gd_logo, gd_name, gd_alias, "
    "gd_exe, gd_exe_param, last_play_time FROM game_dlc_list WHERE user_name = ?";

// Read by index in FillFromDownload and extended by LoadOne, so the same two rules hold: keep the
// column order and end with the WHERE clause.
constexpr const char kDownloadColumns[] =
    "SELECT gd_uuid, http_url, is_completed, file_name, add_time, download_path, is_delete, "
    "is_installed FROM download_list WHERE user_name = ?";

// Upper bound on the reports that one retry run reads and tries to send.
constexpr int kRetryBatch = 10;
constexpr std::size_t kMaxReportUrl = 1023;

// Undoes Signed32: a field of 4294967295 is stored as -1, read back as -1 and becomes 4294967295
// again. Values above 2147483647 survive only because they were stored as negative numbers; stored
// as positive ones, CellInt32 would clamp them.
std::uint32_t Number(const std::optional<std::string>& cell) {
    return static_cast<std::uint32_t>(CellInt32(cell));
}

std::int64_t Signed32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// Sets just the fields that kLibraryColumns selects. The others keep what the record held before,
// which is zero in a list but the caller's own content in LoadGame.
void FillFromLibrary(const DbTable& rows, int r, GameRecord& record) {
    record.game_dlc_id = Number(rows.Cell(r, 0));
    SetRecordText(record.gd_uuid, CellText(rows.Cell(r, 1)));
    SetRecordText(record.parent_uuid, CellText(rows.Cell(r, 2)));
    record.gd_type = Number(rows.Cell(r, 3));
    record.is_local = Number(rows.Cell(r, 4));
    SetRecordText(record.gd_logo, CellText(rows.Cell(r, 5)));
    SetRecordText(record.gd_name, CellText(rows.Cell(r, 6)));
    SetRecordText(record.gd_alias, CellText(rows.Cell(r, 7)));
    SetRecordText(record.gd_exe, CellText(rows.Cell(r, 8)));
    SetRecordText(record.gd_exe_param, CellText(rows.Cell(r, 9)));
    record.last_play_time = Number(rows.Cell(r, 10));
}

void FillFromDownload(const DbTable& rows, int r, GameRecord& record) {
    std::string_view key = CellText(rows.Cell(r, 0));
    SetRecordText(record.gd_uuid, key);
    SetRecordText(record.http_url, CellText(rows.Cell(r, 1)));
    record.is_completed = Number(rows.Cell(r, 2));
    SetRecordText(record.file_name, CellText(rows.Cell(r, 3)));
    record.add_time = Number(rows.Cell(r, 4));
    // The fallback to the cache folder is for a NULL column; an empty text counts as a stored path
    // and is kept.
    if (rows.Cell(r, 5)) {
        SetRecordText(record.download_path, *rows.Cell(r, 5));
    } else {
        // The sub-folder getter does not make the file cache itself; it gives an
        // empty path for a key that is not one plain folder name.
        GetFileCacheDir();
        SetRecordText(record.download_path, GetFileCacheSubDir(key));
    }
    record.is_delete = Number(rows.Cell(r, 6));
    record.is_installed = Number(rows.Cell(r, 7));
}

// Reads the rows into count zero-filled records followed by one zero record.
template <typename Fill>
int LoadList(const Lease& lease, const char* statement, const std::string& user, Fill fill,
             std::vector<GameRecord>& records, std::uint32_t& count) {
    // An account without rows gets the same answer as a failed query, and in both cases records
    // and count keep their old values.
    DbTable rows;
    const DbParam params[] = {DbParam::Text(user)};
    int rc = db_internal::Query(lease.db(), statement, params, rows);
    if (rc != SQLITE_OK || rows.rows == 0) return kDbFailed;
    // The extra element is the closing zero record; count leaves it out. Three rows give four
    // records and a count of 3.
    std::vector<GameRecord> list(static_cast<std::size_t>(rows.rows) + 1);
    std::memset(list.data(), 0, list.size() * sizeof(GameRecord));
    for (int r = 0; r < rows.rows; ++r) fill(rows, r, list[r]);
    records = std::move(list);
    count = static_cast<std::uint32_t>(rows.rows);
    return kDbOk;
}

// Reads the first of the account's rows with this key into the record.
template <typename Fill>
bool LoadOne(const char* statement, const std::string& user, const std::string& key, Fill fill,
             GameRecord& record) {
    // The lease lasts until the record is filled. On false the record is untouched, so a caller
    // can keep defaults in it.
    Lease lease;
    if (!lease) return false;
    DbTable rows;
    const DbParam params[] = {DbParam::Text(user), DbParam::Text(key)};
    // The added condition is the second placeholder, matching the order user, key in params.
    // Reading stops after one row, and with no ORDER BY it is up to SQLite which of several
    // matching rows that is.
    int rc = db_internal::Query(lease.db(), std::string(statement) + " AND gd_uuid = ?", params,
                                rows, 1);
    if (rc != SQLITE_OK || rows.rows == 0) return false;
    fill(rows, 0, record);
    return true;
}

}  // namespace

bool LoadGame(const std::string& user, const std::string& key, GameRecord& record) {
    return LoadOne(kLibraryColumns, user, key, FillFromLibrary, record);
}

int LoadGames(const std::string& user, std::vector<GameRecord>& records, std::uint32_t& count) {
    Lease lease;
    if (!lease) return kDbFailed;
    return LoadList(lease, kLibraryColumns, user, FillFromLibrary, records, count);
}

int SaveGame(const std::string& user, const GameRecord& record) {
    Lease lease;
    if (!lease) return kDbFailed;
    std::string key = RecordText(record.gd_uuid);

    // Both arrays are bound by position, so their order must follow the question marks of their
    // own statement. The user comes first in the delete but last in the insert; a new column needs
    // a matching place in the list, the marks and the array.
    const DbParam where[] = {DbParam::Text(user), DbParam::Text(key)};
    const DbParam row[] = {
        DbParam::Text(key),
        DbParam::Int(Signed32(record.gd_type)),
        DbParam::Int(Signed32(record.is_local)),
        DbParam::Int(db_internal::NowSeconds()),
        DbParam::Text(RecordText(record.gd_logo)),
        DbParam::Text(RecordText(record.gd_name)),
        DbParam::Text(RecordText(record.gd_alias)),
        DbParam::Text(RecordText(record.gd_exe)),
        DbParam::Text(RecordText(record.gd_exe_param)),
        DbParam::Text(user),
    };
    // An existing game is replaced as a whole row, not updated. Columns that the insert does not
    // name, such as parent_uuid and last_play_time, therefore start again from their table
    // defaults.
    return ResultOf(db_internal::Replace(
        lease.db(), "DELETE FROM game_dlc_list WHERE user_name = ? AND gd_uuid = ?", where,
        "INSERT INTO game_dlc_list (gd_uuid, gd_type, is_local, add_time, gd_logo, gd_name, "
        "gd_alias, gd_exe, gd_exe_param, user_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        row));
}

void UpdateLastPlayTime(std::uint32_t gameRowId, std::uint32_t time) {
    Lease lease;
    if (!lease) return;
    // The row is picked by its id alone, without the account. The id is widened as an unsigned
    // number and stays positive, while the time goes through Signed32 so that Number reads it back
    // unchanged.
    const DbParam params[] = {DbParam::Int(Signed32(time)), DbParam::Int(gameRowId)};
    db_internal::Exec(lease.db(),
                      "UPDATE game_dlc_list SET last_play_time = ? WHERE game_dlc_id = ?", params);
}

int SavePlayTime(std::uint32_t gameRowId, const std::string& gameId, std::uint32_t onlineSeconds) {
    // Row id 0 is refused before the database is touched.
    if (gameRowId == 0) return kDbFailed;
    Lease lease;
    if (!lease) return kDbFailed;
    // Read once so that the creation and modification times of the row are equal.
    std::int32_t now = db_internal::NowSeconds();
    // Each call adds a new row instead of raising an earlier one, so a game's play time is spread
    // over several rows. The seconds are stored as text: 90 becomes "90".
    const DbParam params[] = {
        DbParam::Int(gameRowId),    DbParam::Text(gameId),
        DbParam::Text("play-time"), DbParam::Text(std::to_string(onlineSeconds)),
        DbParam::Int(now),          DbParam::Int(now),
    };
    return ResultOf(db_internal::Exec(lease.db(),
                                      "INSERT INTO game_info (game_dlc_id, uuid, info_name, "
                                      "info_value, create_time, last_modify_time) VALUES "
                                      "(?, ?, ?, ?, ?, ?)",
                                      params));
}

int AddDownloadRow(const std::string& user, const GameRecord& record) {
    Lease lease;
    if (!lease) return kDbFailed;
    // A new download starts as not completed and with an empty file name. Nothing here looks for
    // an earlier row with the same key, and is_delete and is_installed are left to the table
    // defaults.
    const DbParam params[] = {
        DbParam::Text(RecordText(record.gd_uuid)),
        DbParam::Text(RecordText(record.http_url)),
        DbParam::Text(RecordText(record.download_path)),
        DbParam::Int(0),
        DbParam::Text(""),
        DbParam::Int(db_internal::NowSeconds()),
        DbParam::Text(user),
    };
    return ResultOf(db_internal::Exec(lease.db(),
                                      "INSERT INTO download_list (gd_uuid, http_url, "
                                      "download_path, is_completed, file_name, add_time, "
                                      "user_name) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                      params));
}

int DeleteDownloadRow(const std::string& user, const GameRecord& record, bool remove) {
    Lease lease;
    if (!lease) return kDbFailed;
    const DbParam params[] = {DbParam::Text(user), DbParam::Text(RecordText(record.gd_uuid))};
    // Without remove the row stays and is merely flagged, so LoadDownloads still returns it with
    // is_delete set to 1. Both statements take the same two parameters in the same order, which
    // lets them share params. SQLite also reports success when no row matches, so the answer does
    // not tell whether the download existed.
    const char* statement =
        remove ? "DELETE FROM download_list WHERE user_name = ? AND gd_uuid = ?"
               : "UPDATE download_list SET is_delete = 1 WHERE user_name = ? AND gd_uuid = ?";
    return ResultOf(db_internal::Exec(lease.db(), statement, params));
}

int MarkDownloadCompleted(const std::string& user, const std::string& url) {
    Lease lease;
    if (!lease) return kDbFailed;
    // Completion is matched by address, not by key, so all of the account's rows with this address
    // are marked together.
    const DbParam params[] = {DbParam::Text(user), DbParam::Text(url)};
    return ResultOf(db_internal::Exec(
        lease.db(),
        "UPDATE download_list SET is_completed = 1 WHERE user_name = ? AND http_url = ?", params));
}

int MarkDownloadInstalled(const std::string& user, const std::string& key) {
    Lease lease;
    if (!lease) return kDbFailed;
    const DbParam params[] = {DbParam::Text(user), DbParam::Text(key)};
    return ResultOf(db_internal::Exec(
        lease.db(), "UPDATE download_list SET is_installed = 1 WHERE user_name = ? AND gd_uuid = ?",
        params));
}

int LoadDownloads(const std::string& user, std::vector<GameRecord>& records, std::uint32_t& count) {
    Lease lease;
    if (!lease) return kDbFailed;
    return LoadList(lease, kDownloadColumns, user, FillFromDownload, records, count);
}

int LoadDownload(const std::string& user, const std::string& key, GameRecord& record) {
    return LoadOne(kDownloadColumns, user, key, FillFromDownload, record) ? kDbOk : kDbFailed;
}

namespace {

// The retry runs every second but the queue is nearly always empty: once it was found empty
// it is looked at again only after a report was queued here, or after a while (a database
// opened meanwhile may hold reports of an earlier run).
constexpr auto kEmptyQueueRecheck = std::chrono::seconds(60);
// Guards the four variables below. No function here takes a lease while holding it, so waiting for
// the database cannot block the other users of this state.
std::mutex g_queue_state_mutex;
std::uint64_t g_reports_queued = 0;  // reports queued by this process so far
bool g_found_empty = false;          // the last look found none, with this many queued:
std::uint64_t g_empty_with_queued = 0;
std::chrono::steady_clock::time_point g_found_empty_at;

bool KnownEmpty() {
    std::lock_guard<std::mutex> guard(g_queue_state_mutex);
    // All three conditions must hold to skip the look. If the queue was found empty with 3 reports
    // counted and another is then queued, the counts are 3 and 4 and the next retry looks again at
    // once. The steady clock keeps changes of the system time from stretching or cutting the wait.
    return g_found_empty && g_empty_with_queued == g_reports_queued &&
           std::chrono::steady_clock::now() - g_found_empty_at < kEmptyQueueRecheck;
}

}  // namespace

void QueueReportUrl(const std::string& gameKey, const std::string& url) {
    Lease lease;
    if (!lease) return;
    const DbParam params[] = {DbParam::Text(gameKey), DbParam::Text(url)};
    db_internal::Exec(lease.db(), "INSERT INTO game_command (game_uuid, game_cmd) VALUES (?, ?)",
                      params);
    std::lock_guard<std::mutex> guard(g_queue_state_mutex);
    // Counted after the insert on purpose. Counted before it, a retry could read the new count,
    // find the table still empty and remember that as up to date, leaving the report unnoticed
    // until the recheck. A failed insert is counted too, which costs one needless look.
    ++g_reports_queued;
}

void RetryQueuedReports(const ReportSender& send) {
    if (!send || KnownEmpty()) return;
    // Taken before the query, so that a report arriving during the look makes the remembered count
    // differ from the current one.
    std::uint64_t queued_before = 0;
    {
        std::lock_guard<std::mutex> guard(g_queue_state_mutex);
        queued_before = g_reports_queued;
    }
    DbTable rows;
    {
        // The lease ends with this block, before anything is sent, so a slow send does not hold up
        // closing the database. A failed query returns without changing the remembered state.
        Lease lease;
        if (!lease) return;
        const DbParam limit[] = {DbParam::Int(kRetryBatch)};
        if (db_internal::Query(lease.db(),
                               "SELECT game_command_id, game_cmd FROM game_command LIMIT ?", limit,
                               rows) != SQLITE_OK) {
            return;
        }
    }
    {
        // A report queued after the look began makes the next retry look again.
        std::lock_guard<std::mutex> guard(g_queue_state_mutex);
        g_found_empty = rows.rows == 0;
        g_empty_with_queued = queued_before;
        g_found_empty_at = std::chrono::steady_clock::now();
    }
    for (int r = 0; r < rows.rows; ++r) {
        // A longer address is cut: of 2000 characters the first 1023 are sent.
        std::string url(CellText(rows.Cell(r, 1)).substr(0, kMaxReportUrl));
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) continue;
        // A report that could not be sent keeps its row for a later run; the loop goes on with the
        // next one.
        if (!send(url)) continue;
        // Taken anew for each row, since the database may have been closed during the send. In
        // that case the row stays although its report went out, so a report can be sent more than
        // once.
        Lease lease;
        if (!lease) return;
        const DbParam params[] = {DbParam::Int(db_internal::CellInt64(rows.Cell(r, 0)))};
        db_internal::Exec(lease.db(), "DELETE FROM game_command WHERE game_command_id = ?", params);
    }
}
