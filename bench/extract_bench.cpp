// Extraction speed of the archive engine against bsdtar (the command-line
// extractor built on the same library): the same zip and 7z archives, runs
// alternating between the two, each into a fresh folder; medians reported.
// bsdtar's time includes starting its process (about a millisecond). Besides the wall
// time, the processor time (user + system) of each run is reported: on a shared machine the
// wall time scatters with the load, the work done much less.
//
//   extract_bench [--quick] [--rounds N] [--only zip|7z]
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive_maker.h"
#include "platform/sevenzip/sevenzip_extractor.h"

// Builds one synthetic file tree in memory, packs it once per format, and unpacks each archive
// again and again with the engine inside this process and with a spawned bsdtar. Ours and Bsdtar
// each time one extraction and return a Run; main empties the destination before each call,
// collects the figures per tool and reduces them with Median. A failed extraction ends the
// program, so the medians are taken from complete lists.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace sevenzip_test;

// A game-like tree: many small files, some medium ones, a few large ones;
// text-like (compressible) and noise-like (incompressible) content mixed.
std::vector<Entry> GameTree(bool quick) {
    // The fixed seed gives the same tree on each start with the same options, so figures from
    // separate starts compare.
    std::mt19937 rng(42);
    // Makes exactly size bytes: random bytes for noise, otherwise words drawn from a short list,
    // with the last word cut off where the size is reached.
    auto content = [&](size_t size, bool noise) {
        std::string s(size, '\0');
        if (noise) {
            for (char& c : s) c = static_cast<char>(rng());
        } else {
            static const char* words[] = {"texture ", "level ", "sound ", "model ", "script ",
                                          "0.75 ",    "1024 ",  "true ",  "\n"};
            size_t i = 0;
            while (i < size) {
                const char* w = words[rng() % 9];
                for (; *w && i < size; ++w) s[i++] = *w;
            }
        }
        return s;
    };
    std::vector<Entry> entries;
    // Quick mode divides the counts of small and medium files by four: 100 and 15 instead of 400
    // and 60. With 8 folders, 4 big files and the program that makes 128 entries instead of 473.
    int scale = quick ? 4 : 1;
    for (int d = 0; d < 8; ++d)
        entries.push_back({"data/" + std::to_string(d) + "/", "", Kind::Dir, 0755});
    // Sizes run from 1,024 to 16,023 bytes; every third file is noise, and i % 8 spreads them over
    // the folders made above.
    for (int i = 0; i < 400 / scale; ++i)
        entries.push_back({"data/" + std::to_string(i % 8) + "/small" + std::to_string(i) + ".cfg",
                           content(1024 + rng() % 15000, i % 3 == 0)});
    // From 64 KiB to one byte under 512 KiB, every other one noise.
    for (int i = 0; i < 60 / scale; ++i)
        entries.push_back({"data/" + std::to_string(i % 8) + "/medium" + std::to_string(i) + ".pak",
                           content(64 * 1024 + rng() % (448 * 1024), i % 2 == 0)});
    // 4 MiB each, or 1 MiB in quick mode; numbers 0 and 2 are noise.
    for (int i = 0; i < 4; ++i)
        entries.push_back(
            {"big" + std::to_string(i) + ".bin", content((quick ? 1 : 4) << 20, i % 2 == 0)});
    entries.push_back({"game.exe", content(2 << 20, true), Kind::File, 0755});
    return entries;
}

struct Run {
    double wall_ms;
    double cpu_ms;  // user + system
};

// Seconds and microseconds both become milliseconds: 1 s and 250,000 us give 1,250.
double CpuMs(const rusage& usage) {
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

Run Ours(const std::string& archivePath, SevenZip::CompressionFormat format,
         const std::string& dest) {
    SevenZip::SevenZipLibrary library;
    // Loaded before the clock starts, so the library's loading isn't counted; opening the archive
    // is, as the extractor is constructed inside the timed part.
    library.Load();
    rusage before{};
    // RUSAGE_SELF covers all threads of this process since it started, so a run's share is the
    // difference of two readings.
    getrusage(RUSAGE_SELF, &before);
    auto start = Clock::now();
    SevenZip::SevenZipExtractor extractor(library, archivePath);
    extractor.SetCompressionFormat(format);
    bool ok = extractor.ExtractArchive(dest);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (!ok) {
        std::fprintf(stderr, "our extraction failed: %s\n", extractor.LastErrorText().c_str());
        std::exit(1);
    }
    return {ms, CpuMs(after) - CpuMs(before)};
}

Run Bsdtar(const std::string& archivePath, const std::string& dest) {
    // bsdtar's -C needs an existing folder; it is made before the timing starts.
    fs::create_directories(dest);
    // Same treatment of owners and modes as ours: none restored beyond the bits.
    std::vector<std::string> args = {
        "bsdtar", "-x", "--no-same-owner", "--no-same-permissions", "-f", archivePath, "-C", dest};
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number directly, with 0 for success.
    if (posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bsdtar not found (package libarchive-tools)\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and reports that child's own usage, so no earlier reading has to be
    // subtracted as in Ours.
    wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A child ended by a signal has no exit status, so WIFEXITED is asked first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bsdtar failed\n");
        std::exit(1);
    }
    return {ms, CpuMs(usage)};
}

// Needs at least one value. An odd count gives the middle one (index 4 of 9), an even count the
// mean of the middle two: 10, 20, 30, 40 give 25.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int rounds = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    }
    // Also catches a zero, negative or non-numeric --rounds, which falls back to the default.
    if (rounds <= 0) rounds = quick ? 3 : 9;
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/qor-extract-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    fs::path dir = pattern;

    std::vector<Entry> tree = GameTree(quick);
    size_t bytes = 0;
    for (const Entry& e : tree) bytes += e.data.size();

    struct Case {
        const char* name;
        Format format;
        SevenZip::CompressionFormat engineFormat;
    };
    // Pairs the format the archive writer uses with the one the engine is told to expect.
    const Case cases[] = {
        {"zip", Format::Zip, SevenZip::CompressionFormat::Zip},
        {"7z", Format::SevenZip, SevenZip::CompressionFormat::SevenZip},
    };
    std::printf("%zu entries, %.1f MB unpacked, %d rounds each, medians\n\n", tree.size(),
                bytes / 1e6, rounds);
    std::printf(
        "| archive | packed MB | ours ms | bsdtar ms | ours vs bsdtar (speed) | ours CPU ms | "
        "bsdtar CPU ms | ours vs bsdtar (CPU) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        std::string archivePath = (dir / (std::string("game.") + c.name)).string();
        // Written once per format, so both tools read the very same file in each round.
        if (!WriteArchive(archivePath, c.format, tree)) {
            std::fprintf(stderr, "cannot write %s\n", archivePath.c_str());
            return 1;
        }
        std::vector<double> ours, theirs, oursCpu, theirsCpu;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                // Alternate who goes first, so neither always meets a warmer cache.
                bool oursNow = (round + turn) % 2 == 0;
                std::string dest = (dir / "out").string();
                // Clearing the previous output happens outside the timed part, and neither tool
                // spends time overwriting old files.
                fs::remove_all(dest);
                // Pushes out data still waiting from the previous run, so that its disk writes
                // don't fall into the next run's time.
                sync();
                if (oursNow) {
                    Run run = Ours(archivePath, c.engineFormat, dest);
                    ours.push_back(run.wall_ms);
                    oursCpu.push_back(run.cpu_ms);
                } else {
                    Run run = Bsdtar(archivePath, dest);
                    theirs.push_back(run.wall_ms);
                    theirsCpu.push_back(run.cpu_ms);
                }
            }
        }
        double o = Median(ours), t = Median(theirs);
        double oc = Median(oursCpu), tc = Median(theirsCpu);
        // Both ratios put bsdtar over ours, so above 1 means ours is better: 50 ms against 75 ms
        // prints 1.50x.
        std::printf("| %s | %.1f | %.1f | %.1f | %.2fx | %.1f | %.1f | %.2fx |\n", c.name,
                    fs::file_size(archivePath) / 1e6, o, t, t / o, oc, tc, tc / oc);
    }
    fs::remove_all(dir);
    return 0;
}
