#include "platform/os/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace os {
namespace {

std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

}  // namespace

std::string HomeDir() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return {};
}

std::string ConfigHomeDir() {
    std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    if (!config.empty()) return config;
    std::string home = HomeDir();
    if (home.empty()) return {};
    return home + "/.config";
}

std::string RuntimeDir() {
    // A value naming no folder of ours counts as unset: names made under it
    // would fail, and a failed name must not let every caller pass as first.
    std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime.empty() || stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
        return {};
    }
    return runtime;
}

std::string CacheHomeDir() {
    std::string cache = AbsoluteEnv("XDG_CACHE_HOME");
    if (!cache.empty()) return cache;
    std::string home = HomeDir();
    if (home.empty()) return {};
    return home + "/.cache";
}

}  // namespace os
