// A scratch world per test: the registry, the XDG folders, HOME and the runtime folder (where
// the single-instance names and queues live) point into a fresh folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace client_test {

namespace fs = std::filesystem;

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "qor-client-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        for (const char* dir : {"home", "config", "cache", "run", "install"}) {
            fs::create_directories(root_ / dir);
        }
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        Set("QOR_REGISTRY_DIR", (root_ / "registry").string());
        Set("XDG_CONFIG_HOME", (root_ / "config").string());
        Set("XDG_CACHE_HOME", (root_ / "cache").string());
        Set("XDG_RUNTIME_DIR", (root_ / "run").string());
        Set("HOME", (root_ / "home").string());
        Set("QOR_SESSION_ID", std::nullopt);
    }
    ~Scratch() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }
    fs::path registry() const { return root_ / "registry"; }

    void Set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

private:
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace client_test
