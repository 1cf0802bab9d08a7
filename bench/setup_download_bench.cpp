// Setup download throughput: a 200 MB setup from the local portal's download server,
// fetched by the updater's download and by the curl command line in the same run,
// alternating, five rounds each; medians in MB/s.
//   build/bin/setup_download_bench [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings_key.h"
#include "platform/os/process.h"
#include "portal_peer.h"
#include "ui/autoupdate/setup_download.h"

namespace fs = std::filesystem;

namespace {

// Takes its own copy, so sorting leaves the caller's round order alone. The list must not be
// empty; with five rates the result is the third smallest, values[2].
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
    std::string pattern = (fs::temp_directory_path() / "qor-setup-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in the string itself, so root can only be taken
    // from pattern afterwards.
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    // Set before the portal starts and before the first SetSettingValue, and naming the same
    // folder the portal is given as its registry.
    setenv("QOR_REGISTRY_DIR", (root / "registry").c_str(), 1);
    fs::create_directories(root / "install");

    portal_peer::Portal portal({.registry = (root / "registry").string(),
                                .state_dir = (root / "portal").string(),
                                .extra = {}});
    if (!portal.ready()) {
        std::fprintf(stderr, "the portal did not start\n");
        return 1;
    }
    SetSettingValue("install_dir", (root / "install").string());
    {
        // The inner scope closes the stream, so the whole file is flushed to disk before the
        // portal is told to serve it.
        std::ofstream out(root / "big", std::ios::binary);
        std::vector<char> block(1 << 20);
        // The cast keeps the low byte: i = 2 gives 262, stored as 6. As 131 is odd, the pattern
        // runs through all 256 byte values before repeating.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        for (std::size_t i = 0; i < mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    portal.Control(
        R"({"op":"file","server":"download","path":"/client/qor_main_setup.exe","source":")" +
        (root / "big").string() + R"("})");
    const std::string url = portal.Url("download_server", "/client/qor_main_setup.exe");
    const std::string folder = SetupDownloadFolder();
    // Converts MiB to decimal megabytes: 200 MiB is 209.7152 MB.
    const double megabytes = static_cast<double>(mib) * 1048576.0 / 1e6;

    std::vector<double> ours, curl;
    for (int round = 0; round < 5; ++round) {
        // Clears the previous round's file outside the timed span; in a round where there is none,
        // remove just returns false.
        fs::remove(fs::path(folder) / kSetupFileName);
        auto start = std::chrono::steady_clock::now();
        const int result = DownloadSetupOnce(folder);
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != kDownloadDone) {
            std::fprintf(stderr, "download failed: %d\n", result);
            return 1;
        }
        ours.push_back(megabytes / seconds);

        const fs::path target = root / "curl.out";
        start = std::chrono::steady_clock::now();
        // The curl time includes starting the process and waiting for its exit, while the
        // updater's download runs inside this process.
        const os::ExitStatus status =
            os::RunProcessAndWait({"curl", "-s", "-o", target.string(), url});
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!status.Succeeded()) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(megabytes / seconds);
        fs::remove(target);
    }
    std::printf("| fetcher | median MB/s |\n|---|---|\n");
    std::printf("| setup download | %.1f |\n| curl command line | %.1f |\n", Median(ours),
                Median(curl));
    // Above 1 means the updater's download had the higher median rate.
    std::printf("ratio (ours / curl): %.2f\n", Median(ours) / Median(curl));
    fs::remove_all(root);
    return 0;
}
