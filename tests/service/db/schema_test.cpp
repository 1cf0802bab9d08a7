/*
 * Checks what opening the user database does to the userdata file in a folder: a new file gets the
 * declared tables, a current one stays byte for byte the same, an older one gains the columns it
 * lacks, and an unusable one is refused. The tests compare the schema SQLite reports with the list
 * from UserTables(). The Db functions take no handle and work on one shared connection, so the
 * tests close it before they inspect the file or open it again.
 */
#include <sqlite3.h>

#include <map>
#include <vector>

#include "db_fixture.h"

namespace {

struct ColumnInfo {
    std::string name;
    std::string type;
    std::string defaultValue;
};

std::vector<ColumnInfo> Columns(const std::string& table) {
    DbTable rows;
    EXPECT_EQ(DbGetTable("SELECT name, type, dflt_value FROM pragma_table_info(?)",
                         {DbParam::Text(table)}, rows),
              0);
    std::vector<ColumnInfo> out;
    for (int r = 0; r < rows.rows; ++r) {
        out.push_back(
            {*rows.Cell(r, 0), *rows.Cell(r, 1), rows.Cell(r, 2) ? *rows.Cell(r, 2) : "NULL"});
    }
    return out;
}

// Runs SQL on a file with a connection of the test's own.
void RawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST(UserDbSchema, NewFileGetsAllSevenTablesWithTheirDeclaredColumns) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    ASSERT_EQ(UserTables().size(), 7u);
    for (const DbTableSpec& table : UserTables()) {
        SCOPED_TRACE(table.name);
        EXPECT_TRUE(DbTableExists(table.name));
        auto columns = Columns(table.name);
        ASSERT_EQ(columns.size(), table.columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(columns[i].name, table.columns[i].name);
        }
    }
    // The declared types exactly as written.
    DbTable sql;
    // SQLite keeps the text of CREATE TABLE, so this comparison also fixes column order and
    // spacing: a blank after the opening bracket, none after the commas.
    ASSERT_EQ(DbGetTable("SELECT sql FROM sqlite_master WHERE name = ?",
                         {DbParam::Text("service_version")}, sql),
              0);
    EXPECT_EQ(*sql.Cell(0, 0),
              "CREATE TABLE service_version ( version_info varchar(100),version_uuid "
              "varchar(100),api_version varchar(100),sk blob,spk varchar(2000),user_name "
              "varchar(2000),auto_run int default 0,auto_login int default 1,download_path "
              "varchar(255),pcconfig_upload int default 0)");
    ASSERT_EQ(DbGetTable("SELECT sql FROM sqlite_master WHERE name = ?",
                         {DbParam::Text("game_command")}, sql),
              0);
    EXPECT_EQ(*sql.Cell(0, 0),
              "CREATE TABLE game_command ( game_command_id INTEGER PRIMARY KEY "
              "AUTOINCREMENT,game_uuid varchar(100),game_cmd varchar(4000))");
    CloseUserDatabase();

    EXPECT_EQ(FileMode(folder.File("userdata")), 0600u);
}

TEST(UserDbSchema, SecondStartChangesNothing) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    ASSERT_EQ(DbExec("INSERT INTO game_command (game_uuid, game_cmd) VALUES ('g', 'http://x')"), 0);
    std::string schema;
    {
        DbTable rows;
        ASSERT_EQ(DbGetTable("SELECT group_concat(sql, ';') FROM sqlite_master", {}, rows), 0);
        schema = *rows.Cell(0, 0);
    }
    CloseUserDatabase();
    std::string before = ReadFileBytes(folder.File("userdata"));

    // Nothing is executed between this open and close. SQLite counts changes in the file header,
    // so even a rewrite of equal content would show in the bytes.
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    CloseUserDatabase();
    EXPECT_EQ(ReadFileBytes(folder.File("userdata")), before);
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    DbTable rows;
    ASSERT_EQ(DbGetTable("SELECT group_concat(sql, ';') FROM sqlite_master", {}, rows), 0);
    EXPECT_EQ(*rows.Cell(0, 0), schema);
    CloseUserDatabase();
}

TEST(UserDbSchema, OldFileIsWidenedWithTheDeclaredDefaults) {
    TempFolder folder;
    std::string path = folder.File("userdata");
    RawExec(path,
            "CREATE TABLE service_version (version_info varchar(100), user_name varchar(2000), "
            "legacy_flag int);"
            "INSERT INTO service_version (version_info, user_name, legacy_flag) "
            "VALUES ('0.3', 'ann', 7);"
            "CREATE TABLE download_list (file_id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "gd_uuid varchar(100), is_delete int default 0);"
            "INSERT INTO download_list (gd_uuid) VALUES ('k1');");
    ::chmod(path.c_str(), 0644);

    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    EXPECT_EQ(Columns("service_version").size(), 11u);  // ten declared and the old extra one
    EXPECT_EQ(Columns("download_list").size(), 12u);
    for (const DbTableSpec& table : UserTables()) EXPECT_TRUE(DbTableExists(table.name));

    // A column added to an existing table gives old rows its declared default: auto_run 0,
    // auto_login 1, pcconfig_upload 0. sk has no default and reads as NULL, and the undeclared
    // legacy_flag keeps its 7.
    EXPECT_EQ(FirstRow("SELECT version_info, auto_run, auto_login, pcconfig_upload, sk, "
                       "legacy_flag FROM service_version"),
              (std::vector<std::string>{"0.3", "0", "1", "0", "NULL", "7"}));
    EXPECT_EQ(FirstRow("SELECT is_installed, http_url FROM download_list"),
              (std::vector<std::string>{"0", "NULL"}));
    CloseUserDatabase();

    // The file was 0644 before the open, so opening narrows the mode of an existing file too.
    EXPECT_EQ(FileMode(path), 0600u);
}

TEST(UserDbSchema, OpenFailuresAnswerFourAndLeaveNothingOpen) {
    TempFolder folder;
    {
        std::ofstream junk(folder.File("userdata"), std::ios::binary);
        junk << std::string(4096, 'x');
    }
    // Three ways to fail: no folder name, a folder that does not exist, and one whose userdata is
    // not an SQLite file. SQLite notices the last only when it first reads the content, not in
    // sqlite3_open.
    const std::string folders[] = {"", folder.path() + "/missing/deeper", folder.path()};
    for (const auto& f : folders) {
        SCOPED_TRACE(f);
        EXPECT_EQ(OpenUserDatabase(f), 4);
        EXPECT_FALSE(IsDatabaseOpen());
    }
    EXPECT_EQ(OpenDatabase(""), 99);
}

TEST(UserDbSchema, EnsureTableRefusesNamesThatAreNotPlainWords) {
    TempFolder folder;
    ASSERT_EQ(OpenUserDatabase(folder.path()), 1);
    const DbColumn good[] = {{"a", "int"}};
    // SQL cannot bind names or types as parameters, so they have to be checked as text before they
    // become part of a statement.
    const DbColumn badName[] = {{"a; drop table game_info", "int"}};
    const DbColumn badType[] = {{"a", "int); drop table game_info; --"}};
    EXPECT_EQ(EnsureTable("t1", good), 0);
    EXPECT_NE(EnsureTable("t1 ; drop table game_info", good), 0);
    // Both refused calls name t2, so its absence below shows that neither created a table before
    // failing.
    EXPECT_NE(EnsureTable("t2", badName), 0);
    EXPECT_NE(EnsureTable("t2", badType), 0);
    EXPECT_TRUE(DbTableExists("game_info"));
    EXPECT_TRUE(DbTableExists("t1"));
    EXPECT_FALSE(DbTableExists("t2"));
    CloseUserDatabase();
}

}  // namespace
