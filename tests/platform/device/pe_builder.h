/*
 * Lays out byte strings field by field, so the tests need no binary fixtures. VersionBlob,
 * IconImage and GroupBlob make resource contents with Append; BuildPe places them behind PE
 * headers in a three-level resource tree and notes where each part landed. Tests use those offsets
 * with Put to change single fields of a finished image.
 */
#pragma once
// Builds small PE images with a resource section, for the resource reader's
// tests: a version resource, icon images and icon groups.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace device_test {

// Writes the low bytes of v in little-endian order: 0x5A4D in 2 bytes becomes 4D 5A, the text
// "MZ". Existing bytes are overwritten and not moved, and a gap before the position is filled with
// zeros. BuildPe relies on both to write tables out of order.
inline void Put(std::string& b, size_t at, uint64_t v, int bytes) {
    if (b.size() < at + bytes) b.resize(at + bytes, '\0');
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void Append(std::string& b, uint64_t v, int bytes) { Put(b, b.size(), v, bytes); }

struct Resource {
    uint32_t type;
    uint32_t id;
    std::string data;
};

// The offsets count from the start of the file, not of the section, so they can go straight into
// Put on a copy of bytes.
struct PeImage {
    std::string bytes;
    // File offsets of parts the tests damage.
    size_t optionalHeader = 0;
    size_t sectionTable = 0;
    size_t resourceRoot = 0;
    std::map<std::pair<uint32_t, uint32_t>, size_t> dataEntry;  // (type, id) -> its data entry
    std::map<std::pair<uint32_t, uint32_t>, size_t> data;       // (type, id) -> its bytes
};

constexpr uint32_t kResourceRva = 0x3000;

inline PeImage BuildPe(std::vector<Resource> resources, bool pe32plus = false) {
    // Entries in a resource folder have to be in ascending order. Sorting by id here and grouping
    // in a map keyed by type gives that order at both levels. byType points into this vector, so
    // it must not change afterwards.
    std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    std::map<uint32_t, std::vector<const Resource*>> byType;
    for (const Resource& r : resources) byType[r.type].push_back(&r);

    // Resource section: root, type folders, name folders, data entries, data.
    std::string rsrc;
    // All tables are measured before writing, because each level stores offsets to the next. A
    // folder takes 16 bytes plus 8 per entry, and a data entry takes 16. Two resources of
    // different types give type folders at 32, name folders at 80, data entries at 128 and data at
    // 160.
    size_t typeDirs = 16 + 8 * byType.size();
    size_t nameDirs = typeDirs;
    for (auto& [type, list] : byType) nameDirs += 16 + 8 * list.size();
    size_t entries = nameDirs + resources.size() * (16 + 8);
    size_t blobs = entries + resources.size() * 16;

    PeImage image;
    const size_t kRawOffset = 0x400;
    Put(rsrc, 14, byType.size(), 2);
    size_t typeAt = typeDirs, nameAt = nameDirs, entryAt = entries, blobAt = blobs, i = 0;
    for (auto& [type, list] : byType) {
        Put(rsrc, 16 + 8 * i, type, 4);
        // The high bit says that the offset leads to another folder. The last level below is
        // written without it and so leads to a data entry.
        Put(rsrc, 16 + 8 * i + 4, 0x80000000u | typeAt, 4);
        Put(rsrc, typeAt + 14, list.size(), 2);
        for (size_t j = 0; j < list.size(); ++j) {
            const Resource& r = *list[j];
            Put(rsrc, typeAt + 16 + 8 * j, r.id, 4);
            Put(rsrc, typeAt + 16 + 8 * j + 4, 0x80000000u | nameAt, 4);
            Put(rsrc, nameAt + 14, 1, 2);
            Put(rsrc, nameAt + 16, 0x409, 4);
            Put(rsrc, nameAt + 20, entryAt, 4);
            // Folder offsets count from the section start, but a data entry holds an address in
            // the loaded image, so the section's address is added.
            Put(rsrc, entryAt, kResourceRva + blobAt, 4);
            Put(rsrc, entryAt + 4, r.data.size(), 4);
            image.dataEntry[{r.type, r.id}] = kRawOffset + entryAt;
            image.data[{r.type, r.id}] = kRawOffset + blobAt;
            if (rsrc.size() < blobAt) rsrc.resize(blobAt, '\0');
            rsrc.replace(blobAt, r.data.size(), r.data);
            // Rounds up to a multiple of 8: 92 bytes at 160 end at 252, and the next data starts
            // at 256.
            blobAt = (blobAt + r.data.size() + 7) & ~size_t{7};
            nameAt += 24;
            entryAt += 16;
        }
        typeAt += 16 + 8 * list.size();
        ++i;
    }
    // Raw section data is padded to a multiple of 512 bytes, while the virtual size written below
    // stays the unpadded blobAt.
    rsrc.resize((std::max(rsrc.size(), blobAt) + 0x1FF) & ~size_t{0x1FF}, '\0');

    std::string& b = image.bytes;
    b.assign(kRawOffset, '\0');
    Put(b, 0, 0x5A4D, 2);  // "MZ"
    Put(b, 0x3C, 0x80, 4);
    Put(b, 0x80, 0x00004550, 4);  // "PE\0\0"
    size_t coff = 0x84;
    size_t optionalSize = pe32plus ? 240 : 224;
    Put(b, coff, pe32plus ? 0x8664 : 0x14c, 2);
    Put(b, coff + 2, 1, 2);  // one section
    Put(b, coff + 16, optionalSize, 2);
    Put(b, coff + 18, 0x2102, 2);  // a DLL
    image.optionalHeader = coff + 20;
    size_t opt = image.optionalHeader;
    Put(b, opt, pe32plus ? 0x20b : 0x10b, 2);
    // The directory count sits at 92 in a PE32 optional header and at 108 in PE32+. The resource
    // directory is the third of the 8-byte entries after it, hence the further 4 + 16.
    size_t count = pe32plus ? 108 : 92;
    Put(b, opt + count, 16, 4);
    Put(b, opt + count + 4 + 16, kResourceRva, 4);
    Put(b, opt + count + 4 + 20, blobAt, 4);
    image.sectionTable = opt + optionalSize;
    size_t s = image.sectionTable;
    b.replace(s, 5, ".rsrc");
    Put(b, s + 8, blobAt, 4);  // virtual size
    Put(b, s + 12, kResourceRva, 4);
    Put(b, s + 16, rsrc.size(), 4);
    Put(b, s + 20, kRawOffset, 4);
    image.resourceRoot = kRawOffset;
    b += rsrc;
    return image;
}

// VS_VERSIONINFO with only its fixed file information.
inline std::string VersionBlob(uint64_t fileVersion) {
    std::string b;
    // The total adds up from 6 bytes of header, 32 of key with its terminator, 2 of padding and
    // the 52 bytes of fixed information. The signature therefore starts at byte 40.
    Append(b, 92, 2);
    Append(b, 52, 2);
    Append(b, 0, 2);
    for (char c : std::string("VS_VERSION_INFO")) Append(b, static_cast<unsigned char>(c), 2);
    Append(b, 0, 2);
    Append(b, 0, 2);  // padding to 32 bits
    Append(b, 0xFEEF04BDu, 4);
    Append(b, 0x00010000, 4);
    Append(b, fileVersion >> 32, 4);
    Append(b, fileVersion & 0xFFFFFFFFu, 4);
    Append(b, fileVersion >> 32, 4);  // product version
    Append(b, fileVersion & 0xFFFFFFFFu, 4);
    Append(b, 0x3F, 4);
    Append(b, 0, 4);
    Append(b, 0x40004, 4);  // NT, 32-bit Windows
    Append(b, 2, 4);        // a DLL
    Append(b, 0, 4);
    Append(b, 0, 4);
    Append(b, 0, 4);
    return b;
}

// A square 32-bit icon image as icons store it: header, colour rows, mask rows.
inline std::string IconImage(int size, uint8_t shade) {
    std::string b;
    Append(b, 40, 4);
    Append(b, size, 4);
    Append(b, size * 2, 4);  // colour and mask halves
    Append(b, 1, 2);
    Append(b, 32, 2);
    for (int i = 0; i < 6; ++i) Append(b, 0, 4);
    for (int p = 0; p < size * size; ++p) {
        for (int c = 0; c < 3; ++c) Append(b, shade, 1);
        Append(b, 0xFF, 1);
    }
    // Mask rows hold one bit per pixel and are padded to 4 bytes. A 1-pixel icon is 40 + 4 + 4 =
    // 48 bytes long, a 2-pixel one 40 + 16 + 8 = 64.
    int maskRow = ((size + 31) / 32) * 4;
    b.append(static_cast<size_t>(maskRow * size), '\0');
    return b;
}

struct GroupItem {
    int size;
    uint16_t id;
    uint32_t bytes;
};

// Each item takes 14 bytes and ends with a 16-bit resource id, where an .ico file has a 32-bit
// offset. The ids and lengths are written as given, so a test can name an image that does not
// exist.
inline std::string GroupBlob(const std::vector<GroupItem>& items) {
    std::string b;
    Append(b, 0, 2);
    Append(b, 1, 2);
    Append(b, items.size(), 2);
    for (const GroupItem& item : items) {
        Append(b, item.size, 1);
        Append(b, item.size, 1);
        Append(b, 0, 1);
        Append(b, 0, 1);
        Append(b, 1, 2);
        Append(b, 32, 2);
        Append(b, item.bytes, 4);
        Append(b, item.id, 2);
    }
    return b;
}

}  // namespace device_test
