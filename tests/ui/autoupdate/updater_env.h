// The updater tests' world: a scratch folder with the registry, the runtime, home and
// cache folders and an install folder, and the local portal writing its settings there.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "portal_peer.h"
#include "tests/common/wait.h"

namespace updater_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, mode, fs::perm_options::replace);
}

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_wait::WaitUntil(done, limit);
}

// Environment variables set for one test and put back afterwards.
class EnvGuard {
public:
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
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
    std::map<std::string, std::optional<std::string>> saved_;
};

// A scratch world with the portal's settings; `installed` gives it an install folder.
class UpdaterWorld {
public:
    explicit UpdaterWorld(bool installed = true) {
        std::string pattern = (fs::temp_directory_path() / "qor-update-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        for (const char* dir : {"home", "config", "cache", "run", "install"}) {
            fs::create_directories(root_ / dir);
        }
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        env_.Set("QOR_REGISTRY_DIR", (root_ / "registry").string());
        env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.Set("XDG_CACHE_HOME", (root_ / "cache").string());
        env_.Set("XDG_RUNTIME_DIR", (root_ / "run").string());
        env_.Set("HOME", (root_ / "home").string());
        env_.Set("QOR_SETUP_MARKER", marker().string());
        portal_ = std::make_unique<portal_peer::Portal>(
            portal_peer::Options{.registry = (root_ / "registry").string(),
                                 .state_dir = (root_ / "portal").string(),
                                 .extra = {}});
        if (installed) SetSettingValue("install_dir", (root_ / "install").string());
    }
    ~UpdaterWorld() {
        portal_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& root() const { return root_; }
    portal_peer::Portal& portal() { return *portal_; }
    EnvGuard& env() { return env_; }
    // Where the served setup writes when it runs.
    fs::path marker() const { return root_ / "setup-ran"; }
    fs::path cacheDir() const { return root_ / "install" / "user_files" / "file_cache"; }
    fs::path setupPath() const { return cacheDir() / "qor_main_setup.exe"; }
    fs::path partialPath() const { return cacheDir() / "qor_main_setup.exe.dl_"; }

    // The bytes the portal serves as the setup.
    std::string ServedSetup() {
        char* reply = nullptr;
        const uint32_t n =
            CurlGet(portal_->Url("download_server", "/client/qor_main_setup.exe").c_str(), &reply);
        std::string bytes(reply ? reply : "", n);
        std::free(reply);
        return bytes;
    }

    // Serves a signed setup of `size` bytes (a shell script padded with a comment) in
    // place of the portal's own, and returns its bytes.
    std::string ServeLargeSetup(std::size_t size) {
        std::string script = "#!/bin/sh\necho ran > \"${QOR_SETUP_MARKER:-/dev/null}\"\nexit 0\n#";
        script.resize(size, 'x');
        script.push_back('\n');
        const fs::path in = root_ / "large.in";
        const fs::path out = root_ / "large.signed";
        WriteFile(in, script);
        portal_->Control(R"({"op":"sign","in":")" + in.string() + R"(","out":")" + out.string() +
                         R"("})");
        portal_->Control(
            R"({"op":"file","server":"download","path":"/client/qor_main_setup.exe","source":")" +
            out.string() + R"("})");
        return ReadFile(out);
    }

    // One header of every request to the setup's path, in order ("" where it was not sent).
    std::vector<std::string> SetupRequestHeaders(const std::string& name) {
        portal_peer::JsonDoc log(portal_->Control(R"({"op":"log"})"));
        std::vector<std::string> values;
        for (JsonNode* entry : log.Items({"entries"})) {
            if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"path"})) !=
                "/client/qor_main_setup.exe")
                continue;
            values.push_back(portal_peer::JsonDoc::Text(
                portal_peer::JsonDoc::Find(entry, {"headers", name.c_str()})));
        }
        return values;
    }

    // The verified copies left in the download folder.
    int VerifiedCopies() const {
        int count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(cacheDir(), error)) {
            if (entry.path().filename().string().rfind("verified-", 0) == 0) ++count;
        }
        return count;
    }

    // The Range header of every request to the setup's path.
    std::vector<std::string> SetupRanges() { return SetupRequestHeaders("Range"); }

private:
    fs::path root_;
    EnvGuard env_;
    std::unique_ptr<portal_peer::Portal> portal_;
};

}  // namespace updater_test
