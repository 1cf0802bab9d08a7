// A fresh user files folder per test, with `userdata` opened in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/db/database.h"
#include "service/db/user_data.h"

class TempFolder {
public:
    TempFolder() {
        std::string base = std::filesystem::temp_directory_path().string() + "/qor_db_XXXXXX";
        char* made = ::mkdtemp(base.data());
        EXPECT_NE(made, nullptr);
        path_ = base;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned FileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class UserDbTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OpenUserDatabase(folder_.path()), 1); }
    void TearDown() override { CloseUserDatabase(); }

    std::string DbPath() const { return folder_.File("userdata"); }

    // One text of the first row, or "NULL".
    static std::string One(const std::string& sql) {
        DbTable rows;
        EXPECT_EQ(DbGetTable(sql, {}, rows), 0) << sql;
        if (rows.rows == 0) return "<no row>";
        return rows.Cell(0, 0) ? *rows.Cell(0, 0) : "NULL";
    }

    static int Count(const std::string& table) {
        return std::stoi(One("SELECT count(*) FROM " + table));
    }

    TempFolder folder_;
};
