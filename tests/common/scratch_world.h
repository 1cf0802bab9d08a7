// A test's private world: one fresh folder that HOME, the XDG folders, the runtime folder (the
// single-instance names and queues) and the registry store point into, set for this process
// and so handed to every program it starts; the environment is put back and the folder removed
// at the end.
//
//   root/home  config  data  cache  run  (0700)   registry (made on first write)
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_world {

namespace fs = std::filesystem;

// Environment variables changed for a while and put back, the last change first.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard() { Restore(); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // Sets (or, with no value, removes) a variable.
    void Set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    // Puts every variable back as it was before the first change.
    void Restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
        saved_.clear();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ScratchOptions {
    std::string name = "qor";  // the folder is <name>-XXXXXX
    fs::path base{};           // made below this folder; the temp folder when empty
};

class Scratch {
public:
    explicit Scratch(const ScratchOptions& options = {}) {
        const fs::path base = options.base.empty() ? fs::temp_directory_path() : options.base;
        std::string pattern = (base / (options.name + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        for (const char* dir : {"home", "config", "data", "cache", "run"}) {
            fs::create_directories(root_ / dir);
            fs::permissions(root_ / dir, fs::perms::owner_all, fs::perm_options::replace);
        }
        Set("HOME", home().string());
        Set("XDG_CONFIG_HOME", config().string());
        Set("XDG_DATA_HOME", (root_ / "data").string());
        Set("XDG_CACHE_HOME", cache().string());
        Set("XDG_RUNTIME_DIR", runtime().string());
        Set("QOR_REGISTRY_DIR", registry().string());
        // Nothing of the caller's session or tracing reaches the programs.
        Set("QOR_DEBUG_TRACE", std::nullopt);
        Set("QOR_SESSION_ID", std::nullopt);
    }
    ~Scratch() {
        env_.Restore();
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path config() const { return root_ / "config"; }
    fs::path cache() const { return root_ / "cache"; }
    fs::path runtime() const { return root_ / "run"; }
    fs::path registry() const { return root_ / "registry"; }

    // A variable for this process and the programs it starts, until the world ends.
    void Set(const std::string& name, const std::optional<std::string>& value) {
        env_.Set(name, value);
    }

private:
    fs::path root_;
    EnvGuard env_;
};

}  // namespace test_world
