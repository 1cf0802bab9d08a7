/*
 * Feeds generated PE images to the version and icon readers and checks that they return either the
 * right content or nullopt. MakeSample gives a complete image, and ExpectedIco builds the icon
 * file it should yield from the same image bytes. The first tests cover complete images and
 * missing resources; the later ones overwrite fields through the offsets kept in PeImage, then cut
 * and damage the image at every byte. ReadPe functions take a path, ParsePe functions the bytes.
 */
#include "platform/device/pe_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pe_builder.h"

namespace {

using namespace device_test;
using device::MakeFileVersion;

// The resource type numbers Windows uses for icon images, icon groups and version information.
constexpr uint32_t kIcon = 3, kGroup = 14, kVersion = 16;
const uint64_t kFileVersion = MakeFileVersion(6, 3, 9600, 17415);

struct Sample {
    PeImage image;
    // Kept beside the image so that the expected icon file can be built from the originals and not
    // from what was parsed.
    std::string small, large;  // the two icon images
};

// The group lists both icon images by size, id and length; its ids 1 and 2 must match those of the
// kIcon resources, or the reader cannot find the images.
Sample MakeSample(bool pe32plus = false) {
    Sample s;
    s.small = IconImage(1, 0x20);
    s.large = IconImage(2, 0xC0);
    s.image = BuildPe({{kVersion, 1, VersionBlob(kFileVersion)},
                       {kIcon, 1, s.small},
                       {kIcon, 2, s.large},
                       {kGroup, 101,
                        GroupBlob({{1, 1, static_cast<uint32_t>(s.small.size())},
                                   {2, 2, static_cast<uint32_t>(s.large.size())}})}},
                      pe32plus);
    return s;
}

// The .ico file that holds the given images, written out field by field.
std::string ExpectedIco(const std::vector<std::pair<int, std::string>>& images) {
    std::string ico;
    Append(ico, 0, 2);
    Append(ico, 1, 2);
    Append(ico, images.size(), 2);
    // Image data starts after the 6-byte header and 16 bytes per entry. For the two sample images
    // of 48 and 64 bytes, the offsets are 38 and then 86.
    uint32_t offset = 6 + 16 * images.size();
    for (const auto& [size, data] : images) {
        Append(ico, size, 1);
        Append(ico, size, 1);
        Append(ico, 0, 2);
        Append(ico, 1, 2);
        Append(ico, 32, 2);
        Append(ico, data.size(), 4);
        Append(ico, offset, 4);
        offset += data.size();
    }
    for (const auto& image : images) ico += image.second;
    return ico;
}

TEST(PeFile, ReadsVersionAndIconFromAFile) {
    // Both header forms are needed because the resource directory lies 16 bytes further on in
    // PE32+.
    for (bool pe32plus : {false, true}) {
        SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
        Sample s = MakeSample(pe32plus);
        char path[] = "/tmp/qor-pe-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, s.image.bytes.data(), s.image.bytes.size()),
                  static_cast<ssize_t>(s.image.bytes.size()));
        // The readers open the file by path themselves; the descriptor from mkstemp was needed
        // only to write it.
        close(fd);

        EXPECT_EQ(device::ReadPeFileVersion(path), kFileVersion);
        EXPECT_EQ(device::ReadPeIcon(path), ExpectedIco({{1, s.small}, {2, s.large}}));
        unlink(path);
    }
    EXPECT_EQ(device::ReadPeFileVersion("/nonexistent/ddraw.dll"), std::nullopt);
    // A folder can be opened for reading on Linux but has no bytes to read, so it must give
    // nullopt like a missing file.
    EXPECT_EQ(device::ReadPeIcon("/tmp"), std::nullopt);
}

// Rows remove or alter one part at a time. When a group names images 9 and 7 and only 7 exists,
// the icon is built from 7 alone and its count is 1; when none exists there is no icon at all. Of
// several groups the one with the lowest id is used, since BuildPe sorts them.
TEST(PeFile, IconGroupsAndVersionsWithPartsMissing) {
    const std::string image = IconImage(1, 0x55);
    const uint32_t n = static_cast<uint32_t>(image.size());
    // The altered version blocks use fixed positions: the signature is at byte 40 and the key at
    // byte 6. The replacement "W\0" is passed with its length, because the string would otherwise
    // end at the zero byte.
    const struct {
        const char* label;
        std::vector<Resource> resources;
        std::optional<std::string> ico;
        std::optional<uint64_t> version;
    } cases[] = {
        {"an image the group names is missing",
         {{kIcon, 7, image}, {kGroup, 1, GroupBlob({{1, 9, n}, {1, 7, n}})}},
         ExpectedIco({{1, image}}),
         std::nullopt},
        {"no image the group names",
         {{kIcon, 7, image}, {kGroup, 1, GroupBlob({{1, 9, n}})}},
         std::nullopt,
         std::nullopt},
        {"images without a group", {{kIcon, 7, image}}, std::nullopt, std::nullopt},
        {"first group counts",
         {{kIcon, 7, image},
          {kIcon, 8, IconImage(2, 1)},
          {kGroup, 1, GroupBlob({{1, 7, n}})},
          {kGroup, 2, GroupBlob({{2, 8, 64}})}},
         ExpectedIco({{1, image}}),
         std::nullopt},
        {"version only",
         {{kVersion, 1, VersionBlob(MakeFileVersion(4, 7, 0, 700))}},
         std::nullopt,
         MakeFileVersion(4, 7, 0, 700)},
        {"version block without its signature",
         {{kVersion, 1, VersionBlob(1).replace(40, 4, "XXXX")}},
         std::nullopt,
         std::nullopt},
        {"version block with another key",
         {{kVersion, 1, VersionBlob(1).replace(6, 2, "W\0", 2)}},
         std::nullopt,
         std::nullopt},
        {"version block cut short",
         {{kVersion, 1, VersionBlob(1).substr(0, 80)}},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PeImage pe = BuildPe(c.resources);
        EXPECT_EQ(device::ParsePeIcon(pe.bytes), c.ico);
        EXPECT_EQ(device::ParsePeFileVersion(pe.bytes), c.version);
    }
}

// Each row overwrites one field of a good image. The first table breaks something both readers
// depend on, so both must give nothing; the second breaks data that only one of them needs, and
// the other must still succeed.
TEST(PeFile, HostileHeadersAndTablesGiveNothing) {
    const Sample s = MakeSample();
    const PeImage& pe = s.image;
    const size_t opt = pe.optionalHeader, sec = pe.sectionTable, root = pe.resourceRoot;
    const size_t versionEntry = pe.dataEntry.at({kVersion, 1});
    const size_t group = pe.data.at({kGroup, 101});
    // Fixed positions follow from the PE header at 0x80: the section count is at 0x86 and the
    // optional header's size at 0x94. A size of 100 ends before the resource directory at opt +
    // 112, and a count of two directories excludes it too, as it is the third.
    const struct {
        const char* label;
        size_t at;
        uint64_t value;
        int bytes;
    } cases[] = {
        {"not MZ", 0, 0x4D4E, 2},
        {"PE header beyond the file", 0x3C, 0xFFFFFFF0u, 4},
        {"PE header at the last bytes", 0x3C, pe.bytes.size() - 2, 4},
        {"not PE", 0x80, 0x00004551, 4},
        {"no sections", 0x86, 0, 2},
        {"too many sections", 0x86, 0xFFFF, 2},
        {"optional header larger than the file", 0x94, 0xFFFF, 2},
        {"optional header without the resource entry", 0x94, 100, 2},
        {"unknown optional header", opt, 0x107, 2},
        {"two directories only", opt + 92, 2, 4},
        {"resources at no section", opt + 112, 0x9000, 4},
        {"section data beyond the file", sec + 20, 0xFFFFFF00u, 4},
        {"section without data", sec + 16, 0, 4},
        {"resource root with too many entries", root + 12, 0xFFFF, 2},
        {"resource root empty", root + 14, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = pe.bytes;
        Put(bytes, c.at, c.value, c.bytes);
        // Keeps the length equal to the good image even if a write were to run past its end.
        bytes.resize(pe.bytes.size());
        EXPECT_EQ(device::ParsePeFileVersion(bytes), std::nullopt);
        EXPECT_EQ(device::ParsePeIcon(bytes), std::nullopt);
    }

    // A data entry starts with the address and has the length 4 bytes later. In the root, the
    // first entry's offset is at 16 + 4, and 0x80000000 there means a folder at offset 0, the root
    // itself. In the group, the type is at byte 2 and the image count at byte 4.
    const struct {
        const char* label;
        size_t at;
        uint64_t value;
        int bytes;
        bool versionGone, iconGone;
    } partial[] = {
        {"version data of 4 GiB", versionEntry + 4, 0xFFFFFFFFu, 4, true, false},
        {"version data beyond the section", versionEntry, kResourceRva + 0x100000, 4, true, false},
        {"version data in the headers", versionEntry, 0x10, 4, true, false},
        // The first type entry is that of the icon images.
        {"image type pointing at the root itself", root + 20, 0x80000000u, 4, false, true},
        {"image type pointing beyond the section", root + 20, 0xFFFFFFFFu, 4, false, true},
        {"group of 65535 images", group + 4, 0xFFFF, 2, false, true},
        {"group of the wrong type", group + 2, 2, 2, false, true},
    };
    for (const auto& c : partial) {
        SCOPED_TRACE(c.label);
        std::string bytes = pe.bytes;
        Put(bytes, c.at, c.value, c.bytes);
        EXPECT_EQ(device::ParsePeFileVersion(bytes).has_value(), !c.versionGone);
        EXPECT_EQ(device::ParsePeIcon(bytes).has_value(), !c.iconGone);
    }
}

// Every cut and every single damaged byte of a good image reads nothing or
// what the whole image holds, and never outside the bytes (checked under ASan).
TEST(PeFile, EveryTruncationAndByteDamageIsSafe) {
    const Sample s = MakeSample();
    const std::string& good = s.image.bytes;
    const auto version = device::ParsePeFileVersion(good);
    const auto ico = device::ParsePeIcon(good);
    // If the whole image gave nothing, the comparisons below would be skipped throughout and the
    // test would pass without checking.
    ASSERT_TRUE(version && ico);
    for (size_t size = 0; size < good.size(); ++size) {
        // A copy of exactly `size` bytes, so a read past it is caught.
        std::string cut = good.substr(0, size);
        cut.shrink_to_fit();
        auto v = device::ParsePeFileVersion(cut);
        auto i = device::ParsePeIcon(cut);
        // Losing the result is allowed, but a result that differs from the whole image's is not,
        // so an icon missing some of its images would fail here.
        if (v) {
            EXPECT_EQ(v, version) << size;
        }
        if (i) {
            EXPECT_EQ(i, ico) << size;
        }
    }
    for (size_t at = 0; at < good.size(); ++at) {
        // The three values set all bits, clear them, or leave only the top one, which turns counts
        // and offsets very large, zero or negative if read as signed.
        for (char value : {'\xFF', '\x00', '\x80'}) {
            std::string bytes = good;
            bytes[at] = value;
            auto i = device::ParsePeIcon(bytes);
            (void)device::ParsePeFileVersion(bytes);
            // A damaged pixel byte yields a different icon of the same length, so equality cannot
            // be asked for. The limit is that the icon is no longer than the image it came from;
            // the version call is there only for the reads it makes.
            if (i) {
                EXPECT_LE(i->size(), good.size()) << at;
            }
        }
    }
}

}  // namespace
