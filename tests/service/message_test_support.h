// An installation in a temp folder for the message centre's tests: the settings store
// and install_dir point into it; removed with the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/settings_key.h"

namespace msgtest {

namespace fs = std::filesystem;

class ScratchInstall {
public:
    ScratchInstall() {
        std::string pattern = (fs::temp_directory_path() / "qor-msg-XXXXXX").string();
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* old = getenv("QOR_REGISTRY_DIR");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("QOR_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
        fs::create_directories(root_ / "install");
        EXPECT_TRUE(SetSettingValue("install_dir", (root_ / "install").string()));
    }
    ~ScratchInstall() {
        if (had_) {
            setenv("QOR_REGISTRY_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("QOR_REGISTRY_DIR");
        }
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }
    fs::path UserFiles() const { return root_ / "install" / "user_files"; }
    fs::path MessageFile(const std::string& user) const {
        return UserFiles() / user / "MyMessage.xml";
    }

private:
    fs::path root_;
    std::string saved_;
    bool had_ = false;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace msgtest
