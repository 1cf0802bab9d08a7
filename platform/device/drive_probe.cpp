/*
 * Lists the machine's fixed disks from sysfs and reads their IDENTIFY data, model and serial
 * number. Find scans sys/block on first use, picks and sorts the disks and keeps the list, so a
 * drive number means the same disk in later calls. ReadIdentify uses what the kernel already
 * holds, while PassThroughIdentify sends the command to the device itself. Both go through parsers
 * that change the caller's data only after IdentifyDataValid accepts it. Paths start at root_, so
 * another folder tree can stand in for the real one.
 */
#include "platform/device/drive_probe.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace device {
namespace {

namespace fs = std::filesystem;

// 256 words of two bytes each.
constexpr size_t kIdentifyBytes = 512;
// sysfs attributes are small; vpd pages at most a few hundred bytes.
constexpr size_t kMaxAttributeBytes = 64 * 1024;

// Nothing is returned when the file cannot be opened or exceeds the limit. A read error ends the
// loop like the end of the file, so the caller gets what had arrived, perhaps an empty string.
std::optional<std::string> ReadAttribute(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(chunk, static_cast<size_t>(n));
        if (content.size() > kMaxAttributeBytes) break;
    }
    ::close(fd);
    if (content.size() > kMaxAttributeBytes) return std::nullopt;
    return content;
}

// A text attribute without its line end.
std::optional<std::string> ReadText(const std::string& path) {
    // The text also ends at its first NUL. Blanks at either end stay: "MMC\n" becomes "MMC", but
    // "MMC \n" becomes "MMC ".
    auto text = ReadAttribute(path);
    if (!text) return std::nullopt;
    text->resize(std::min(text->size(), std::strlen(text->c_str())));
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

// Follows links to the real device path, which names the buses and ports on the way; a path that
// cannot be resolved comes back unchanged.
std::string Resolved(const std::string& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical.string();
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Decimal digits only, no sign or blanks. Six digits at most keep the sum far from overflow. The
// value counts only when true is returned.
bool ParseNumber(std::string_view text, unsigned& value) {
    if (text.empty() || text.size() > 6) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// The libata device folders that may hold the IDENTIFY data of a disk at
// SCSI address H:C:T:L behind port "ataN".
std::vector<std::string> AtaDeviceNames(const std::string& devicePath) {
    // For a path through ata3 that ends in 2:0:1:0, port is 3 and address is {2, 0, 1, 0}, which
    // gives "dev3.1" and "dev3.0.1". Without an ataN folder or with a last part of another form
    // the list is empty, and the caller turns to other sources.
    unsigned port = 0;
    bool havePort = false;
    fs::path path(devicePath);
    for (const auto& part : path) {
        std::string name = part.string();
        if (name.size() > 3 && name.compare(0, 3, "ata") == 0 &&
            ParseNumber(std::string_view(name).substr(3), port)) {
            havePort = true;
        }
    }
    if (!havePort) return {};
    unsigned address[4];
    const std::string tail = path.filename().string();
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth number takes the rest of the name, so a fifth field brings a ':' into
        // ParseNumber and is refused.
        size_t end = i < 3 ? tail.find(':', start) : tail.size();
        if (end == std::string::npos ||
            !ParseNumber(std::string_view(tail).substr(start, end - start), address[i])) {
            return {};
        }
        start = end + 1;
    }
    const std::string prefix = "dev" + std::to_string(port) + ".";
    // Plain links name devices by their number, port multiplier links by port.
    return {prefix + std::to_string(address[2]),
            prefix + std::to_string(address[1]) + "." + std::to_string(address[2])};
}

// Pairs of characters exchanged; odd texts get a trailing blank first.
std::string ToDriveWordOrder(std::string text) {
    // "ABC" becomes "ABC " and then "BA C". Without the blank the last character would have no
    // partner.
    if (text.size() % 2 != 0) text.push_back(' ');
    for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    return text;
}

// The serial as the platform's descriptor carries it: the hexadecimal text of
// its bytes in drive word order. Handed over plainly, a serial made of hex
// digits would be read as such a text and come out garbled; bytes that the
// hexadecimal form cannot carry are handed over plainly.
std::string SerialForDescriptor(const std::string& serial) {
    if (serial.empty()) return {};
    // "AB1" is ordered to "BA 1" and returned as "42412031".
    std::string ordered = ToDriveWordOrder(serial);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : ordered) {
        // One byte outside printable ASCII gives up the hexadecimal form for the whole serial;
        // what is returned then is the swapped text, not the input.
        if (c < 0x20 || c > 0x7E) return ordered;
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0xF]);
    }
    return hex;
}

// The unit serial number VPD page (0x80).
std::optional<std::string> SerialFromVpdPage(const std::string& page) {
    // The page code is in byte 1 and the length, high byte first, in bytes 2 and 3. The length is
    // cut to the bytes present, so a page that promises 16 but holds 12 yields 12. Padding blanks
    // are kept.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return std::nullopt;
    size_t length =
        (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
    std::string serial = page.substr(4, std::min(length, page.size() - 4));
    serial.resize(std::strlen(serial.c_str()));
    return serial;
}

}  // namespace

// Words are stored low byte first: bytes 0x5A 0x04 make 0x045A. Bytes after the first 512 are
// ignored.
bool ParseIdentifySector(std::string_view sector, IdentifyData& data) {
    if (sector.size() < kIdentifyBytes) return false;
    IdentifyData words{};
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<uint16_t>(static_cast<unsigned char>(sector[2 * i]) |
                                         (static_cast<unsigned char>(sector[2 * i + 1]) << 8));
    }
    if (!IdentifyDataValid(words)) return false;
    data = words;
    return true;
}

// Reads words written as hexadecimal text with white space between them. Each is already a number,
// so no bytes are swapped here. The count must match exactly; a surplus word is refused before it
// could be stored past the end.
bool ParseAtaIdText(std::string_view text, IdentifyData& data) {
    IdentifyData words{};
    size_t count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
            ++i;
            continue;
        }
        if (count == words.size()) return false;
        unsigned value = 0;
        size_t digits = 0;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (++digits > 4) return false;
            char c = text[i];
            // Setting bit 0x20 folds capitals to small letters, so 'F' and 'f' both give 15.
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        // A character that is neither blank nor hexadecimal ends up here; without this return the
        // loop would not advance past it.
        if (digits == 0) return false;
        words[count++] = static_cast<uint16_t>(value);
    }
    if (count != words.size() || !IdentifyDataValid(words)) return false;
    data = words;
    return true;
}

bool ParseAtaInformationPage(std::string_view page, IdentifyData& data) {
    // Header 4 bytes, SAT identification 32, signature 20, command 4, then IDENTIFY.
    constexpr size_t kIdentifyOffset = 60;
    // 60 + 512 makes 572 bytes the least a page can have; this also covers the look at byte 1
    // below.
    if (page.size() < kIdentifyOffset + kIdentifyBytes) return false;
    if (static_cast<unsigned char>(page[1]) != 0x89) return false;
    return ParseIdentifySector(page.substr(kIdentifyOffset, kIdentifyBytes), data);
}

// All zeros means that no data came. When the low byte of the last word is 0xA5, the high byte is
// a checksum that brings the sum of the 512 bytes to a multiple of 256: if the others add up to
// 0x3F0, it must be 0x10.
bool IdentifyDataValid(const IdentifyData& data) {
    if (std::all_of(data.begin(), data.end(), [](uint16_t w) { return w == 0; })) return false;
    if ((data[255] & 0xFF) != 0xA5) return true;  // no checksum given
    unsigned sum = 0;
    for (uint16_t word : data) sum += (word & 0xFF) + (word >> 8);
    return (sum & 0xFF) == 0;
}

SysfsDriveProbe::SysfsDriveProbe(std::string root) : root_(std::move(root)) {
    // Path joins by plain appending, so the root must end in a slash: "" becomes "/", and "/tmp/x"
    // becomes "/tmp/x/".
    if (root_.empty()) root_ = "/";
    if (root_.back() != '/') root_.push_back('/');
}

std::string SysfsDriveProbe::Path(std::string_view relative) const {
    return root_ + std::string(relative);
}

std::vector<std::string> SysfsDriveProbe::Drives() {
    std::vector<std::string> names;
    // The call is made for its side effect too: it fills drives_. Null for drive 0 means that the
    // list is empty.
    if (!Find(0)) return names;
    for (const Drive& drive : *drives_) names.push_back(drive.name);
    return names;
}

// The pointer leads into drives_, so it is good only as long as that list stays. Null for a
// negative number or one past the end.
const SysfsDriveProbe::Drive* SysfsDriveProbe::Find(int drive) {
    if (!drives_) {
        // Disks are sorted into three groups and only the first group that is not empty is used:
        // with one internal disk and two USB disks, the internal one alone is listed.
        std::vector<Drive> internal;
        std::vector<Drive> external;
        std::vector<Drive> cards;
        std::error_code ec;
        for (fs::directory_iterator it(Path("sys/block"), ec), end; !ec && it != end;
             it.increment(ec)) {
            Drive entry;
            entry.name = it->path().filename().string();
            entry.blockPath = it->path().string();
            // Block devices without a device behind them are virtual (loop, dm, zram).
            if (!Exists(entry.blockPath + "/device")) continue;
            // A missing attribute counts as "0", so a disk is left out only when the kernel says
            // so.
            if (ReadText(entry.blockPath + "/removable").value_or("0") == "1") continue;
            // Paths of a multipath disk hide behind the disk itself.
            if (ReadText(entry.blockPath + "/hidden").value_or("0") == "1") continue;
            if (ReadText(entry.blockPath + "/device/type").value_or("0") == "5") continue;
            // Must be the resolved path: AtaDeviceNames looks in it for the ataN folder and the
            // H:C:T:L address, which the plain link does not show.
            entry.devicePath = Resolved(entry.blockPath + "/device");
            entry.sortKey = Resolved(entry.blockPath);
            // Linux does not mark card readers removable: an SD card would count
            // as a fixed disk and could come first. Cards count only when the PC
            // has nothing else, soldered eMMC ("MMC") before SD cards.
            const bool card = entry.name.compare(0, 6, "mmcblk") == 0 ||
                              entry.devicePath.find("/mmc_host/") != std::string::npos;
            // Tested on the resolved path, since the entry under sys/block names no bus.
            const bool usb = entry.sortKey.find("/usb") != std::string::npos;
            if (card && ReadText(entry.blockPath + "/device/type").value_or("") != "MMC") {
                cards.push_back(std::move(entry));
            } else {
                (usb || card ? external : internal).push_back(std::move(entry));
            }
        }
        std::vector<Drive>& chosen = !internal.empty()   ? internal
                                     : !external.empty() ? external
                                                         : cards;
        // Orders by place in the device tree, because names such as sda can change between starts.
        // The comparison is textual, so ata10 comes before ata2; what matters is that the order
        // repeats. The name settles equal paths.
        std::sort(chosen.begin(), chosen.end(), [](const Drive& a, const Drive& b) {
            return a.sortKey != b.sortKey ? a.sortKey < b.sortKey : a.name < b.name;
        });
        if (chosen.size() > static_cast<size_t>(kMaxDrives)) chosen.resize(kMaxDrives);
        drives_ = std::move(chosen);
    }
    if (drive < 0 || static_cast<size_t>(drive) >= drives_->size()) return nullptr;
    return &(*drives_)[static_cast<size_t>(drive)];
}

bool SysfsDriveProbe::ReadIdentify(int drive, IdentifyData& data) {
    const Drive* entry = Find(drive);
    if (!entry) return false;
    // The libata text is tried under both names before the SCSI page 0x89. A failed parse leaves
    // data alone, so the attempts can follow one another.
    for (const std::string& name : AtaDeviceNames(entry->devicePath)) {
        auto text = ReadAttribute(Path("sys/class/ata_device/" + name + "/id"));
        if (text && ParseAtaIdText(*text, data)) return true;
    }
    auto page = ReadAttribute(entry->blockPath + "/device/vpd_pg89");
    return page && ParseAtaInformationPage(*page, data);
}

bool SysfsDriveProbe::PassThroughIdentify(int drive, IdentifyData& data) {
    const Drive* entry = Find(drive);
    if (!entry) return false;
    int fd = ::open(Path("dev/" + entry->name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Checked on the open descriptor, not the path, so the command goes to the very object that
    // was tested. Ordinary files in place of a device end here.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // ATA PASS-THROUGH (16): PIO data-in, one sector, IDENTIFY DEVICE.
    unsigned char cdb[16] = {};
    cdb[0] = 0x85;
    cdb[1] = 4 << 1;
    cdb[2] = 0x0E;  // from the device, length in blocks, given by the sector count
    cdb[6] = 1;
    cdb[14] = 0xEC;
    unsigned char sector[kIdentifyBytes] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof cdb;
    io.mx_sb_len = sizeof sense;
    io.dxfer_len = sizeof sector;
    io.dxferp = sector;
    io.cmdp = cdb;
    io.sbp = sense;
    // In milliseconds, so ten seconds.
    io.timeout = 10000;
    int rc = ::ioctl(fd, SG_IO, &io);
    ::close(fd);
    // A zero return only says that the ioctl was carried out; the device's own verdict is in info,
    // and resid counts bytes that did not arrive. A sector left at zeros despite success is
    // refused by IdentifyDataValid.
    if (rc != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK || io.resid != 0) return false;
    return ParseIdentifySector(
        std::string_view(reinterpret_cast<const char*>(sector), sizeof sector), data);
}

bool SysfsDriveProbe::QueryStorageProperty(int drive, StorageDescriptor& descriptor) {
    const Drive* entry = Find(drive);
    if (!entry) return false;
    std::string product = ReadText(entry->blockPath + "/device/model").value_or("");
    // The first source that can be read wins, even when its text is empty; the later ones are
    // tried only when the file is missing or unreadable.
    std::optional<std::string> serial = ReadText(entry->blockPath + "/device/serial");
    if (!serial) serial = ReadText(entry->blockPath + "/serial");
    if (!serial) {
        if (auto page = ReadAttribute(entry->blockPath + "/device/vpd_pg80")) {
            serial = SerialFromVpdPage(*page);
        }
    }

    // Starts afresh so that nothing from an earlier drive remains.
    descriptor = StorageDescriptor{};
    // The texts follow a header, as in the platform's descriptor.
    size_t at = 64;
    // Returns where the text was put, or 0 for an empty one or when no room is left; 0 cannot be a
    // real place because texts start at 64. Long texts are cut, with the last byte left free. One
    // byte is skipped after each text: a product of 4 characters at 64 puts the serial at 69.
    auto place = [&](const std::string& text) -> int32_t {
        if (text.empty() || at >= descriptor.bytes.size() - 1) return 0;
        size_t length = std::min(text.size(), descriptor.bytes.size() - 1 - at);
        std::memcpy(descriptor.bytes.data() + at, text.data(), length);
        auto offset = static_cast<int32_t>(at);
        at += length + 1;
        return offset;
    };
    descriptor.productOffset = place(product);
    descriptor.serialOffset = place(SerialForDescriptor(serial.value_or("")));
    // True for a known drive even when neither model nor serial was found; the caller has to look
    // at the offsets.
    return true;
}

}  // namespace device
