// Inside the database layer: the lease on the shared connection and statement runners.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "service/db/database.h"

namespace db_internal {

// Keeps the connection open for one operation. Closing waits until every lease
// is gone, so no thread ever uses a closed connection; a lease taken after the
// close is empty.
class Lease {
public:
    Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return db_ != nullptr; }
    sqlite3* db() const { return db_; }
    const std::string& folder() const { return *folder_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    sqlite3* db_ = nullptr;
    const std::string* folder_ = nullptr;
};

// Prepares, binds, steps to the end and finalizes; the first failing SQLite code.
// A text with more than one statement fails (SQLITE_ERROR) and runs none. Exec and
// Query hold the connection's mutex throughout, so a list read never sees half of
// another thread's replace.
int Exec(sqlite3* db, std::string_view statement, std::span<const DbParam> parameters);
// Collects up to maxRows rows (all when negative).
int Query(sqlite3* db, std::string_view statement, std::span<const DbParam> parameters,
          DbTable& out, int maxRows = -1);

// A transaction on the shared connection. It holds the connection's own mutex from
// Begin to its end, so statements of other threads cannot land inside it; a
// transaction not committed is rolled back.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int Begin();
    int Commit();

private:
    sqlite3* db_;
    bool entered_ = false;
    bool open_ = false;
};

// Deletes rows and inserts their replacement in one transaction, so a failure
// anywhere keeps the old rows.
int Replace(sqlite3* db, std::string_view deleteStatement,
            std::span<const DbParam> deleteParameters, std::string_view insertStatement,
            std::span<const DbParam> insertParameters);

// An operation's answer for a SQLite result: 1 success, 6 failure.
inline int ResultOf(int rc) { return rc == SQLITE_OK ? 1 : 6; }
// Flags are stored as 1 or 0.
inline std::int64_t Flag(std::uint32_t value) { return value != 0 ? 1 : 0; }

// Whether only the user can change the file or folder: owned by the user, no write bit
// for others, and a group write bit only for the user's private group.
bool WritableOnlyByUser(const struct stat& st);

// Seconds since 1970 as the low 32 bits of the clock, read as a signed number.
std::int32_t NowSeconds();
// A cell's decimal text as a signed 32-bit number (leading digits, clamped); NULL is 0.
std::int32_t CellInt32(const std::optional<std::string>& cell);
// The same as a signed 64-bit number, for row ids.
std::int64_t CellInt64(const std::optional<std::string>& cell);
// A cell's text; NULL is the empty text.
std::string_view CellText(const std::optional<std::string>& cell);

}  // namespace db_internal
