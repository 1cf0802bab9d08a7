// An installation in a scratch world for the message centre's tests: the settings store
// and install_dir point into it; removed with the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/settings_key.h"
#include "tests/common/install_world.h"

namespace msgtest {

namespace fs = std::filesystem;

// An installation in a scratch world (tests/common/install_world.h).
class ScratchInstall : public test_world::InstallWorld {
public:
    ScratchInstall() : InstallWorld({.scratch = {.name = "qor-msg"}}) {}
    fs::path UserFiles() const { return install() / "user_files"; }
    fs::path MessageFile(const std::string& user) const {
        return UserFiles() / user / "MyMessage.xml";
    }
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
