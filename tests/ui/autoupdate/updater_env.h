// The updater tests' world: a scratch world with an install folder and the local portal writing
// its settings there.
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
#include "tests/common/portal_world.h"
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

// A scratch world with the portal's settings (tests/common/portal_world.h); `installed`
// names its install folder in the settings.
class UpdaterWorld : public test_world::PortalWorld {
public:
    explicit UpdaterWorld(bool installed = true)
        : PortalWorld({.install = {.scratch = {.name = "qor-update"}, .registered = installed}}) {
        Set("QOR_SETUP_MARKER", marker().string());
    }

    // Where the served setup writes when it runs.
    fs::path marker() const { return root() / "setup-ran"; }
    fs::path cacheDir() const { return install() / "user_files" / "file_cache"; }
    fs::path setupPath() const { return cacheDir() / "qor_main_setup.exe"; }
    fs::path partialPath() const { return cacheDir() / "qor_main_setup.exe.dl_"; }

    // The bytes the portal serves as the setup.
    std::string ServedSetup() {
        char* reply = nullptr;
        const uint32_t n =
            CurlGet(portal().Url("download_server", "/client/qor_main_setup.exe").c_str(), &reply);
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
        const fs::path in = root() / "large.in";
        const fs::path out = root() / "large.signed";
        WriteFile(in, script);
        portal().Control(R"({"op":"sign","in":")" + in.string() + R"(","out":")" + out.string() +
                         R"("})");
        portal().Control(
            R"({"op":"file","server":"download","path":"/client/qor_main_setup.exe","source":")" +
            out.string() + R"("})");
        return ReadFile(out);
    }

    // One header of every request to the setup's path, in order ("" where it was not sent).
    std::vector<std::string> SetupRequestHeaders(const std::string& name) {
        std::vector<std::string> values;
        for (test_world::LogEntry& entry : Log()) {
            if (entry.path == "/client/qor_main_setup.exe") values.push_back(entry.headers[name]);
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
};

}  // namespace updater_test
