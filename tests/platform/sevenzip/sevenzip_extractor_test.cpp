/*
 * Runs the extractor over archives built on the spot with WriteArchive and compares what lands on
 * disk with what the entries allow. Tests that need one plain run go through Extract or
 * ExtractWithBounds, which load a library, set up a fresh extractor and hand back its error; those
 * that set other limits or run an extractor twice build it themselves. Snapshot turns a folder
 * into a map of paths and contents, so "left as it was" becomes a comparison of two maps. Each
 * test keeps its files in a TempDir that is removed when it goes out of scope.
 */
#include "platform/sevenzip/sevenzip_extractor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "archive_maker.h"
#include "tests/common/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace sevenzip_test;
using SevenZip::CompressionFormat;
using SevenZip::ExtractError;

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array. If it
        // fails, the path stays empty.
        char pattern[] = "/tmp/qor-7z-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports trouble through ec, so a failed removal does not throw
        // out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A fixed seed gives the same bytes on each run. Random bytes hardly compress, so an archive of
// them stays about as large as its content.
std::string Noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Every path below root (links not followed) with the content of its files.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string key = it->path().lexically_relative(root).string();
        // is_regular_file follows links, so links need a test of their own. Folders and links get
        // an empty string and therefore look the same as an empty file; for them the map proves
        // only that the path exists.
        seen[key] = it->is_regular_file() && !it->is_symlink() ? ReadFile(it->path()) : "";
    }
    return seen;
}

// Pairs the writer's format with the extractor's name for the same one, so that a test can loop
// over both formats.
struct FormatCase {
    Format format;
    CompressionFormat engineFormat;
    const char* extension;
};

const FormatCase kFormats[] = {
    {Format::Zip, CompressionFormat::Zip, "zip"},
    {Format::SevenZip, CompressionFormat::SevenZip, "7z"},
};

// Each call uses a new library and extractor, so nothing carries over between runs. Besides
// returning the result, it checks that success and ExtractError::None go together. The error and
// its text are copied out because the extractor ends with the call.
bool Extract(const fs::path& archivePath, CompressionFormat format, const fs::path& dest,
             ExtractError* error = nullptr, std::string* text = nullptr, bool joined = false) {
    SevenZip::SevenZipLibrary library;
    EXPECT_TRUE(library.Load("7za.dll"));
    SevenZip::SevenZipExtractor extractor(library, archivePath.string());
    extractor.SetCompressionFormat(format);
    extractor.SetJoinedNames(joined);
    bool ok = extractor.ExtractArchive(dest.string());
    if (error) *error = extractor.LastError();
    if (text) *text = extractor.LastErrorText();
    EXPECT_EQ(ok, extractor.LastError() == ExtractError::None);
    return ok;
}

// Empty and "." parts are dropped, so "./game//data/" becomes "game/data", and "." becomes an
// empty name, which is not a refusal. Only a part that is exactly ".." is refused, hence
// "a..b/..c" passes. "game\.." is refused although it would end up in the destination itself.
TEST(SafeEntryPath, NormalisesOrRefusesNames) {
    const struct {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"game/bin/run.exe", "game/bin/run.exe"},
        {"game\\bin\\run.exe", "game/bin/run.exe"},
        {"./game//data/", "game/data"},
        {".", ""},
        {"", ""},
        {"a..b/..c", "a..b/..c"},
        {"../x", std::nullopt},
        {"..\\x", std::nullopt},
        {"game/../../x", std::nullopt},
        {"game\\..", std::nullopt},
        {"/abs", std::nullopt},
        {"\\abs", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SevenZip::SafeEntryPath(c.name), c.expected) << c.name;
}

TEST(SevenZipExtractor, ExtractsZipAnd7zWithContentModesAndLinks) {
    // 800,000 bytes in all: a part that hardly compresses followed by one that compresses very
    // well.
    const std::string big = Noise(300000, 1) + std::string(500000, 'a');
    const std::vector<Entry> entries = {
        {"game/", "", Kind::Dir, 0755},
        {"game/bin/run.sh", "#!/bin/sh\necho hi\n", Kind::File, 04755},
        {"game/data.bin", big, Kind::File, 0644},
        {"game\\win\\setup.txt", "setup", Kind::File, 0644},
        {"游戏/说明.txt", "readme", Kind::File, 0644},
        {"game/empty.txt", "", Kind::File, 0600},
        {"game/current", "data.bin", Kind::Symlink, 0777},
    };
    const fs::path cwd = fs::current_path();
    // umask can only be read by setting it, so it is set to 0 and put back at once. The value is
    // needed because created files lose the bits it names.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.extension);
        TempDir dir;
        fs::path archivePath = dir.path() / (std::string("game.") + f.extension);
        ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, entries));
        fs::path dest = dir.path() / "install folder";

        ASSERT_TRUE(Extract(archivePath, f.engineFormat, dest));
        // The process's working folder is left as it was.
        EXPECT_EQ(fs::current_path(), cwd);

        EXPECT_EQ(ReadFile(dest / "game/bin/run.sh"), entries[1].data);
        EXPECT_EQ(ReadFile(dest / "game/data.bin"), big);
        EXPECT_EQ(ReadFile(dest / "game/win/setup.txt"), "setup");
        EXPECT_EQ(ReadFile(dest / "游戏/说明.txt"), "readme");
        // ReadFile returns an empty string for a missing file too, so an empty file has to be
        // checked by its type.
        EXPECT_TRUE(fs::is_regular_file(dest / "game/empty.txt"));
        EXPECT_TRUE(fs::is_symlink(dest / "game/current"));
        // The target "data.bin" is relative to the link's own folder, so reading through the link
        // reaches game/data.bin.
        EXPECT_EQ(ReadFile(dest / "game/current"), big);

        struct stat st {};
        ASSERT_EQ(::stat((dest / "game/bin/run.sh").c_str(), &st), 0);
        // The mask 07777 includes the set-id bits, so a kept 04000 would show up here. With a
        // umask of 022 the stored 04755 has to come out as 0755, and with 077 as 0700.
        EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << "execute bits kept, set-id dropped";
        ASSERT_EQ(::stat((dest / "game/empty.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u & ~mask);
        // The time is the fixed one WriteArchive gives each entry.
        EXPECT_EQ(st.st_mtime, 1700000000);

        // A second install over the first overwrites it.
        ASSERT_TRUE(Extract(archivePath, f.engineFormat, dest));
        EXPECT_EQ(ReadFile(dest / "game/data.bin"), big);
    }
}

// Installs run side by side, each extraction with a working folder of its own.
TEST(SevenZipExtractor, ConcurrentExtractionsKeepToTheirFolders) {
    TempDir dir;
    constexpr int kJobs = 6;
    std::vector<fs::path> archives;
    for (int i = 0; i < kJobs; ++i) {
        std::vector<Entry> entries;
        // The files are spread over d0 to d3, ten in each. Their text names the job, so a file
        // that strayed into another job's folder would be noticed.
        for (int f = 0; f < 40; ++f)
            entries.push_back({"d" + std::to_string(f % 4) + "/f" + std::to_string(f),
                               "job " + std::to_string(i) + " file " + std::to_string(f)});
        const FormatCase& format = kFormats[i % 2];
        archives.push_back(dir.path() / ("a" + std::to_string(i) + "." + format.extension));
        ASSERT_TRUE(WriteArchive(archives.back().string(), format.format, entries));
    }
    const fs::path cwd = fs::current_path();
    std::vector<std::thread> jobs;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < kJobs; ++i) {
        // `i` is captured by value because the loop goes on changing it. The other captures are
        // references, which hold because every thread is joined before they go out of scope.
        jobs.emplace_back([&, i] {
            SevenZip::SevenZipLibrary library;
            // A failed load needs no check here: extraction then fails and the count of successes
            // comes out short.
            library.Load();
            SevenZip::SevenZipExtractor extractor(library, archives[i].string());
            extractor.SetCompressionFormat(kFormats[i % 2].engineFormat);
            if (extractor.ExtractArchive((dir.path() / ("out" + std::to_string(i))).string()))
                ++succeeded;
        });
    }
    for (std::thread& job : jobs) job.join();
    EXPECT_EQ(succeeded, kJobs);
    // The working folder is shared by the whole process, so one job changing it would disturb the
    // others as well.
    EXPECT_EQ(fs::current_path(), cwd);
    for (int i = 0; i < kJobs; ++i) {
        fs::path out = dir.path() / ("out" + std::to_string(i));
        EXPECT_EQ(Snapshot(out).size(), 44u) << i;  // 40 files in 4 folders
        EXPECT_EQ(ReadFile(out / "d3/f39"), "job " + std::to_string(i) + " file 39");
    }
}

TEST(SevenZipExtractor, HostileEntriesWriteNothingOutsideTheFolder) {
    struct Case {
        Format format;
        CompressionFormat engineFormat;
        const char* label;
    };
    const Case cases[] = {
        {Format::Zip, CompressionFormat::Zip, "zip"},
        {Format::SevenZip, CompressionFormat::SevenZip, "7z"},
        // Hard links need a format that records them.
        {Format::Tar, CompressionFormat::Tar, "tar"},
    };
    for (const Case& c : cases) {
        for (bool joined : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (joined ? ", joined names" : ""));
            TempDir sandbox;
            const fs::path root = sandbox.path();
            // The destination lies two folders below root, so a name like ..\..\y would resolve to
            // root/y, still inside the sandbox, where the snapshots can see it.
            const fs::path dest = root / "downloads/game";
            fs::create_directories(dest);
            fs::create_directories(root / "outside");
            WriteFile(root / "victim.txt", "original");
            const std::string victim = (root / "victim.txt").string();
            const std::string outside = (root / "outside").string();

            // The order matters: each link comes before the entries that go through it, so an
            // extractor that had created the link would follow it when writing. ok.txt stays last
            // to show that extraction carries on after the refused entries.
            std::vector<Entry> entries = {
                {"../x", "dotdot"},
                {"..\\..\\y", "backslash dotdot"},
                {"sub/../../../z", "nested dotdot"},
                {(root / "abs").string(), "absolute"},
                {"\\" + (root / "abs2").string().substr(1), "backslash absolute"},
                // A link to a folder outside, then a file written through it.
                {"out", outside, Kind::Symlink},
                {"out/planted", "through absolute link"},
                {"rel", "../../../outside", Kind::Symlink},
                {"rel/planted2", "through relative link"},
                {"rel\\planted3", "through relative link, backslash"},
                // A link to a file outside, then data for the link's name.
                {"victim", victim, Kind::Symlink},
                {"victim", "overwritten"},
                {"hard", victim, Kind::Hardlink},
                {"hard2", "../../victim.txt", Kind::Hardlink},
                {"hard", "written through hard link"},
                {"ok.txt", "fine"},
            };
            // Only tar records device files; a named pipe stands for them.
            if (c.format == Format::Tar)
                entries.insert(entries.end() - 1, {"pipe", "", Kind::Fifo});
            fs::path archivePath = root / "hostile.bin";
            ASSERT_TRUE(WriteArchive(archivePath.string(), c.format, entries));
            // Taken once the archive is written, so the archive itself is among the files that
            // must not change.
            const auto before = Snapshot(root);

            ExtractError error = ExtractError::None;
            EXPECT_FALSE(Extract(archivePath, c.engineFormat, dest, &error, nullptr, joined));
            EXPECT_EQ(error, ExtractError::UnsafeEntry);

            auto after = Snapshot(root);
            for (auto it = after.begin(); it != after.end();) {
                // rfind with position 0 is a prefix test. What lies under downloads may change and
                // is dropped from both maps; the rest must be equal. erase returns the next
                // iterator, which keeps the loop valid.
                it = it->first.rfind("downloads", 0) == 0 ? after.erase(it) : std::next(it);
            }
            auto expected = before;
            std::erase_if(expected,
                          [](const auto& e) { return e.first.rfind("downloads", 0) == 0; });
            EXPECT_EQ(after, expected);
            EXPECT_EQ(ReadFile(victim), "original");
            EXPECT_TRUE(fs::is_empty(root / "outside"));

            // Nothing came in under a name holding "..", and the safe entry still did.
            for (const auto& [path, content] : Snapshot(dest)) {
                EXPECT_EQ(path.find(".."), std::string::npos) << path;
                // symlink_status looks at the entry itself, so a link counts as a link and a named
                // pipe would match none of the three kinds below.
                auto status = fs::symlink_status(dest / path);
                EXPECT_TRUE(fs::is_regular_file(status) || fs::is_directory(status) ||
                            fs::is_symlink(status))
                    << path;
            }
            EXPECT_EQ(ReadFile(dest / "ok.txt"), "fine");
        }
    }
}

TEST(SevenZipExtractor, DamagedArchivesFailCleanly) {
    // The noise keeps the archive at roughly 200,000 bytes, so a quarter of the way in, where the
    // bytes are flipped, falls in the packed content of a.bin.
    std::vector<Entry> entries = {{"a.bin", Noise(200000, 2)}, {"b.txt", std::string(100000, 'b')}};
    TempDir dir;
    for (const FormatCase& f : kFormats) {
        fs::path good = dir.path() / (std::string("good.") + f.extension);
        ASSERT_TRUE(WriteArchive(good.string(), f.format, entries));
        const std::string bytes = ReadFile(good);

        std::string flipped = bytes;
        // XOR with a nonzero value changes each of the 64 bytes for certain.
        for (size_t i = bytes.size() / 4; i < bytes.size() / 4 + 64; ++i) flipped[i] ^= 0x5a;
        // Zip and 7z keep their index at the end, so the truncated copies lose it even though the
        // content of earlier entries is still there.
        const struct {
            const char* label;
            std::string content;
            CompressionFormat engineFormat;
        } cases[] = {
            {"truncated to half", bytes.substr(0, bytes.size() / 2), f.engineFormat},
            {"truncated at three quarters", bytes.substr(0, bytes.size() * 3 / 4), f.engineFormat},
            {"only the first bytes", bytes.substr(0, 40), f.engineFormat},
            {"bytes flipped", flipped, f.engineFormat},
            {"empty file", "", f.engineFormat},
            {"plain text", "this is not an archive\n", f.engineFormat},
            {"the other format", bytes,
             f.engineFormat == CompressionFormat::Zip ? CompressionFormat::SevenZip
                                                      : CompressionFormat::Zip},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.extension) + ": " + c.label);
            fs::path damaged = dir.path() / "damaged";
            WriteFile(damaged, c.content);
            ExtractError error = ExtractError::None;
            std::string text;
            EXPECT_FALSE(Extract(damaged, c.engineFormat, dir.path() / "out", &error, &text));
            // Either error will do, since damage may be noticed while opening the archive or only
            // while unpacking it.
            EXPECT_TRUE(error == ExtractError::OpenFailed || error == ExtractError::Damaged)
                << static_cast<int>(error) << " " << text;
            // Extraction may have got part of the way, and the next case should begin without its
            // output.
            fs::remove_all(dir.path() / "out");
        }
    }
}

TEST(SevenZipExtractor, MissingArchiveUnusableFolderOrUnloadedLibraryFail) {
    TempDir dir;
    fs::path archivePath = dir.path() / "a.zip";
    ASSERT_TRUE(WriteArchive(archivePath.string(), Format::Zip, {{"a.txt", "a"}}));
    // A regular file used as the destination below, where no folder can be made.
    WriteFile(dir.path() / "file", "x");

    ExtractError error = ExtractError::None;
    EXPECT_FALSE(
        Extract(dir.path() / "missing.zip", CompressionFormat::Zip, dir.path() / "o", &error));
    EXPECT_EQ(error, ExtractError::OpenFailed);
    EXPECT_FALSE(Extract(archivePath, CompressionFormat::Zip, dir.path() / "file", &error));
    EXPECT_EQ(error, ExtractError::WriteFailed);
    // An empty destination is reported as WriteFailed, not taken to mean the current folder.
    EXPECT_FALSE(Extract(archivePath, CompressionFormat::Zip, "", &error));
    EXPECT_EQ(error, ExtractError::WriteFailed);

    // The extractor is built on a library that is not loaded yet. After Load the same extractor
    // succeeds, so the library's state is looked at when extracting, and an earlier failure does
    // not stick.
    SevenZip::SevenZipLibrary library;
    SevenZip::SevenZipExtractor extractor(library, archivePath.string());
    extractor.SetCompressionFormat(CompressionFormat::Zip);
    EXPECT_FALSE(extractor.ExtractArchive((dir.path() / "o").string()));
    EXPECT_EQ(extractor.LastError(), ExtractError::NotLoaded);
    EXPECT_TRUE(library.Load());
    EXPECT_TRUE(extractor.ExtractArchive((dir.path() / "o").string()));
    EXPECT_EQ(ReadFile(dir.path() / "o/a.txt"), "a");
}

}  // namespace

namespace {

// Where a link at `link` leads, every link on the way resolved (missing ends allowed).
fs::path Resolved(const fs::path& link) {
    std::error_code ec;
    // On an error the result is an empty path, which IsInside counts as outside.
    return fs::weakly_canonical(link, ec);
}

// Compares the text of the paths only, so links must be resolved first. For the folder /d/game,
// /d/game/a gives "a" and is inside, while /d/x gives "../x" and is not. The folder itself gives
// "." and counts as inside, which a link to "." relies on.
bool IsInside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// A link is kept only when no way of following it (through the archive's other links too)
// leaves the folder; an entry named like the archive cannot turn the archive into a link.
TEST(SevenZipExtractor, LinksAreKeptOnlyWhenTheyStayInside) {
    struct Case {
        Format format;
        CompressionFormat engineFormat;
        const char* extension;
    };
    const Case formats[] = {
        {Format::Zip, CompressionFormat::Zip, "zip"},
        {Format::SevenZip, CompressionFormat::SevenZip, "7z"},
        {Format::Tar, CompressionFormat::Tar, "tar"},
    };
    struct Link {
        std::string name, target;
        bool kept;
    };
    for (const Case& f : formats) {
        SCOPED_TRACE(f.extension);
        TempDir sandbox;
        const fs::path dest = sandbox.path() / "downloads/game";
        fs::create_directories(dest);
        const fs::path victim = sandbox.path() / "victim.txt";
        WriteFile(victim, "original");
        const std::string archiveName = std::string("game.") + f.extension;
        // Targets are judged from the link's own folder: "../../ok.txt" in sub/deep reaches
        // ok.txt, while "../../victim.txt" in sub climbs one level too far. "abs" is refused
        // although it names a file inside, because its target is absolute. The last entry bears
        // the name of the archive being read, which lies in the destination.
        const std::vector<Link> links = {
            {"sub/back", "../ok.txt", true},
            {"here", "sub/back", true},
            {"self", ".", true},
            {"sub/deep/up2", "../../ok.txt", true},
            {"up", "self/..", false},  // "." then "..": the folder's parent
            {"upup", "here/../..", false},
            {"sub/far", "../../victim.txt", false},
            {"sub/deep/far", "../../../x", false},
            {"dotdot", "sub/../../x", false},
            {"abs", (dest / "ok.txt").string(), false},
            {"victim", victim.string(), false},
            {archiveName, victim.string(), false},
        };
        std::vector<Entry> entries = {{"ok.txt", "fine"}, {"sub/deep/", "", Kind::Dir, 0755}};
        for (const Link& l : links) entries.push_back({l.name, l.target, Kind::Symlink});
        // A hard link to a link that stays inside from its own folder only.
        if (f.format == Format::Tar) entries.push_back({"hard", "sub/deep/up2", Kind::Hardlink});
        const fs::path archivePath = dest / archiveName;
        ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, entries));
        const std::string archiveBytes = ReadFile(archivePath);

        ExtractError error = ExtractError::None;
        EXPECT_FALSE(Extract(archivePath, f.engineFormat, dest, &error));
        EXPECT_EQ(error, ExtractError::UnsafeEntry);
        for (const Link& l : links) {
            // A regular file stays under this name, the archive itself, and it is checked
            // separately below.
            if (l.name == archiveName) continue;
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(dest / l.name)), l.kept) << l.name;
        }
        // "hard" would give the link sub/deep/up2 a second name directly in the destination, from
        // where "../../ok.txt" leads two folders out. Only the tar archive holds this entry; for
        // the others the check holds trivially.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "hard")));
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(archivePath)));
        EXPECT_EQ(ReadFile(archivePath), archiveBytes);
        // Goes through two links, here to sub/back and from there to ../ok.txt, so links that lead
        // to other links still work.
        EXPECT_EQ(ReadFile(dest / "here"), "fine");
        // The iterator does not descend through links to folders, so "self", which points at its
        // own folder, causes no endless walk.
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::end(it); ++it) {
            if (it->is_symlink()) {
                EXPECT_TRUE(IsInside(Resolved(it->path()), dest)) << it->path();
            }
        }
        EXPECT_EQ(ReadFile(victim), "original");
    }
}

using test_disk::SmallDisk;

TEST(SevenZipExtractor, AFullDiskFailsTheExtraction) {
    TempDir dir;
    // Declared after `dir` and so destroyed before it, while the folder that holds the disk still
    // exists.
    SmallDisk disk(dir.path() / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::vector<Entry> many;
    // Twelve parts of 256 KiB make 3 MiB. Each would fit on the 1 MiB disk alone, but not all
    // together.
    for (int i = 0; i < 12; ++i)
        many.push_back({"part" + std::to_string(i), std::string(256 * 1024, 'q')});
    const struct {
        const char* label;
        std::vector<Entry> entries;
    } cases[] = {
        {"one entry larger than the disk", {{"big.bin", std::string(3 << 20, 'b')}}},
        {"entries that fill the disk one after another", many},
    };
    for (const FormatCase& f : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.extension) + ": " + c.label);
            // The archive lies outside the small disk, so only the extracted files use up its
            // room.
            const fs::path archivePath = dir.path() / (std::string("a.") + f.extension);
            ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, c.entries));
            const fs::path dest = dir.path() / "disk/game";
            ExtractError error = ExtractError::None;
            std::string text;
            EXPECT_FALSE(Extract(archivePath, f.engineFormat, dest, &error, &text));
            EXPECT_EQ(error, ExtractError::DiskFull) << text;
            // Leftovers would take room from the next case.
            fs::remove_all(dest);
        }
    }
}

TEST(SevenZipExtractor, ArchivesThatUnpackPastTheLimitAreRefused) {
    constexpr size_t kLimit = 1 << 20;
    // Four quarters are exactly the limit of 1 MiB and must pass, so the limit is inclusive. Eight
    // make 2 MiB with no single entry above the limit, which fails only if sizes are added up
    // across entries.
    const size_t quarter = kLimit / 4;
    std::vector<Entry> eight, four;
    for (int i = 0; i < 8; ++i)
        eight.push_back({"p" + std::to_string(i), std::string(quarter, 'e')});
    for (int i = 0; i < 4; ++i)
        four.push_back({"p" + std::to_string(i), std::string(quarter, 'f')});
    const struct {
        const char* label;
        std::vector<Entry> entries;
        bool ok;
    } cases[] = {
        {"one entry of twice the limit", {{"big.bin", std::string(2 * kLimit, 'b')}}, false},
        {"entries of twice the limit together", eight, false},
        {"exactly the limit", four, true},
    };
    TempDir dir;
    for (const FormatCase& f : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.extension) + ": " + c.label);
            const fs::path archivePath = dir.path() / (std::string("a.") + f.extension);
            ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, c.entries));
            const fs::path dest = dir.path() / "out";
            SevenZip::SevenZipLibrary library;
            ASSERT_TRUE(library.Load());
            SevenZip::SevenZipExtractor extractor(library, archivePath.string());
            extractor.SetCompressionFormat(f.engineFormat);
            extractor.SetSizeLimit(kLimit);
            EXPECT_EQ(extractor.ExtractArchive(dest.string()), c.ok);
            EXPECT_EQ(extractor.LastError(), c.ok ? ExtractError::None : ExtractError::TooLarge)
                << extractor.LastErrorText();
            size_t written = 0;
            // A refused archive takes what it wrote away again, and the folder made for it.
            EXPECT_EQ(fs::exists(dest), c.ok);
            if (fs::exists(dest)) {
                for (const auto& entry : fs::recursive_directory_iterator(dest))
                    if (entry.is_regular_file()) written += entry.file_size();
            }
            EXPECT_LE(written, kLimit);
            fs::remove_all(dest);
        }
    }
}

// An archive of more entries than the limit writes nothing, not even its destination; one of
// exactly the limit is extracted whole.
TEST(SevenZipExtractor, ArchivesOfMoreEntriesThanTheLimitAreRefusedBeforeAnythingIsWritten) {
    constexpr size_t kLimit = 40;
    std::vector<Entry> atLimit;
    // 20 folders and 20 files make 40 entries, so folder entries count towards the limit like
    // files.
    for (size_t i = 0; i < kLimit / 2; ++i) {
        atLimit.push_back({"d" + std::to_string(i), "", Kind::Dir});
        atLimit.push_back({"d" + std::to_string(i) + "/f", "data " + std::to_string(i)});
    }
    std::vector<Entry> pastLimit = atLimit;
    pastLimit.push_back({"last", "x"});
    TempDir dir;
    for (const FormatCase& f : kFormats) {
        for (const bool existing : {false, true}) {
            for (const auto* entries : {&atLimit, &pastLimit}) {
                // The loop runs over pointers to the two lists, so the address tells which one is
                // in use.
                const bool ok = entries == &atLimit;
                SCOPED_TRACE(std::string(f.extension) + (ok ? ": at" : ": past") + " the limit" +
                             (existing ? ", into a folder with a file" : ""));
                const fs::path archivePath = dir.path() / (std::string("many.") + f.extension);
                ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, *entries));
                const fs::path dest = dir.path() / "out";
                if (existing) {
                    fs::create_directories(dest);
                    WriteFile(dest / "kept", "kept");
                }
                // recursive_directory_iterator throws on a folder that does not exist, so a
                // snapshot is taken only where one was made.
                const auto before =
                    existing ? Snapshot(dest) : std::map<std::string, std::string>();
                SevenZip::SevenZipLibrary library;
                ASSERT_TRUE(library.Load());
                SevenZip::SevenZipExtractor extractor(library, archivePath.string());
                extractor.SetCompressionFormat(f.engineFormat);
                extractor.SetEntryLimit(kLimit);
                EXPECT_EQ(extractor.ExtractArchive(dest.string()), ok);
                EXPECT_EQ(extractor.LastError(),
                          ok ? ExtractError::None : ExtractError::TooManyEntries)
                    << extractor.LastErrorText();
                if (ok) {
                    EXPECT_EQ(extractor.ExtractedCount(), kLimit);
                    // The file that was there before adds one path, making 41, but it does not
                    // count towards the entry limit.
                    EXPECT_EQ(Snapshot(dest).size(), kLimit + (existing ? 1 : 0));
                } else if (existing) {
                    EXPECT_EQ(Snapshot(dest), before);
                } else {
                    EXPECT_FALSE(fs::exists(dest));
                }
                fs::remove_all(dest);
            }
        }
    }
}

// Without a limit of its own an extractor refuses more entries than any game is made of.
TEST(SevenZipExtractor, TheDefaultEntryLimitRefusesAnArchiveOfEmptyFiles) {
    // One entry more than the default allows. An Entry left at its defaults is an empty regular
    // file, so each needs only a name, and the refusal cannot come from the size of the content.
    std::vector<Entry> entries(SevenZip::kDefaultEntryLimit + 1);
    for (size_t i = 0; i < entries.size(); ++i) entries[i].name = std::to_string(i);
    TempDir dir;
    const fs::path archivePath = dir.path() / "empty-files.7z";
    ASSERT_TRUE(WriteArchive(archivePath.string(), Format::SevenZip, entries));
    ExtractError error = ExtractError::None;
    EXPECT_FALSE(Extract(archivePath, CompressionFormat::SevenZip, dir.path() / "out", &error));
    EXPECT_EQ(error, ExtractError::TooManyEntries);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

namespace {

// A path of `depth` names: `depth - 1` folders below `top`, then `leaf`.
std::string DeepName(const std::string& top, size_t depth, const std::string& leaf) {
    std::string name = top;
    // `top` and `leaf` are two of the names, so the loop adds depth - 2. For depth 4, "t" and "f"
    // it runs twice and gives "t/d/d/f". A depth of 1 gives the leaf alone.
    for (size_t i = 2; i < depth; ++i) name += "/d";
    return depth > 1 ? name + "/" + leaf : leaf;
}

std::string Backslashed(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Extracts with the given bounds (0 keeps the extractor's own); the error it ends with.
ExtractError ExtractWithBounds(const fs::path& archivePath, CompressionFormat format,
                               const fs::path& dest, size_t depth = 0, size_t folders = 0) {
    SevenZip::SevenZipLibrary library;
    EXPECT_TRUE(library.Load());
    SevenZip::SevenZipExtractor extractor(library, archivePath.string());
    extractor.SetCompressionFormat(format);
    if (depth) extractor.SetDepthLimit(depth);
    if (folders) extractor.SetFolderLimit(folders);
    const bool ok = extractor.ExtractArchive(dest.string());
    EXPECT_EQ(ok, extractor.LastError() == ExtractError::None) << extractor.LastErrorText();
    return extractor.LastError();
}

}  // namespace

// An archive whose names lie deeper than any game's files, or make more folders than any game
// has, is refused before anything is written: its destination is left as it was (or not made).
// One just within both bounds is extracted whole.
TEST(SevenZipExtractor, ArchivesTooDeepOrOfTooManyFoldersAreRefusedBeforeAnythingIsWritten) {
    std::vector<Entry> manyFolders;  // 8 folders: a, a/b .. a/b/c/d/e/f/g/h in one path
    manyFolders.push_back({"a/b/c/d/e/f/g/h/file", "data"});
    std::vector<Entry> tooManyFolders = manyFolders;
    tooManyFolders.push_back({"other/file", "data"});  // a ninth
    std::vector<Entry> tooManyExplicit = manyFolders;
    tooManyExplicit.push_back({"empty", "", Kind::Dir});  // a ninth, as a folder entry
    // The default depth bound is 64 names, with the file's own name counted. In the cases that are
    // too deep, "first" stands before the deep entry, so an extractor that checked names only as
    // it reached them would already have written it.
    const struct {
        const char* label;
        std::vector<Entry> entries;
        size_t folderLimit;  // 0: the extractor's own
        ExtractError error;
    } cases[] = {
        {"a file 64 names deep", {{DeepName("t", 64, "file"), "deep"}}, 0, ExtractError::None},
        {"a file 65 names deep",
         {{"first", "1"}, {DeepName("t", 65, "file"), "deep"}},
         0,
         ExtractError::TooDeep},
        {"a folder 65 names deep",
         {{"first", "1"}, {DeepName("t", 65, "folder"), "", Kind::Dir}},
         0,
         ExtractError::TooDeep},
        {"a file 65 names deep, \\ between them",
         {{"first", "1"}, {Backslashed(DeepName("t", 65, "file")), "deep"}},
         0,
         ExtractError::TooDeep},
        {"8 folders", manyFolders, 8, ExtractError::None},
        {"9 folders, one only implied by a file's name", tooManyFolders, 8,
         ExtractError::TooManyFolders},
        {"9 folders, one a folder entry", tooManyExplicit, 8, ExtractError::TooManyFolders},
    };
    TempDir dir;
    for (const FormatCase& f : kFormats) {
        for (const bool existing : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(f.extension) + ": " + c.label +
                             (existing ? ", into a folder with a file" : ""));
                const fs::path archivePath = dir.path() / (std::string("a.") + f.extension);
                ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, c.entries));
                const fs::path dest = dir.path() / "out";
                // The folder "old" is not part of the archive: "8 folders" with a limit of 8 must
                // still pass here, so folders already present do not count.
                if (existing) {
                    fs::create_directories(dest / "old");
                    WriteFile(dest / "old" / "kept", "kept");
                }
                const auto before =
                    existing ? Snapshot(dest) : std::map<std::string, std::string>();
                // The depth is passed as 0, so the extractor's own depth bound holds even where
                // the folder limit is set.
                EXPECT_EQ(ExtractWithBounds(archivePath, f.engineFormat, dest, 0, c.folderLimit),
                          c.error);
                if (c.error == ExtractError::None) {
                    for (const Entry& e : c.entries) {
                        std::string name = e.name;
                        std::replace(name.begin(), name.end(), '\\', '/');
                        EXPECT_TRUE(fs::exists(dest / name)) << name;
                    }
                } else if (existing) {
                    EXPECT_EQ(Snapshot(dest), before);
                } else {
                    EXPECT_FALSE(fs::exists(dest));
                }
                fs::remove_all(dest);
            }
        }
    }
}

// The bounds an extractor has without being told: a 7z of a few kilobytes whose 2,000 files lie
// 1,000 folders deep each, and one of 100,001 files that make 200,002 folders between them,
// write nothing.
TEST(SevenZipExtractor, TheDefaultBoundsRefuseDeepAndFolderHeavyArchives) {
    std::vector<Entry> deep;
    // 1,001 names are 1,000 folders and the file "f". The number at the top differs for each file,
    // so no two share a folder.
    for (int i = 0; i < 2000; ++i) deep.push_back({DeepName(std::to_string(i), 1001, "f"), ""});
    std::vector<Entry> folders;
    // The bound is inclusive, which gives half the limit plus one files. Each implies two folders,
    // such as 7 and 7/s, so together they go past the limit, while a name of three parts stays far
    // from the depth bound.
    for (size_t i = 0; i <= SevenZip::kDefaultFolderLimit / 2; ++i)
        folders.push_back({std::to_string(i) + "/s/f", ""});
    // Pointers spare a second copy of the two long lists.
    const struct {
        const char* label;
        const std::vector<Entry>* entries;
        ExtractError error;
    } cases[] = {
        {"2,000 files 1,000 folders deep", &deep, ExtractError::TooDeep},
        {"200,002 folders", &folders, ExtractError::TooManyFolders},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path archivePath = dir.path() / "a.7z";
        ASSERT_TRUE(WriteArchive(archivePath.string(), Format::SevenZip, *c.entries));
        EXPECT_EQ(ExtractWithBounds(archivePath, CompressionFormat::SevenZip, dir.path() / "out"),
                  c.error);
        EXPECT_FALSE(fs::exists(dir.path() / "out"));
    }
}

// An archive stopped part-way, by the size limit or by a disk that runs out of room or of
// inodes, takes away again every file, link and folder it made, in folders that were there
// before as in its own; what was there before stays as it was.
TEST(SevenZipExtractor, AnArchiveStoppedPartWayLeavesNothingItMade) {
    constexpr size_t kLimit = 64 * 1024;
    // The small files before big.bin add up to 5,000 bytes, far below the 64 KiB limit, so the
    // stop comes at big.bin with its 128 KiB. By then there are files in old and new folders, a
    // link, and a folder without write permission that has content, and taking all of these away
    // again is what is tested.
    const std::vector<Entry> entries = {
        {"old/new.bin", std::string(1000, 'n')},
        {"old/sub/inner.bin", std::string(1000, 'i')},
        {"fresh/a/b/c.bin", std::string(1000, 'c')},
        {"locked", "", Kind::Dir, 0555},
        {"locked/inside/x.bin", std::string(1000, 'x')},
        {"top.bin", std::string(1000, 't')},
        {"link", "top.bin", Kind::Symlink},
        {"big.bin", std::string(2 * kLimit, 'b')},
        {"after.bin", "never"},
    };
    TempDir dir;
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.extension);
        const fs::path archivePath = dir.path() / (std::string("a.") + f.extension);
        ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, entries));
        // Some of the archive's folders, old and old/sub, exist beforehand and have to stay, while
        // new files in them have to go.
        const fs::path dest = dir.path() / "out";
        fs::create_directories(dest / "old" / "sub");
        WriteFile(dest / "old" / "kept", "kept");
        WriteFile(dest / "kept", "kept too");
        const auto before = Snapshot(dest);
        SevenZip::SevenZipLibrary library;
        ASSERT_TRUE(library.Load());
        SevenZip::SevenZipExtractor extractor(library, archivePath.string());
        extractor.SetCompressionFormat(f.engineFormat);
        extractor.SetSizeLimit(kLimit);
        EXPECT_FALSE(extractor.ExtractArchive(dest.string()));
        EXPECT_EQ(extractor.LastError(), ExtractError::TooLarge) << extractor.LastErrorText();
        EXPECT_GE(extractor.ExtractedCount(), 5u);  // it wrote files before the big one
        EXPECT_EQ(Snapshot(dest), before);
        // With the destination gone, the same extractor runs again and now has to create the
        // folder itself, so what it removes must follow from this run and not from the one before.
        fs::remove_all(dest);
        // Into a folder it made itself: that goes too.
        EXPECT_FALSE(extractor.ExtractArchive(dest.string()));
        EXPECT_EQ(extractor.LastError(), ExtractError::TooLarge);
        EXPECT_FALSE(fs::exists(dest));
    }

    // A disk of few inodes: the archive's folders use them up part-way.
    SmallDisk disk(dir.path() / "disk", "4m,nr_inodes=400");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::vector<Entry> deep;
    // Each file needs 59 folders and itself, so 40 of them would take 2,400 inodes where the disk
    // has 400. At 60 names the paths stay within the default depth bound, so the refusal has to
    // come from the disk.
    for (int i = 0; i < 40; ++i) deep.push_back({DeepName(std::to_string(i), 60, "f"), "x"});
    const fs::path dest = dir.path() / "disk" / "game";
    fs::create_directories(dest);
    WriteFile(dest / "game.7z", "the download");
    const auto before = Snapshot(dest);
    // The count of free inodes is taken after the destination and its file are made, so it is the
    // state each run has to return to.
    struct statvfs empty {};
    ASSERT_EQ(statvfs(dest.c_str(), &empty), 0);
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(std::string(f.extension) + " on a disk of 400 inodes");
        const fs::path archivePath = dir.path() / (std::string("deep.") + f.extension);
        ASSERT_TRUE(WriteArchive(archivePath.string(), f.format, deep));
        ExtractError error = ExtractError::None;
        std::string text;
        EXPECT_FALSE(Extract(archivePath, f.engineFormat, dest, &error, &text));
        // Running out of inodes gives the same system error as running out of room, so both are
        // reported as DiskFull.
        EXPECT_EQ(error, ExtractError::DiskFull) << text;
        EXPECT_EQ(Snapshot(dest), before);
        struct statvfs after {};
        ASSERT_EQ(statvfs(dest.c_str(), &after), 0);
        // Equal counts show that no inode stays in use, which goes beyond the paths a snapshot can
        // list.
        EXPECT_EQ(after.f_ffree, empty.f_ffree);
    }
}
