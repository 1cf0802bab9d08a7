// Unpacking below a folder held open: the folder's name swapped for a link after it was opened
// leads nothing elsewhere, and the archive is read from the folder, never through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sevenzip/sevenzip_extractor.h"
#include "tests/platform/sevenzip/archive_maker.h"

namespace {

namespace fs = std::filesystem;
using sevenzip_test::Format;
using sevenzip_test::Kind;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SevenZipFolderHandle, AnUnpackBelowAHeldFolderIsNotLedAwayByASwap) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const struct {
        const char* label;
        Format format;
        SevenZip::CompressionFormat engine;
        bool joined;
    } cases[] = {
        {"zip", Format::Zip, SevenZip::CompressionFormat::Zip, false},
        {"7z", Format::SevenZip, SevenZip::CompressionFormat::SevenZip, false},
        {"zip, names joined", Format::Zip, SevenZip::CompressionFormat::Zip, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string pattern = (fs::temp_directory_path() / "qor-7z-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path root = pattern;
        const fs::path game = root / "games" / "g1";
        const fs::path planted = root / "planted";
        fs::create_directories(game);
        fs::create_directories(planted);
        ASSERT_TRUE(sevenzip_test::WriteArchive((game / "game.zip").string(), c.format,
                                                {{"bin/", "", Kind::Dir, 0777},
                                                 {"bin/game", "program", Kind::File, 0777},
                                                 {"data/a.txt", "a", Kind::File, 0666}}));
        const int fd = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Another account moves the folder away and puts a link to its own in its place.
        fs::rename(game, root / "games" / "moved");
        fs::create_directory_symlink(planted, game);

        SevenZip::SevenZipLibrary library;
        ASSERT_TRUE(library.Load());
        SevenZip::SevenZipExtractor extractor(library, "game.zip");
        extractor.SetCompressionFormat(c.engine);
        extractor.SetJoinedNames(c.joined);
        EXPECT_TRUE(extractor.ExtractArchiveAt(fd)) << extractor.LastErrorText();
        const fs::path moved = root / "games" / "moved";
        EXPECT_EQ(Slurp(moved / "bin" / "game"), "program");
        EXPECT_EQ(Slurp(moved / "data" / "a.txt"), "a");
        EXPECT_TRUE(fs::is_empty(planted));
        // Nothing unpacked is writable by group or others, whatever the archive says.
        struct stat st {};
        ASSERT_EQ(::stat((moved / "bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
        ASSERT_EQ(::stat((moved / "bin" / "game").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
        ASSERT_EQ(::stat((moved / "data" / "a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

        // An archive name that is a link in the folder is not followed.
        fs::rename(moved / "game.zip", planted / "game.zip");
        fs::create_symlink(planted / "game.zip", moved / "game.zip");
        EXPECT_FALSE(extractor.ExtractArchiveAt(fd));
        EXPECT_EQ(extractor.LastError(), SevenZip::ExtractError::OpenFailed);
        ::close(fd);
        fs::remove_all(root);
    }
}

}  // namespace
