// Helpers of the platform/os tests: a scratch folder, environment changes that are undone,
// and the child program's record.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/scratch_world.h"

namespace os_test {

namespace fs = std::filesystem;

// /dev/shm when it can be used (and run programs), so that tests making thousands of small files do
// not wait on a busy disk's journal; the usual temp folder otherwise.
inline fs::path MemoryTempDir() {
    std::error_code error;
    struct statvfs st {};
    if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK | X_OK) == 0 &&
        statvfs("/dev/shm", &st) == 0 && !(st.f_flag & ST_NOEXEC)) {
        return "/dev/shm";
    }
    return fs::temp_directory_path();
}

// A plain scratch folder (the environment left as it is, but for what a test sets).
class Scratch {
public:
    explicit Scratch(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "qor-os-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~Scratch() {
        env_.Restore();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }

    void SetEnv(const std::string& name, const std::optional<std::string>& value) {
        env_.Set(name, value);
    }

private:
    fs::path root_;
    test_world::EnvGuard env_;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& data, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(path, mode, fs::perm_options::replace);
}

// The child's record: each key with its values in order.
using Record = std::map<std::string, std::vector<std::string>>;

inline Record ParseRecord(const std::string& text) {
    Record record;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        std::size_t eq = item.find('=');
        record[item.substr(0, eq)].push_back(eq == std::string::npos ? "" : item.substr(eq + 1));
        start = end + 1;
    }
    return record;
}

// Waits, bounded, until a file exists (writers of these files rename them into place).
inline std::string WaitForFile(const fs::path& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return ReadFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace os_test
