// The play-time rows of the service's database, read through a connection of the test's
// own: (uuid, info_name, info_value) of each row of game_info.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/folders.h"

namespace service_test {

inline std::vector<std::vector<std::string>> PlayTimeRows() {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    const std::string path = GetUserFilesDir() + "/userdata";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT uuid, info_name, info_value FROM game_info", -1, &statement,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < 3; ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

}  // namespace service_test
