// A fresh user files folder per test, with `userdata` opened in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings_key.h"
#include "service/db/database.h"
#include "service/db/user_data.h"
#include "tests/common/install_world.h"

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

// The first row of a query with NULL written as "NULL"; empty when there is no row.
inline std::vector<std::string> FirstRow(const std::string& sql) {
    DbTable rows;
    EXPECT_EQ(DbGetTable(sql, {}, rows), 0) << sql;
    std::vector<std::string> out;
    for (int c = 0; rows.rows > 0 && c < rows.columns; ++c) {
        out.push_back(rows.Cell(0, c) ? *rows.Cell(0, c) : "NULL");
    }
    return out;
}

// An installation in a scratch world (tests/common/install_world.h): the settings store and
// install_dir point into it, and `userdata` is opened in its user files folder.
class UserDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_unique<test_world::InstallWorld>(
            test_world::InstallOptions{.scratch = {.name = "qor_db"}});
        ASSERT_EQ(GetSettingValue("install_dir"), world_->install().string());
        ASSERT_EQ(OpenUserDatabase(), 1);
    }
    void TearDown() override {
        CloseUserDatabase();
        world_.reset();
    }

    std::string UserFiles() const { return (world_->install() / "user_files").string(); }
    std::string InUserFiles(const std::string& name) const { return UserFiles() + "/" + name; }
    std::string DbPath() const { return InUserFiles("userdata"); }

    // The first column of the first row.
    static std::string One(const std::string& sql) {
        auto row = FirstRow(sql);
        return row.empty() ? "<no row>" : row[0];
    }

    static int Count(const std::string& table) {
        return std::stoi(One("SELECT count(*) FROM " + table));
    }

    std::unique_ptr<test_world::InstallWorld> world_;
};
