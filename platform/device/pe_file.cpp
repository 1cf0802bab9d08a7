/*
 * Walks a PE image from its DOS header to the section table, then follows the resource tree down
 * to the bytes of one resource and decodes them. Source hides whether the image is a file or
 * memory, so the Read and Parse variants share FileVersion and Icon. ResourceReader::Open has to
 * succeed before Find is called, because it fills the section list and the resource base that Find
 * looks things up in. A failed read or check ends as an empty optional, except that Icon carries
 * on past an image it cannot find.
 */
#include "platform/device/pe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace device {
namespace {

// Resource type ids as Windows defines them: RT_ICON, RT_GROUP_ICON and RT_VERSION.
constexpr uint32_t kTypeIcon = 3;
constexpr uint32_t kTypeGroupIcon = 14;
constexpr uint32_t kTypeVersion = 16;

// Limits on counts and sizes that the image itself states. They are tested before the loop or
// allocation they govern, so a damaged header cannot ask for gigabytes or a very long scan.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kMaxVersionBytes = 64 * 1024;
constexpr uint32_t kMaxGroupBytes = 64 * 1024;
constexpr uint32_t kMaxIconBytes = 4 * 1024 * 1024;
constexpr uint64_t kMaxIcoBytes = 16 * 1024 * 1024;

// Piecewise access to the image, a file or bytes in memory.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t Size() const = 0;
    // All `size` bytes at `offset`, or false.
    virtual bool Read(uint64_t offset, void* out, size_t size) const = 0;

    // PE fields are little-endian. On failure v keeps its old value, so callers test the result
    // before using it.
    bool U16(uint64_t offset, uint16_t& v) const { return ReadLe(offset, 2, v); }
    bool U32(uint64_t offset, uint32_t& v) const { return ReadLe(offset, 4, v); }
    std::optional<std::string> Bytes(uint64_t offset, uint32_t size) const {
        std::string bytes(size, '\0');
        if (!Read(offset, bytes.data(), size)) return std::nullopt;
        return bytes;
    }

private:
    template <typename T>
    bool ReadLe(uint64_t offset, size_t size, T& v) const {
        // Four bytes are the widest value read here; a larger size would overrun the buffer.
        unsigned char b[4] = {};
        if (!Read(offset, b, size)) return false;
        uint32_t value = 0;
        // Starts from the last byte, the most significant one, so the result does not depend on
        // the host's byte order: 4D 5A gives 0x5A, then 0x5A4D.
        for (size_t i = size; i-- > 0;) value = (value << 8) | b[i];
        v = static_cast<T>(value);
        return true;
    }
};

// Holds a view only, so the caller's bytes must outlive it.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool Read(uint64_t offset, void* out, size_t size) const override {
        // The size is compared with what remains after the offset, since offset + size could wrap
        // around and pass.
        if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (size) std::memcpy(out, bytes_.data() + offset, size);
        return true;
    }

private:
    std::string_view bytes_;
};

// Owns the descriptor, hence no copying: a second destructor would close the same number again.
class FileSource final : public Source {
public:
    explicit FileSource(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // Folders, devices and pipes are turned away, as the bounds checks need the fixed size of
        // a regular file.
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) size_ = static_cast<uint64_t>(st.st_size);
    }
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool Open() const { return fd_ >= 0; }
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* out, size_t size) const override {
        if (fd_ < 0 || offset > size_ || size > size_ - offset) return false;
        auto* p = static_cast<char*>(out);
        while (size > 0) {
            // pread leaves the descriptor's position alone and may return fewer bytes than asked,
            // so the loop goes on until the whole range is in.
            ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file has become shorter since its size was taken; the partly filled
            // buffer then counts as a failure.
            if (n <= 0) return false;
            p += n;
            offset += static_cast<uint64_t>(n);
            size -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

struct Section {
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
};

// The resource tree of one image: type, then name, then language.
class ResourceReader {
public:
    explicit ResourceReader(const Source& source) : source_(source) {}

    // Finds the resource directory and loads the section table. The source is not owned and must
    // outlive the reader. Call it once per reader, as sections are appended to the list.
    bool Open() {
        uint16_t magic = 0;
        uint32_t peOffset = 0, signature = 0;
        if (!source_.U16(0, magic) || magic != 0x5A4D) return false;  // "MZ"
        if (!source_.U32(0x3C, peOffset)) return false;
        if (!source_.U32(peOffset, signature) || signature != 0x00004550) return false;  // "PE\0\0"
        // The COFF header follows the 4-byte signature and is 20 bytes long. Widening to 64 bits
        // first keeps a peOffset near 4 GiB from wrapping to a small, readable offset.
        uint64_t coff = uint64_t{peOffset} + 4;
        uint16_t sectionCount = 0, optionalSize = 0, optionalMagic = 0;
        if (!source_.U16(coff + 2, sectionCount) || !source_.U16(coff + 16, optionalSize))
            return false;
        if (sectionCount == 0 || sectionCount > kMaxSections) return false;
        uint64_t optional = coff + 20;
        if (!source_.U16(optional, optionalMagic)) return false;
        uint64_t countAt = 0;
        // The optional header is longer in 64-bit images (0x20b) than in 32-bit ones (0x10b), so
        // the directory count sits at 108 instead of 92.
        if (optionalMagic == 0x10b)
            countAt = 92;
        else if (optionalMagic == 0x20b)
            countAt = 108;
        else
            return false;
        uint32_t directoryCount = 0;
        if (!source_.U32(optional + countAt, directoryCount) || directoryCount <= 2) return false;
        // The directories follow the 4-byte count, 8 bytes each. For a 32-bit image entry 2 is at
        // 92 + 4 + 16 = 112, so the optional header must have at least 120 bytes.
        uint64_t resourceEntry = countAt + 4 + 2 * 8;  // directory 2: resources
        if (resourceEntry + 8 > optionalSize) return false;
        if (!source_.U32(optional + resourceEntry, resourceRva_) ||
            !source_.U32(optional + resourceEntry + 4, resourceSize_) || resourceRva_ == 0 ||
            resourceSize_ == 0)
            return false;

        // The section table starts where the stated optional header size ends, not after a fixed
        // length; each section header takes 40 bytes.
        uint64_t table = optional + optionalSize;
        for (uint16_t i = 0; i < sectionCount; ++i) {
            Section s;
            uint64_t at = table + uint64_t{i} * 40;
            if (!source_.U32(at + 8, s.virtualSize) || !source_.U32(at + 12, s.virtualAddress) ||
                !source_.U32(at + 16, s.rawSize) || !source_.U32(at + 20, s.rawOffset))
                return false;
            sections_.push_back(s);
        }
        uint64_t available = 0;
        if (!Map(resourceRva_, resourceBase_, available)) return false;
        // The directory may claim more than the section holds in the file. Cutting the size here
        // lets the U16 and U32 members below check against this one bound.
        if (resourceSize_ > available) resourceSize_ = static_cast<uint32_t>(available);
        return true;
    }

    // The first resource of `type` (with `name` when given), its data bytes.
    std::optional<std::string> Find(uint32_t type, std::optional<uint32_t> name,
                                    uint32_t maxBytes) const {
        uint32_t typeDir = 0, nameDir = 0, dataEntry = 0;
        // Exactly three levels are followed, so a tree whose entries point back at themselves
        // cannot cause an endless walk.
        if (!Entry(0, type, true, typeDir)) return std::nullopt;
        if (!Entry(typeDir, name, true, nameDir)) return std::nullopt;
        if (!Entry(nameDir, std::nullopt, false, dataEntry)) return std::nullopt;
        uint32_t dataRva = 0, dataSize = 0;
        if (!U32(dataEntry, dataRva) || !U32(dataEntry + 4, dataSize)) return std::nullopt;
        if (dataSize == 0 || dataSize > maxBytes) return std::nullopt;
        uint64_t offset = 0, available = 0;
        // A data entry holds an address of the loaded image, unlike the tree's other offsets,
        // which count from the start of the resource section. It therefore needs its own mapping.
        if (!Map(dataRva, offset, available) || dataSize > available) return std::nullopt;
        return source_.Bytes(offset, dataSize);
    }

private:
    // Reads within the resource section (offsets relative to its start).
    bool U32(uint64_t offset, uint32_t& v) const {
        return offset + 4 <= resourceSize_ && source_.U32(resourceBase_ + offset, v);
    }
    bool U16(uint64_t offset, uint16_t& v) const {
        return offset + 2 <= resourceSize_ && source_.U16(resourceBase_ + offset, v);
    }

    // In the directory at `dir`, the entry with id `id` (the first entry when
    // none is given), leading to a subdirectory or to a data entry as asked.
    bool Entry(uint32_t dir, std::optional<uint32_t> id, bool subdirectory,
               uint32_t& target) const {
        uint16_t named = 0, ids = 0;
        // A directory has a 16-byte header with the two entry counts at 12 and 14, then 8-byte
        // entries, those with string names before those with ids.
        if (!U16(dir + 12, named) || !U16(dir + 14, ids)) return false;
        uint32_t count = uint32_t{named} + ids;
        if (count == 0 || count > kMaxDirectoryEntries) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t at = uint64_t{dir} + 16 + uint64_t{i} * 8;
            uint32_t nameField = 0, offsetField = 0;
            if (!U32(at, nameField) || !U32(at + 4, offsetField)) return false;
            // The high bit marks a name given as a string, which can never match a numeric id.
            if (id && ((nameField & 0x80000000u) || nameField != *id)) continue;
            // Here the high bit tells a subdirectory from a data entry. The wrong kind ends the
            // search instead of moving on to the next entry.
            if (((offsetField & 0x80000000u) != 0) != subdirectory) return false;
            // With the high bit removed, the small additions made to this offset in 32 bits cannot
            // overflow.
            target = offsetField & 0x7FFFFFFFu;
            return true;
        }
        return false;
    }

    // The file offset of an address of the loaded image, and how many bytes
    // of its section the file holds from there.
    bool Map(uint32_t rva, uint64_t& offset, uint64_t& available) const {
        for (const Section& s : sections_) {
            if (rva < s.virtualAddress) continue;
            uint64_t delta = rva - s.virtualAddress;
            // Bytes past the raw size exist only in memory, and raw bytes past the virtual size
            // are padding, so the smaller one counts. With address 0x3000, virtual size 0x500, raw
            // size 0x400 and raw offset 0x1200, rva 0x3010 gives offset 0x1210 and 0x3F0 bytes
            // available.
            uint64_t extent = s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
            if (delta >= extent) continue;
            offset = uint64_t{s.rawOffset} + delta;
            if (offset >= source_.Size()) return false;
            available = std::min<uint64_t>(extent - delta, source_.Size() - offset);
            return true;
        }
        return false;
    }

    const Source& source_;
    std::vector<Section> sections_;
    uint32_t resourceRva_ = 0;
    uint32_t resourceSize_ = 0;
    uint64_t resourceBase_ = 0;
};

// Le16 and Le32 do not check bounds; callers compare the block's size first.
uint16_t Le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t at) {
    return uint32_t{Le16(b, at)} | uint32_t{Le16(b, at + 2)} << 16;
}
void PutLe(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::optional<uint64_t> FileVersion(const Source& source) {
    ResourceReader reader(source);
    if (!reader.Open()) return std::nullopt;
    auto block = reader.Find(kTypeVersion, std::nullopt, kMaxVersionBytes);
    if (!block) return std::nullopt;
    // VS_VERSIONINFO: length, value length, type, the key in UTF-16 with its
    // NUL, padding to 32 bits, then the fixed file information.
    static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
    constexpr size_t kKeyBytes = sizeof kKey;  // with the NUL
    // 6 bytes of header and 32 of key make 38, rounded up to 40, so the block needs at least 92
    // bytes.
    constexpr size_t kValueAt = (6 + kKeyBytes + 3) & ~size_t{3};
    constexpr size_t kFixedBytes = 52;
    const std::string_view b = *block;
    if (b.size() < kValueAt + kFixedBytes) return std::nullopt;
    size_t length = Le16(b, 0);
    if (length < kValueAt + kFixedBytes || Le16(b, 2) < kFixedBytes) return std::nullopt;
    for (size_t i = 0; i < kKeyBytes / 2; ++i)
        if (Le16(b, 6 + 2 * i) != kKey[i]) return std::nullopt;
    // The signature of the fixed file information, which confirms that the value really starts at
    // this offset.
    if (Le32(b, kValueAt) != 0xFEEF04BDu) return std::nullopt;
    // The two halves are stored high part first. 0x00040009 and 0x00000388 give
    // 0x0004000900000388, which is 4.9.0.904.
    return uint64_t{Le32(b, kValueAt + 8)} << 32 | Le32(b, kValueAt + 12);
}

std::optional<std::string> Icon(const Source& source) {
    ResourceReader reader(source);
    if (!reader.Open()) return std::nullopt;
    auto group = reader.Find(kTypeGroupIcon, std::nullopt, kMaxGroupBytes);
    if (!group) return std::nullopt;
    const std::string_view g = *group;
    // GRPICONDIR: reserved 0, type 1, count; then 14-byte entries ending in
    // the id of the icon resource.
    if (g.size() < 6 || Le16(g, 0) != 0 || Le16(g, 2) != 1) return std::nullopt;
    size_t count = Le16(g, 4);
    if (count == 0 || g.size() < 6 + count * 14) return std::nullopt;

    struct Image {
        // A view into the group block, which lives until Icon returns.
        std::string_view entry;
        std::string data;
    };
    std::vector<Image> images;
    // Counts the size of the finished file: 6 bytes of header, then 16 of directory entry plus the
    // data for each image kept. The limit on it also keeps the 32-bit offsets below from
    // overflowing.
    uint64_t total = 6;
    for (size_t i = 0; i < count; ++i) {
        std::string_view entry = g.substr(6 + i * 14, 14);
        auto data = reader.Find(kTypeIcon, Le16(entry, 12), kMaxIconBytes);
        if (!data) continue;  // an image the file lacks is left out
        total += 16 + data->size();
        if (total > kMaxIcoBytes) return std::nullopt;
        images.push_back({entry, std::move(*data)});
    }
    if (images.empty()) return std::nullopt;

    std::string ico;
    ico.reserve(total);
    PutLe(ico, 0, 2);
    PutLe(ico, 1, 2);
    // The number of images found, which may be lower than the group's count.
    PutLe(ico, static_cast<uint32_t>(images.size()), 2);
    // Data begins after all directory entries. Two images of 100 and 200 bytes start at 6 + 32 =
    // 38 and at 138, and the file is 338 bytes long.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const Image& image : images) {
        ico.append(image.entry.substr(0, 8));  // size, colours, planes, bits per pixel
        // The size comes from the data actually read, not from the group entry. Together with the
        // 4-byte offset it turns the 14-byte entry, which ended in a 2-byte id, into a 16-byte
        // one.
        PutLe(ico, static_cast<uint32_t>(image.data.size()), 4);
        PutLe(ico, offset, 4);
        offset += static_cast<uint32_t>(image.data.size());
    }
    for (const Image& image : images) ico += image.data;
    return ico;
}

}  // namespace

std::optional<uint64_t> ReadPeFileVersion(const std::string& path) {
    FileSource source(path);
    return source.Open() ? FileVersion(source) : std::nullopt;
}

std::optional<uint64_t> ParsePeFileVersion(std::string_view image) {
    // The temporary source lives until the full expression ends, and the result holds no reference
    // to it.
    return FileVersion(MemorySource(image));
}

std::optional<std::string> ReadPeIcon(const std::string& path) {
    FileSource source(path);
    return source.Open() ? Icon(source) : std::nullopt;
}

std::optional<std::string> ParsePeIcon(std::string_view image) { return Icon(MemorySource(image)); }

}  // namespace device
