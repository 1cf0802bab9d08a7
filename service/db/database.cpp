/*
 * Keeps the service's single SQLite connection and runs its callers' statements on it. Opening
 * checks the folder and file, opens them in serialized mode and brings the tables up to the column
 * lists below. The public operations take a Lease, a shared hold on the state that open and close
 * lock exclusively, so the connection cannot go away under a running statement. Text and values
 * pass through Prepare and Bind to Exec or Query. The functions ending in On take no lease,
 * because opening calls them with the state already locked.
 */
#include "service/db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/single_instance.h"
#include "service/db/db_internal.h"

namespace {

// How long an operation waits for a lock another process holds on the file.
constexpr int kBusyTimeoutMs = 5000;

// Holds the connection's own mutex, so the rows of one statement come from one
// state of the database even while other threads use the connection.
class ConnectionMutex {
public:
    // SQLite's connection mutex is recursive, so this nests inside a Transaction that holds it on
    // the same thread. It is null outside serialized mode.
    explicit ConnectionMutex(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
        if (mutex_) sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionMutex() {
        if (mutex_) sqlite3_mutex_leave(mutex_);
    }
    ConnectionMutex(const ConnectionMutex&) = delete;
    ConnectionMutex& operator=(const ConnectionMutex&) = delete;

private:
    sqlite3_mutex* mutex_;
};

struct Connection {
    std::shared_mutex lock;
    // Set while closing, so new operations stop queueing on the lock and the close
    // is not starved by a steady stream of them.
    std::atomic<bool> closing{false};
    sqlite3* db = nullptr;
    std::string path;
    std::string folder;
};

Connection& State() {
    static Connection connection;
    return connection;
}

// A new table gets its columns in this order, but a column added to an existing file lands at the
// end, so statements should name columns, not count positions.
constexpr DbColumn kServiceVersion[] = {
    {"version_info", "varchar(100)"},  {"version_uuid", "varchar(100)"},
    {"api_version", "varchar(100)"},   {"sk", "blob"},
    {"spk", "varchar(2000)"},          {"user_name", "varchar(2000)"},
    {"auto_run", "int default 0"},     {"auto_login", "int default 1"},
    {"download_path", "varchar(255)"}, {"pcconfig_upload", "int default 0"},
};

// AUTOINCREMENT keeps the id of a deleted row from being given out again. ALTER TABLE cannot add a
// primary key, so that column has to exist from the table's creation.
constexpr DbColumn kGameDlcList[] = {
    {"game_dlc_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"gd_uuid", "varchar(100)"},
    {"parent_uuid", "varchar(100)"},
    {"gd_type", "int"},
    {"is_local", "int"},
    {"add_time", "int"},
    {"gd_logo", "varchar(100)"},
    {"gd_name", "varchar(100)"},
    {"gd_alias", "varchar(100)"},
    {"gd_exe", "varchar(1000)"},
    {"gd_exe_param", "varchar(1000)"},
    {"gd_version", "varchar(100)"},
    {"last_play_time", "int"},
    {"user_name", "varchar(2000)"},
};

constexpr DbColumn kGameInfo[] = {
    {"game_dlc_id", "int"},          {"uuid", "varchar(100)"}, {"info_name", "varchar(100)"},
    {"info_value", "varchar(4000)"}, {"create_time", "int"},   {"last_modify_time", "int"},
};

constexpr DbColumn kGameDlcAuth[] = {
    {"gd_uuid", "varchar(100)"},
    {"auth_info", "blob"},
    {"user_name", "varchar(2000)"},
};

constexpr DbColumn kGameCommand[] = {
    {"game_command_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"game_uuid", "varchar(100)"},
    {"game_cmd", "varchar(4000)"},
};

// When a column with default 0 is added to an older file, the rows already there read 0; without a
// default they read NULL.
constexpr DbColumn kDownloadList[] = {
    {"file_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"gd_uuid", "varchar(100)"},
    {"file_name", "varchar(100)"},
    {"file_type", "int"},
    {"protocol_type", "varchar(10)"},
    {"http_url", "varchar(1000)"},
    {"is_completed", "int"},
    {"user_name", "varchar(2000)"},
    {"add_time", "int"},
    {"download_path", "varchar(255)"},
    {"is_delete", "int default 0"},
    {"is_installed", "int default 0"},
};

constexpr DbColumn kUserInfoCache[] = {
    {"user_name", "varchar(100)"},
    {"user_pwd", "varchar(100)"},
};

// Walked at each open, so a table or column entered here reaches existing files the next time they
// are opened. One taken out of the list stays in those files.
const DbTableSpec kUserTables[] = {
    {"service_version", kServiceVersion},
    {"game_dlc_list", kGameDlcList},
    {"game_info", kGameInfo},
    {"game_dlc_auth", kGameDlcAuth},
    {"game_command", kGameCommand},
    {"download_list", kDownloadList},
    {"user_info_cache", kUserInfoCache},
};

// Names and types are spliced into DDL, so they must be plain words.
bool IsIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Allows blanks and parentheses for types such as varchar(100) or int default 0. Quotes, commas
// and signs are refused, so a default of -1 makes EnsureTableOn answer SQLITE_MISUSE.
bool IsTypeText(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ' ' || c == '(' || c == ')';
        if (!ok) return false;
    }
    return true;
}

// Slots count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a parameter need
// not outlive the call.
int BindOne(sqlite3_stmt* statement, int index, const DbParam& p) {
    switch (p.kind()) {
        case DbParam::Kind::Null:
            return sqlite3_bind_null(statement, index);
        case DbParam::Kind::Int:
            return sqlite3_bind_int64(statement, index, p.integer());
        case DbParam::Kind::Text:
            return sqlite3_bind_text64(statement, index, p.bytes().data(), p.bytes().size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
        case DbParam::Kind::Blob:
            return sqlite3_bind_blob64(statement, index, p.bytes().data(), p.bytes().size(),
                                       SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
}

// Named values go to their names; the others fill the remaining slots in order.
int Bind(sqlite3_stmt* statement, std::span<const DbParam> parameters) {
    std::set<int> named;
    for (const DbParam& p : parameters) {
        if (p.name().empty()) continue;
        // The name is looked up with its prefix character, as in :blob; 0 means the statement has
        // no such name.
        int index = sqlite3_bind_parameter_index(statement, p.name().c_str());
        if (index == 0) return SQLITE_RANGE;
        int rc = BindOne(statement, index, p);
        if (rc != SQLITE_OK) return rc;
        named.insert(index);
    }
    // With set a = ?, b = :blob where c = ? the first pass puts slot 2 in named; here the first
    // unnamed value takes 1 and the second skips 2 and takes 3. One value too many gets
    // SQLITE_RANGE from SQLite, one too few leaves its slot NULL.
    int index = 0;
    for (const DbParam& p : parameters) {
        if (!p.name().empty()) continue;
        do {
            ++index;
        } while (named.count(index) != 0);
        int rc = BindOne(statement, index, p);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// A failure after the first compile can leave *statement set, so the caller must finalize it
// whatever the result; finalizing null does nothing.
int Prepare(sqlite3* db, std::string_view text, std::span<const DbParam> parameters,
            sqlite3_stmt** statement) {
    *statement = nullptr;
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return SQLITE_TOOBIG;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), statement, &tail);
    if (rc != SQLITE_OK) return rc;
    if (*statement == nullptr) return SQLITE_MISUSE;  // no statement in the text
    // One statement per text: a second one would be silently left unrun.
    std::string_view rest(tail, static_cast<std::size_t>(text.data() + text.size() - tail));
    // Compiling the rest tells blanks and comments from a second statement: after select 1; a
    // trailing comment leaves next null and passes, while another select sets it and the whole
    // text is refused before anything runs.
    if (!rest.empty()) {
        sqlite3_stmt* next = nullptr;
        rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
        sqlite3_finalize(next);
        if (rc != SQLITE_OK || next != nullptr) return SQLITE_ERROR;  // not just blanks
    }
    return Bind(*statement, parameters);
}

// A folder or file of the database that another user owns, or that others may
// write, could have been planted to read or feed the service's secrets.
bool OwnedAndNotWritableByOthers(const struct stat& st) {
    return db_internal::WritableOnlyByUser(st);
}

// Makes a new file 0600 or checks an existing one before SQLite opens it;
// SQLite gives its journals the file's mode. A symlink is never followed.
int PrepareFile(const std::string& path, const std::string& folder) {
    // lstat looks at the last part of the folder path itself, so a symbolic link there fails
    // S_ISDIR and is refused.
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return SQLITE_CANTOPEN;
    if (!S_ISDIR(st.st_mode) || !OwnedAndNotWritableByOthers(st)) {
        DebugTrace("database folder refused: not the user's own or writable by others\n");
        return SQLITE_PERM;
    }
    // O_EXCL joins the existence test and the creation in one step, so success means this call
    // made the file. SQLite treats an empty file as a new database.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return SQLITE_OK;
    }
    if (errno != EEXIST) return SQLITE_CANTOPEN;
    // O_NONBLOCK keeps this open from hanging on a FIFO that has no writer.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) {
        DebugTrace("database file refused: a symbolic link\n");
        return SQLITE_PERM;
    }
    if (fd < 0) return SQLITE_CANTOPEN;
    int rc = SQLITE_OK;
    // fstat reads the descriptor, so the checks concern the file that was opened, whatever the
    // path names by now. The last branch strips the bits of group and others: 0644 & 0700 gives
    // 0600.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        rc = SQLITE_CANTOPEN;
    } else if (!OwnedAndNotWritableByOthers(st)) {
        DebugTrace("database file refused: not the user's own or writable by others\n");
        rc = SQLITE_PERM;
    } else if ((st.st_mode & S_IWUSR) == 0) {
        rc = SQLITE_READONLY;  // every write would fail later
    } else if ((st.st_mode & 077) != 0) {
        ::fchmod(fd, st.st_mode & 0700);
    }
    ::close(fd);
    return rc;
}

// /data/app.db gives /data, /app.db gives /, and a bare app.db gives the working folder.
std::string ParentFolder(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int EnsureTableOn(sqlite3* db, std::string_view table, std::span<const DbColumn> columns);

// Stops at the first failure. Tables already handled keep their changes, and a later run adds only
// what is still absent.
int CreateSchemaOn(sqlite3* db) {
    for (const DbTableSpec& spec : kUserTables) {
        int rc = EnsureTableOn(db, spec.name, spec.columns);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// A failed query answers false too; EnsureTableOn then tries to create the table, and that
// statement reports the error.
bool TableExistsOn(sqlite3* db, std::string_view table) {
    DbTable rows;
    const DbParam params[] = {DbParam::Text(table)};
    int rc = db_internal::Query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                params, rows, 1);
    return rc == SQLITE_OK && rows.rows > 0;
}

// The whole list is checked before any statement runs, so a refused one leaves the file untouched.
// Columns already present keep their type and default, even where the list differs.
int EnsureTableOn(sqlite3* db, std::string_view table, std::span<const DbColumn> columns) {
    if (!IsIdentifier(table) || columns.empty()) return SQLITE_MISUSE;
    for (const DbColumn& column : columns) {
        if (!IsIdentifier(column.name) || !IsTypeText(column.type)) return SQLITE_MISUSE;
    }

    if (!TableExistsOn(db, table)) {
        std::string sql = "create table if not exists ";
        sql += table;
        sql += " ( ";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) sql += ",";
            sql += columns[i].name;
            sql += " ";
            sql += columns[i].type;
        }
        sql += ")";
        return db_internal::Exec(db, sql, {});
    }

    DbTable info;
    const DbParam params[] = {DbParam::Text(table)};
    int rc = db_internal::Query(db, "SELECT name FROM pragma_table_info(?)", params, info);
    if (rc != SQLITE_OK) return rc;
    std::set<std::string> present;
    for (int r = 0; r < info.rows; ++r) {
        if (info.Cell(r, 0)) present.insert(*info.Cell(r, 0));
    }
    for (const DbColumn& column : columns) {
        if (present.count(column.name) != 0) continue;
        std::string sql = "alter table ";
        sql += table;
        sql += " add column ";
        sql += column.name;
        sql += " ";
        sql += column.type;
        rc = db_internal::Exec(db, sql, {});
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace

DbParam DbParam::Int(std::int64_t value) {
    DbParam p(Kind::Int);
    p.integer_ = value;
    return p;
}

DbParam DbParam::Text(std::string_view text) {
    DbParam p(Kind::Text);
    p.bytes_.assign(text.data(), text.size());
    return p;
}

// With length 0 the pointer is not read and may be null; the parameter is still a Blob, not a
// Null.
DbParam DbParam::Blob(const void* bytes, std::size_t length) {
    DbParam p(Kind::Blob);
    if (length > 0) p.bytes_.assign(static_cast<const char*>(bytes), length);
    return p;
}

DbParam DbParam::Named(std::string name) && {
    name_ = std::move(name);
    return std::move(*this);
}

namespace db_internal {

// The flag is tested before locking so that new work gives up instead of queueing. db_ is read
// only under the lock: an operation that passed the test but had to wait for the close finds null.
// folder_ points into the shared state and may be read only while the lease holds.
Lease::Lease() {
    Connection& state = State();
    folder_ = &state.folder;
    if (state.closing.load()) return;
    lock_ = std::shared_lock(state.lock);
    db_ = state.db;
}

// Rows are stepped over and dropped, since a statement has finished its work only at SQLITE_DONE.
int Exec(sqlite3* db, std::string_view text, std::span<const DbParam> parameters) {
    ConnectionMutex held(db);
    sqlite3_stmt* statement = nullptr;
    int rc = Prepare(db, text, parameters, &statement);
    if (rc == SQLITE_OK) {
        do {
            rc = sqlite3_step(statement);
        } while (rc == SQLITE_ROW);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    int finalized = sqlite3_finalize(statement);
    return rc != SQLITE_OK ? rc : finalized;
}

// A negative maxRows reads every row; 0 steps nothing but still sets columns. Cells lie row after
// row in one run: with 3 columns, row 2, column 1 is cells[7], counting from 0.
int Query(sqlite3* db, std::string_view text, std::span<const DbParam> parameters, DbTable& out,
          int maxRows) {
    out = DbTable{};
    ConnectionMutex held(db);
    sqlite3_stmt* statement = nullptr;
    int rc = Prepare(db, text, parameters, &statement);
    if (rc == SQLITE_OK) {
        out.columns = sqlite3_column_count(statement);
        while (maxRows < 0 || out.rows < maxRows) {
            rc = sqlite3_step(statement);
            if (rc != SQLITE_ROW) break;
            for (int c = 0; c < out.columns; ++c) {
                // NULL becomes a cell without a value, distinct from the empty string stored for a
                // zero-length text or blob.
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                    out.cells.emplace_back();
                    continue;
                }
                // Blob access gives a text or a number as its text, a blob as it is.
                const void* bytes = sqlite3_column_blob(statement, c);
                // Must follow sqlite3_column_blob, which may convert the value: the number 42
                // becomes text, and the length is then 2.
                int length = sqlite3_column_bytes(statement, c);
                out.cells.emplace_back(bytes ? std::string(static_cast<const char*>(bytes), length)
                                             : std::string());
            }
            ++out.rows;
        }
        // SQLITE_ROW remains when maxRows ended the loop, which is success. After a failed step
        // the rows already read are thrown away below.
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    int finalized = sqlite3_finalize(statement);
    if (rc == SQLITE_OK) rc = finalized;
    if (rc != SQLITE_OK) out = DbTable{};
    return rc;
}

// The rollback comes before the mutex is left; otherwise another thread's statement could slip
// into the transaction and be undone with it. This also covers a failed COMMIT, which leaves open_
// true.
Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (entered_) sqlite3_mutex_leave(sqlite3_db_mutex(db_));
}

// The mutex stays held until the destructor, keeping other threads' statements out of the
// transaction. Call this once per object, as the destructor leaves the mutex once.
int Transaction::Begin() {
    sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
    if (mutex == nullptr) return SQLITE_MISUSE;  // not in serialized mode
    sqlite3_mutex_enter(mutex);
    entered_ = true;
    // IMMEDIATE takes the write lock now, so any wait for another process comes before the first
    // change.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    open_ = rc == SQLITE_OK;
    return rc;
}

int Transaction::Commit() {
    if (!open_) return SQLITE_MISUSE;
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

// If the insert fails, its error is returned and the destructor brings the deleted rows back. A
// delete that matches nothing is no error, so a first insert works too.
int Replace(sqlite3* db, std::string_view deleteStatement,
            std::span<const DbParam> deleteParameters, std::string_view insertStatement,
            std::span<const DbParam> insertParameters) {
    Transaction transaction(db);
    int rc = transaction.Begin();
    if (rc == SQLITE_OK) rc = Exec(db, deleteStatement, deleteParameters);
    if (rc == SQLITE_OK) rc = Exec(db, insertStatement, insertParameters);
    if (rc == SQLITE_OK) rc = transaction.Commit();
    return rc;
}

}  // namespace db_internal

std::span<const DbTableSpec> UserTables() { return kUserTables; }

// Operations arriving meanwhile wait for the exclusive lock, then see the finished connection or
// none. 99 comes back before the file is touched: empty path, SQLite built without threads, or
// failed initialisation. Later failures return SQLite codes.
int OpenDatabase(const std::string& path) {
    if (path.empty()) return 99;
    Connection& state = State();
    std::unique_lock lock(state.lock);
    // Must precede PrepareFile: closing any descriptor of a file drops the process's POSIX locks
    // on it, including those of a connection already open.
    if (state.db != nullptr) return SQLITE_MISUSE;

    // One connection serves every service thread.
    if (sqlite3_threadsafe() == 0) return 99;
    sqlite3_config(
        SQLITE_CONFIG_SERIALIZED);  // refused once initialised; the open flag below holds
    if (sqlite3_initialize() != SQLITE_OK) return 99;

    sqlite3* db = nullptr;
    int rc = PrepareFile(path, ParentFolder(path));
    if (rc == SQLITE_OK) {
        rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                 SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    }
    // SQLite falls back to reading a file it may not write; the service needs both.
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") != 0) rc = SQLITE_READONLY;
    // Set before the schema work, so those statements also wait for another process's lock.
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc == SQLITE_OK) rc = CreateSchemaOn(db);
    if (rc != SQLITE_OK) {
        // A failed sqlite3_open_v2 can still hand back a connection that needs closing; null is
        // accepted. The shared state is unchanged, so opening can be tried again.
        sqlite3_close(db);
        sqlite3_shutdown();
        return rc;
    }
    state.db = db;
    state.path = path;
    state.folder = ParentFolder(path);
    return SQLITE_OK;
}

int CloseDatabase() {
    Connection& state = State();
    // Turns new leases away while the next line waits for running ones to end. Once the lock is
    // held the flag can drop: whoever queues now finds db null afterwards.
    state.closing = true;
    std::unique_lock lock(state.lock);
    state.closing = false;
    if (state.db == nullptr) return SQLITE_OK;
    int rc = sqlite3_close(state.db);
    state.db = nullptr;
    state.path.clear();
    state.folder.clear();
    sqlite3_shutdown();
    return rc;
}

// The answer may be out of date on return, so callers still have to handle SQLITE_MISUSE from the
// operation itself.
bool IsDatabaseOpen() {
    db_internal::Lease lease;
    return static_cast<bool>(lease);
}

std::string DatabaseFolder() {
    db_internal::Lease lease;
    return lease ? lease.folder() : std::string();
}

int CreateSchema() {
    db_internal::Lease lease;
    if (!lease) return SQLITE_MISUSE;
    return CreateSchemaOn(lease.db());
}

int EnsureTable(std::string_view table, std::span<const DbColumn> columns) {
    db_internal::Lease lease;
    if (!lease) return SQLITE_MISUSE;
    return EnsureTableOn(lease.db(), table, columns);
}

// False can also mean that the database is closed or the query failed.
bool DbTableExists(std::string_view table) {
    db_internal::Lease lease;
    return lease && TableExistsOn(lease.db(), table);
}

int DbExec(std::string_view statement, std::span<const DbParam> parameters) {
    db_internal::Lease lease;
    if (!lease) return SQLITE_MISUSE;
    return db_internal::Exec(lease.db(), statement, parameters);
}

int DbExec(std::string_view statement, std::initializer_list<DbParam> parameters) {
    return DbExec(statement, std::span<const DbParam>(parameters.begin(), parameters.size()));
}

int DbGetTable(std::string_view statement, std::span<const DbParam> parameters, DbTable& out) {
    db_internal::Lease lease;
    if (!lease) {
        out = DbTable{};
        return SQLITE_MISUSE;
    }
    return db_internal::Query(lease.db(), statement, parameters, out);
}

int DbGetTable(std::string_view statement, std::initializer_list<DbParam> parameters,
               DbTable& out) {
    return DbGetTable(statement, std::span<const DbParam>(parameters.begin(), parameters.size()),
                      out);
}

namespace {

// Appending the named value does not shift the others, because Bind places names first.
int ExecWithNamed(std::string_view statement, DbParam named, std::span<const DbParam> parameters) {
    std::vector<DbParam> all(parameters.begin(), parameters.end());
    all.push_back(std::move(named));
    return DbExec(statement, all);
}

}  // namespace

// The statement must contain :blob, or Bind answers SQLITE_RANGE. In set a = :blob where b = ? the
// blob takes slot 1 and the first of parameters slot 2.
int DbExecWithBlob(std::string_view statement, const void* bytes, std::size_t length,
                   std::span<const DbParam> parameters) {
    return ExecWithNamed(statement, DbParam::Blob(bytes, length).Named(":blob"), parameters);
}

int DbExecWithText(std::string_view statement, std::string_view text,
                   std::span<const DbParam> parameters) {
    return ExecWithNamed(statement, DbParam::Text(text).Named(":str"), parameters);
}

// Calls Query under its own lease, because DbGetTable would lock the shared mutex a second time on
// this thread, which std::shared_mutex does not allow.
int DbReadBlob(std::string_view statement, std::span<const DbParam> parameters,
               std::vector<std::uint8_t>& out) {
    db_internal::Lease lease;
    if (!lease) return SQLITE_MISUSE;
    DbTable rows;
    int rc = db_internal::Query(lease.db(), statement, parameters, rows, 1);
    if (rc != SQLITE_OK) return rc;
    // With no row, as on an error, out keeps its old contents. A NULL cell counts as found and
    // empties out, just as a zero-length blob does.
    if (rows.rows == 0 || rows.columns == 0) return SQLITE_NOTFOUND;
    const auto& cell = rows.Cell(0, 0);
    if (cell) {
        out.assign(cell->begin(), cell->end());
    } else {
        out.clear();
    }
    return SQLITE_OK;
}
