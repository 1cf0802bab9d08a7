/*
 * Answers questions about the machine: system, processor and display adapter names, DirectX
 * version, disk space and mounts, installed memory. Most answers come from text files under a
 * configurable root, picked apart line by line with the small parsers at the top; disk figures
 * come from statvfs, and the DirectX version from the DLLs in one folder. A single shared object
 * serves all callers. Its source folders can be replaced at run time under a mutex, and a query
 * works on a copy of them. Failures are not reported as such: missing or malformed input gives an
 * empty text, an empty list or 0, as does any query started after ReleaseWmi.
 */
#include "platform/device/local_device_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/device/pe_file.h"

namespace device {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSmallFile = 4 * 1024 * 1024;
constexpr size_t kMaxPciIds = 32 * 1024 * 1024;

// Reads until end of file instead of asking for the size first, because files in procfs and sysfs
// do not report their real length. A file over maxBytes gives nullopt, not a shortened text. An
// empty file gives an empty string, so callers with a second path to try fall back only when the
// first cannot be read or is too large.
std::optional<std::string> ReadFile(const std::string& path, size_t maxBytes = kMaxSmallFile) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(chunk, static_cast<size_t>(n));
        // Stops early so that a huge or endless file costs at most one chunk of memory beyond the
        // limit; the test after the loop then rejects it.
        if (content.size() > maxBytes) break;
    }
    ::close(fd);
    if (content.size() > maxBytes) return std::nullopt;
    return content;
}

// The result is a view into the caller's text and must not outlive it. The casts are needed
// because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Calls f(line) for each line until it returns false.
template <typename F>
void ForEachLine(std::string_view text, F f) {
    // Blank lines are passed on as empty views, but a final newline adds no extra line: "a\n\nb\n"
    // gives "a", "" and "b". A last line without a newline is still delivered.
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// A value of an os-release line: quoted by shell rules, or bare.
std::string ShellValue(std::string_view v) {
    v = Trim(v);
    // The length test keeps a lone quote character from counting as both its own opening and
    // closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char quote = v.front();
        v = v.substr(1, v.size() - 2);
        if (quote == '\'') return std::string(v);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // Within double quotes the backslash is dropped only before a quote, backslash, dollar
            // or backtick. So \$5 becomes $5, while \n stays as two characters.
            if (v[i] == '\\' && i + 1 < v.size() && std::strchr("\"\\$`", v[i + 1])) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

// Accepts base 10 or 16 with surrounding white space, and an optional 0x prefix in base 16:
// "0x1f\n" gives 31. Signs, inner blanks, trailing text and an empty value all give nullopt, so a
// caller never gets a half-read number.
std::optional<uint64_t> ParseUnsigned(std::string_view text, int base) {
    text = Trim(text);
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // The largest 64-bit value has 20 decimal digits, so nothing longer is needed; this also
    // refuses numbers padded with many leading zeros. Shorter values that still do not fit are
    // caught by the overflow checks below.
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        if (__builtin_mul_overflow(value, static_cast<uint64_t>(base), &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(digit), &value))
            return std::nullopt;
    }
    return value;
}

// Sizes too large for 64 bits become UINT64_MAX instead of wrapping round to a small, believable
// number.
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Trims before cutting, so that leading blanks do not use up the byte limit.
std::string Name(std::string_view text) {
    return Utf8Prefix(std::string(Trim(text)), kMaxNameBytes);
}

// Mount points in /proc/self/mountinfo escape blanks and backslashes as octal.
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash counts as an escape only when three octal digits follow; otherwise it is
        // copied as it stands. The first digit may be at most 3, which keeps the value within one
        // byte: \377 is 255.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char* d = s.data() + i + 1;
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' &&
                d[2] <= '7') {
                // For a blank, \040 gives 0 * 64 + 4 * 8 + 0 = 32.
                out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                // Skips the three digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// One mounted file system. The point is an absolute path with escapes already decoded; the source
// stays empty when the line has no separator followed by a type and a source.
struct Mount {
    std::string point;
    std::string source;
};

// Keeps the order of the file and does not remove repeated mount points; GetLogicalDisks does that
// itself. An unreadable file gives an empty list.
std::vector<Mount> ReadMounts(const std::string& mountinfo) {
    std::vector<Mount> mounts;
    auto text = ReadFile(mountinfo);
    if (!text) return mounts;
    ForEachLine(*text, [&](std::string_view line) {
        // id parent major:minor root mount-point options [optional...] - type source options
        std::vector<std::string_view> fields;
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            if (end > start) fields.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        // Besides skipping broken lines, this makes begin() + 5 valid in the search below.
        if (fields.size() < 5) return true;
        Mount m{Unescape(fields[4]), ""};
        // The number of optional fields varies, so the source is located from the "-" and not by a
        // fixed index. In "36 35 98:0 / /data rw master:1 - ext4 /dev/sda1 rw" the point is field
        // 4, the dash is field 7 and the source is field 9. The search starts after the mount
        // point, so a root or point cannot be mistaken for the dash.
        auto dash = std::find(fields.begin() + 5, fields.end(), "-");
        if (dash != fields.end() && dash + 2 < fields.end()) m.source = Unescape(*(dash + 2));
        if (!m.point.empty() && m.point.front() == '/') mounts.push_back(std::move(m));
        return true;
    });
    return mounts;
}

// Compares whole path components: "/data" contains "/data" and "/data/x" but not "/database". The
// root needs its own case because its prefix already ends in the slash that the last test looks
// for.
bool PathWithin(const std::string& path, const std::string& prefix) {
    if (prefix == "/") return true;
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Resolves links and ".." so that the result can be compared with mount points as text. The folder
// must be absolute and must exist; it is looked up on the running system, not below the configured
// root.
std::optional<std::string> ExistingFolder(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
    return canonical.string();
}

// A file of `folder` named `name` in any case, as Windows would find it.
std::string FindNoCase(const std::string& folder, const char* name) {
    std::string found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        // The returned path uses the spelling found on disk, which a case-sensitive file system
        // needs for opening it. If several names differ only in case, the first one readdir
        // delivers is taken.
        if (::strcasecmp(e->d_name, name) == 0) {
            found = folder + "/" + e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The PCI display device names, from pci.ids: "vendor device".
std::string PciName(const std::optional<std::string>& ids, uint64_t vendor, uint64_t device) {
    // Room for four digits and the terminator, as the caller admits only IDs up to 0xFFFF. The
    // digits are lower case and zero-padded because they are compared as text with pci.ids.
    char vendorHex[8], deviceHex[8];
    std::snprintf(vendorHex, sizeof vendorHex, "%04llx", static_cast<unsigned long long>(vendor));
    std::snprintf(deviceHex, sizeof deviceHex, "%04llx", static_cast<unsigned long long>(device));
    std::string vendorName, deviceName;
    if (ids) {
        bool inVendor = false;
        ForEachLine(*ids, [&](std::string_view line) {
            if (line.empty() || line.front() == '#') return true;
            if (line.front() != '\t') {
                // Device lines follow their vendor line, indented by a tab. Once the vendor has
                // been found, the next unindented line therefore ends its block, and the search
                // can stop without reading the rest of a large file.
                if (inVendor || line.rfind("C ", 0) == 0) return false;  // vendor done, or classes
                if (line.size() > 6 && line.substr(0, 4) == vendorHex && line[4] == ' ') {
                    inVendor = true;
                    vendorName = Name(line.substr(5));
                }
                return true;
            }
            // Matches a tab, four digits and a blank. Lines with two tabs describe subsystems of a
            // device and are passed over.
            if (inVendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == deviceHex &&
                line[5] == ' ') {
                deviceName = Name(line.substr(6));
                return false;
            }
            return true;
        });
    }
    // An ID that cannot be named still gives a usable text: "Device 1234:00ff" when the vendor is
    // unknown, or the vendor's name followed by "Device 00ff" when only the device is.
    if (vendorName.empty()) return std::string("Device ") + vendorHex + ":" + deviceHex;
    if (deviceName.empty()) return vendorName + " Device " + deviceHex;
    return vendorName + " " + deviceName;
}

}  // namespace

// text[end] is the first byte to be dropped; if it is a continuation byte, the cut falls inside a
// character. For the bytes 61 C3 A9 and a limit of 2, end moves from 2 to 1, where C3 starts a
// character, and only 61 is kept. The result may thus be shorter than maxBytes.
std::string Utf8Prefix(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t end = maxBytes;
    // Back over continuation bytes to the start of the character cut through.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The object is built on the first call, which C++ makes thread-safe, and lives until the program
// ends. Callers must not delete the pointer.
LocalDeviceInfo* LocalDeviceInfo::Instance() {
    static WMILocalDeviceInfo instance{DeviceSources{}};
    return &instance;
}

// Replaces all sources, including the DirectX folder, so a call to ConfigureDirectX has to come
// after this one to take effect. The cast holds because Instance() returns the WMILocalDeviceInfo
// it created.
void LocalDeviceInfo::Configure(DeviceSources sources) {
    static_cast<WMILocalDeviceInfo*>(Instance())->SetSources(std::move(sources));
}

void LocalDeviceInfo::ConfigureDirectX(std::string directxDir) {
    static_cast<WMILocalDeviceInfo*>(Instance())->SetDirectXDir(std::move(directxDir));
}

WMILocalDeviceInfo::WMILocalDeviceInfo(DeviceSources sources) : sources_(std::move(sources)) {}

void WMILocalDeviceInfo::SetSources(DeviceSources sources) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
}

void WMILocalDeviceInfo::SetDirectXDir(std::string directxDir) {
    std::lock_guard lock(mutex_);
    sources_.directxDir = std::move(directxDir);
}

// Returns a copy so that a query sees one consistent set of folders, and the mutex is not held
// during slow file access.
DeviceSources WMILocalDeviceInfo::Sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

// An empty root means "/". The relative part must have no leading slash, since one is already
// added here.
std::string WMILocalDeviceInfo::Path(const DeviceSources& sources,
                                     const std::string& relative) const {
    std::string root = sources.root.empty() ? "/" : sources.root;
    if (root.back() != '/') root += '/';
    return root + relative;
}

std::string WMILocalDeviceInfo::GetOSName() {
    if (released_) return {};
    DeviceSources sources = Sources();
    std::optional<std::string> text = ReadFile(Path(sources, "etc/os-release"));
    if (!text) text = ReadFile(Path(sources, "usr/lib/os-release"));
    if (!text) return {};
    std::string pretty, name;
    ForEachLine(*text, [&](std::string_view line) {
        // Matching at the start of the line keeps PRETTY_NAME= from being taken for NAME= below.
        // Reading on to the end means that the last assignment of a key wins, as it would in a
        // shell.
        if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = ShellValue(line.substr(12));
        if (line.rfind("NAME=", 0) == 0) name = ShellValue(line.substr(5));
        return true;
    });
    return Name(pretty.empty() ? name : pretty);
}

// Gives up to two spellings of the system with its version, the display name first: NAME="Example
// Linux", ID=example and VERSION_ID="12" give "Example Linux 12" and "example 12". Without a
// VERSION_ID the list is empty.
std::vector<std::string> WMILocalDeviceInfo::GetOSNames() {
    if (released_) return {};
    DeviceSources sources = Sources();
    std::optional<std::string> text = ReadFile(Path(sources, "etc/os-release"));
    if (!text) text = ReadFile(Path(sources, "usr/lib/os-release"));
    if (!text) return {};
    std::string id, name, version;
    ForEachLine(*text, [&](std::string_view line) {
        if (line.rfind("ID=", 0) == 0) id = ShellValue(line.substr(3));
        if (line.rfind("NAME=", 0) == 0) name = ShellValue(line.substr(5));
        if (line.rfind("VERSION_ID=", 0) == 0) version = ShellValue(line.substr(11));
        return true;
    });
    std::vector<std::string> names;
    if (version.empty()) return names;
    for (const std::string& distribution : {name, id}) {
        if (distribution.empty()) continue;
        std::string both = Name(distribution + " " + version);
        // NAME and ID can be the same text; the comparison is case-sensitive, so spellings that
        // differ only in case are both kept.
        if (std::find(names.begin(), names.end(), both) == names.end())
            names.push_back(std::move(both));
    }
    return names;
}

std::string WMILocalDeviceInfo::GetProcessorName() {
    if (released_) return {};
    auto text = ReadFile(Path(Sources(), "proc/cpuinfo"));
    if (!text) return {};
    // x86 names the model; some other architectures use other keys.
    static const char* const kKeys[] = {"model name", "Processor", "cpu model", "cpu"};
    // Each key gets its own pass over the text, so the order of the keys decides, not the order of
    // the lines. If the first line with a key has no value, the next key is tried.
    for (const char* key : kKeys) {
        std::string value;
        bool found = false;
        ForEachLine(*text, [&](std::string_view line) {
            size_t colon = line.find(':');
            // Compares the whole key without its padding, so "cpu" does not match a line such as
            // "cpu MHz : 2400".
            if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) return true;
            value = Name(line.substr(colon + 1));
            found = true;
            return false;  // the first processor only
        });
        if (found && !value.empty()) return value;
    }
    return {};
}

std::string WMILocalDeviceInfo::GetVideoControllerName() {
    if (released_) return {};
    DeviceSources sources = Sources();
    std::string devices = Path(sources, "sys/bus/pci/devices");
    std::vector<std::string> addresses;
    std::error_code ec;
    for (fs::directory_iterator it(devices, ec), end; !ec && it != end; it.increment(ec))
        addresses.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the choice the same on each run when there are
    // several adapters.
    std::sort(addresses.begin(), addresses.end());

    // The adapter the firmware booted with comes first, then by address.
    std::string chosen;
    bool chosenBoot = false;
    for (const std::string& address : addresses) {
        std::string dir = devices + "/" + address + "/";
        auto cls = ReadFile(dir + "class");
        auto value = cls ? ParseUnsigned(*cls, 16) : std::nullopt;
        // The class code holds the base class in its top byte: 0x030000 >> 16 is 0x03, a display
        // controller, while 0x040300 gives 0x04 and is skipped.
        if (!value || (*value >> 16) != 0x03) continue;
        auto boot = ReadFile(dir + "boot_vga");
        bool isBoot = boot && Trim(*boot) == "1";
        // The first display adapter is taken provisionally and gives way only to the first one
        // marked as boot adapter. After that, neither condition can be true again.
        if (chosen.empty() || (isBoot && !chosenBoot)) {
            chosen = dir;
            chosenBoot = isBoot;
        }
    }
    if (chosen.empty()) return {};
    auto vendorText = ReadFile(chosen + "vendor");
    auto deviceText = ReadFile(chosen + "device");
    auto vendor = vendorText ? ParseUnsigned(*vendorText, 16) : std::nullopt;
    auto device = deviceText ? ParseUnsigned(*deviceText, 16) : std::nullopt;
    // PciName relies on this limit for its four-digit buffers.
    if (!vendor || !device || *vendor > 0xFFFF || *device > 0xFFFF) return {};

    // A missing name list is no failure: PciName then builds its text from the numbers.
    std::optional<std::string> ids = ReadFile(Path(sources, "usr/share/misc/pci.ids"), kMaxPciIds);
    if (!ids) ids = ReadFile(Path(sources, "usr/share/hwdata/pci.ids"), kMaxPciIds);
    return PciName(ids, *vendor, *device);
}

std::string WMILocalDeviceInfo::GetDirectXVersion() {
    if (released_) return {};
    int major = 0, minor = 0;
    char letter = ' ';
    DetectDirectXVersion(Sources().directxDir, major, minor, letter);
    // No DirectX DLLs: no version to report.
    if (major == 0 && minor == 0) return {};
    // The letter is left out, so 8.1b is reported as "8.1".
    return std::to_string(major) + "." + std::to_string(minor);
}

uint64_t WMILocalDeviceInfo::GetDiskFreeSpace(const std::string& folder) {
    if (released_) return 0;
    auto path = ExistingFolder(folder);
    struct statvfs st {};
    if (!path || ::statvfs(path->c_str(), &st) != 0) return 0;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize. A full disk and a failed query both give 0.
    return SaturatingMul(st.f_bavail, st.f_frsize);
}

std::string WMILocalDeviceInfo::GetMountPoint(const std::string& folder) {
    if (released_) return {};
    auto path = ExistingFolder(folder);
    if (!path) return {};
    std::string best;
    // The longest mount point containing the folder is the one it lives on: for "/home/user",
    // "/home" wins over "/".
    for (const Mount& m : ReadMounts(Path(Sources(), "proc/self/mountinfo")))
        if (PathWithin(*path, m.point) && m.point.size() >= best.size()) best = m.point;
    return best;
}

std::vector<DiskRecord> WMILocalDeviceInfo::GetLogicalDisks() {
    std::vector<DiskRecord> disks;
    if (released_) return disks;
    std::vector<std::string> seen;
    for (const Mount& m : ReadMounts(Path(Sources(), "proc/self/mountinfo"))) {
        if (m.source.rfind("/dev/", 0) != 0) continue;  // disks only, no virtual file systems
        // statvfs goes by path, so a second mount on the same point would only repeat the same
        // figures. A device mounted at two different points still gives two records.
        if (std::find(seen.begin(), seen.end(), m.point) != seen.end()) continue;
        seen.push_back(m.point);
        struct statvfs st {};
        if (::statvfs(m.point.c_str(), &st) != 0) continue;
        DiskRecord record{};
        // The record was zero-filled, so leaving out the last byte keeps deviceId terminated even
        // when a long mount point is cut.
        std::string id = Utf8Prefix(m.point, sizeof record.deviceId - 1);
        std::memcpy(record.deviceId, id.data(), id.size());
        record.freeSpace = SaturatingMul(st.f_bavail, st.f_frsize);
        record.size = SaturatingMul(st.f_blocks, st.f_frsize);
        disks.push_back(record);
    }
    return disks;
}

uint64_t WMILocalDeviceInfo::GetTotalPhysicalMemory() {
    if (released_) return 0;
    DeviceSources sources = Sources();
    // Memory blocks count the installed memory the kernel knows of, in whole blocks.
    std::string memory = Path(sources, "sys/devices/system/memory");
    auto blockText = ReadFile(memory + "/block_size_bytes");
    // The kernel writes this value in hexadecimal without a prefix: "8000000" is 134217728 bytes,
    // and 64 such blocks make 8589934592 bytes, or 8 GiB.
    auto blockSize = blockText ? ParseUnsigned(*blockText, 16) : std::nullopt;
    if (blockSize && *blockSize > 0) {
        uint64_t blocks = 0;
        std::error_code ec;
        for (fs::directory_iterator it(memory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Keeps only names like "memory12"; the folder also holds other entries, such as
            // block_size_bytes.
            if (name.size() <= 6 || name.rfind("memory", 0) != 0 ||
                !ParseUnsigned(std::string_view(name).substr(6), 10))
                continue;
            // Memory taken offline is not there to use.
            auto state = ReadFile(it->path().string() + "/state");
            // A block whose state cannot be read is counted as present.
            if (!state || Trim(*state) != "offline") ++blocks;
        }
        if (blocks > 0) return SaturatingMul(blocks, *blockSize);
    }
    // Without memory blocks (some virtual machines): what the kernel manages.
    auto meminfo = ReadFile(Path(sources, "proc/meminfo"));
    uint64_t total = 0;
    if (meminfo) {
        ForEachLine(*meminfo, [&](std::string_view line) {
            if (line.rfind("MemTotal:", 0) != 0) return true;
            std::string_view v = Trim(line.substr(9));
            // "MemTotal:  16384 kB" leaves "16384", which is multiplied by 1024 to give 16777216
            // bytes.
            if (v.size() > 3 && v.substr(v.size() - 3) == " kB") v.remove_suffix(3);
            if (auto kb = ParseUnsigned(v, 10)) total = SaturatingMul(*kb, 1024);
            return false;
        });
    }
    return total;
}

// Queries test the flag only on entry, so one already past that test still runs to its end.
void WMILocalDeviceInfo::ReleaseWmi() { released_ = true; }

// Leaves version unchanged when the path is empty or no version can be read from the file.
bool GetDllFileVersion(const std::string& path, uint64_t& version) {
    if (path.empty()) return false;
    auto v = ReadPeFileVersion(path);
    if (!v) return false;
    version = *v;
    return true;
}

// Goes through the whole table and lets each matching row replace the result of the one before.
// The return value is true even when nothing matched; callers recognise that case by major and
// minor both being 0.
bool DetectDirectXVersion(const std::string& systemFolder, int& major, int& minor, char& letter) {
    major = 0;
    minor = 0;
    letter = ' ';
    if (systemFolder.empty()) return true;
    struct Row {
        const char* file;
        uint64_t atLeast4;  // condition on versions a.b.c.d with a == 4 (or any a when alone)
        uint64_t atLeast5;  // condition on versions with a == 5; 0: none
        bool anyVersion;
        int major, minor;
        char letter;
    };
    using V = uint64_t;
    static const Row kRows[] = {
        {"ddraw.dll", MakeFileVersion(4, 2, 0, 95), 0, false, 1, 0, ' '},
        {"ddraw.dll", MakeFileVersion(4, 3, 0, 1096), 0, false, 2, 0, ' '},
        {"ddraw.dll", MakeFileVersion(4, 4, 0, 68), 0, false, 3, 0, ' '},
        {"d3drg8x.dll", MakeFileVersion(4, 4, 0, 70), 0, false, 3, 0, 'a'},
        {"ddraw.dll", MakeFileVersion(4, 5, 0, 155), 0, false, 5, 0, ' '},
        {"ddraw.dll", MakeFileVersion(4, 6, 0, 318), 0, false, 6, 0, ' '},
        {"ddraw.dll", MakeFileVersion(4, 6, 0, 436), 0, false, 6, 1, ' '},
        {"dplayx.dll", MakeFileVersion(4, 6, 3, 518), 0, false, 6, 1, 'a'},
        {"ddraw.dll", MakeFileVersion(4, 7, 0, 700), 0, false, 7, 0, ' '},
        {"dinput.dll", MakeFileVersion(4, 7, 0, 716), 0, false, 7, 0, 'a'},
        {"ddraw.dll", MakeFileVersion(4, 8, 0, 400), MakeFileVersion(5, 1, 2258, 400), false, 8, 0,
         ' '},
        {"d3d8.dll", MakeFileVersion(4, 8, 1, 881), MakeFileVersion(5, 1, 2600, 881), false, 8, 1,
         ' '},
        {"d3d8.dll", MakeFileVersion(4, 8, 1, 901), MakeFileVersion(5, 1, 2600, 901), false, 8, 1,
         'a'},
        {"mpg2splt.ax", MakeFileVersion(6, 3, 1, 885), 0, false, 8, 1, 'b'},
        {"dpnet.dll", MakeFileVersion(4, 9, 0, 134), MakeFileVersion(5, 2, 3677, 134), false, 8, 2,
         ' '},
        {"d3d9.dll", 0, 0, true, 9, 0, ' '},
        {"d3d10.dll", 0, 0, true, 10, 0, ' '},
        {"d3d11.dll", 0, 0, true, 11, 0, ' '},
    };
    for (const Row& row : kRows) {
        std::string path = FindNoCase(systemFolder, row.file);
        V version = 0;
        // Even a row that accepts any version needs a file whose version can be read; the file's
        // mere presence is not enough.
        if (path.empty() || !GetDllFileVersion(path, version)) continue;
        bool applies;
        if (row.anyVersion) {
            applies = true;
        } else if (row.atLeast5 == 0) {
            applies = version >= row.atLeast4;
        } else {
            uint64_t first = version >> 48;
            applies =
                (first == 4 && version >= row.atLeast4) || (first == 5 && version >= row.atLeast5);
        }
        if (applies) {
            major = row.major;
            minor = row.minor;
            letter = row.letter;
        }
    }
    return true;
}

}  // namespace device
