// The service's one SQLite connection and the helpers that run statements on it.
// Every value reaches SQLite as a bound parameter; only table and column names
// are part of statement texts. Helpers answer SQLite result codes (0 = success);
// once the connection is closed they answer SQLITE_MISUSE and touch nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A value bound to a statement parameter: by position (1, 2, ... in the order
// given) or, when it has a name, by that name (":blob", ":str").
class DbParam {
public:
    enum class Kind { Null, Int, Text, Blob };

    static DbParam Null() { return DbParam(Kind::Null); }
    static DbParam Int(std::int64_t value);
    static DbParam Text(std::string_view text);
    static DbParam Blob(const void* bytes, std::size_t length);
    DbParam Named(std::string name) &&;

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return integer_; }
    const std::string& bytes() const { return bytes_; }
    const std::string& name() const { return name_; }

private:
    explicit DbParam(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::int64_t integer_ = 0;
    std::string bytes_;
    std::string name_;
};

// Rows of a query. A cell holds the column's bytes (text, the decimal text of a
// number, or a blob as it is); a NULL column is an empty optional.
struct DbTable {
    int rows = 0;
    int columns = 0;
    std::vector<std::optional<std::string>> cells;  // row-major

    const std::optional<std::string>& Cell(int row, int column) const {
        return cells[static_cast<std::size_t>(row) * columns + column];
    }
};

struct DbColumn {
    const char* name;
    const char* type;  // declared type text as it goes into the statements
};

struct DbTableSpec {
    const char* name;
    std::span<const DbColumn> columns;
};

// The seven tables of `userdata`, in the order they are ensured.
std::span<const DbTableSpec> UserTables();

// Opens (creating when missing) the database file, mode 0600, and ensures the seven
// tables. 0 on success; 99 when SQLite cannot be initialised or the path is empty;
// otherwise the first failing SQLite code, with the connection closed again.
int OpenDatabase(const std::string& path);
// Closes the connection and shuts SQLite down; waits for operations in progress.
int CloseDatabase();
bool IsDatabaseOpen();
// The folder holding the open database file (empty when closed).
std::string DatabaseFolder();

// Ensures every table of UserTables(), stopping at the first failure.
int CreateSchema();
// Creates the table, or adds the declared columns it lacks (existing ones are never changed).
int EnsureTable(std::string_view table, std::span<const DbColumn> columns);
bool DbTableExists(std::string_view table);

int DbExec(std::string_view statement, std::span<const DbParam> parameters = {});
int DbExec(std::string_view statement, std::initializer_list<DbParam> parameters);
int DbGetTable(std::string_view statement, std::span<const DbParam> parameters, DbTable& out);
int DbGetTable(std::string_view statement, std::initializer_list<DbParam> parameters, DbTable& out);
// Runs a statement whose parameter ":blob" takes the bytes.
int DbExecWithBlob(std::string_view statement, const void* bytes, std::size_t length,
                   std::span<const DbParam> parameters = {});
// Runs a statement whose parameter ":str" takes the text.
int DbExecWithText(std::string_view statement, std::string_view text,
                   std::span<const DbParam> parameters = {});
// Column 0 of the first row; SQLITE_NOTFOUND when there is no row (out untouched).
int DbReadBlob(std::string_view statement, std::span<const DbParam> parameters,
               std::vector<std::uint8_t>& out);
