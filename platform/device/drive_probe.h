#pragma once
// The hard-disk facts that identify a PC: IDENTIFY data and the storage texts
// (product, serial) of its fixed disks, read from sysfs and, where the process
// has raw I/O rights, from the drive itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// Drives are numbered from 0, at most this many.
constexpr int kMaxDrives = 16;

// The 256 words a disk returns for ATA IDENTIFY DEVICE.
using IdentifyData = std::array<uint16_t, 256>;

// What a storage property query reports: texts in a zero-filled block, each
// found by its offset (0 when the drive reports none).
struct StorageDescriptor {
    static constexpr size_t kSize = 10000;
    std::array<char, kSize> bytes{};
    int32_t productOffset = 0;
    int32_t serialOffset = 0;
};

class DriveProbe {
public:
    virtual ~DriveProbe() = default;
    // The IDENTIFY data the system keeps for the drive; needs no special rights.
    virtual bool ReadIdentify(int drive, IdentifyData& data) = 0;
    // Sends IDENTIFY DEVICE to the drive; needs raw I/O rights.
    virtual bool PassThroughIdentify(int drive, IdentifyData& data) = 0;
    // The drive's product and serial texts. The serial is given in the drive's
    // word order (each pair of characters swapped), as ATA disks report it, and
    // written as the hexadecimal text of those bytes.
    virtual bool QueryStorageProperty(int drive, StorageDescriptor& descriptor) = 0;
};

// Reads the fixed disks under `root` (the folder holding sys/ and dev/: "/"
// on a running system, a fixture folder in tests). Drives are ordered by their
// device path, so the numbering does not depend on the order the kernel named
// them in; removable media, optical drives and virtual block devices are left
// out. USB disks and eMMC count only when the PC has no other disk, and memory
// cards (SD) only when it has nothing else at all.
class SysfsDriveProbe final : public DriveProbe {
public:
    explicit SysfsDriveProbe(std::string root = "/");

    // Block device names (e.g. "sda", "nvme0n1") in drive order.
    std::vector<std::string> Drives();

    bool ReadIdentify(int drive, IdentifyData& data) override;
    bool PassThroughIdentify(int drive, IdentifyData& data) override;
    bool QueryStorageProperty(int drive, StorageDescriptor& descriptor) override;

private:
    struct Drive {
        std::string name;
        std::string blockPath;   // <root>/sys/block/<name>
        std::string devicePath;  // its device folder, links resolved
        std::string sortKey;
    };
    const Drive* Find(int drive);
    std::string Path(std::string_view relative) const;

    std::string root_;
    std::optional<std::vector<Drive>> drives_;
};

// The libata "id" attribute: 256 words in hexadecimal, separated by white space.
bool ParseAtaIdText(std::string_view text, IdentifyData& data);
// The ATA Information VPD page (0x89), which carries the IDENTIFY data.
bool ParseAtaInformationPage(std::string_view page, IdentifyData& data);
// 512 bytes of IDENTIFY data as the drive sends them (little-endian words).
bool ParseIdentifySector(std::string_view sector, IdentifyData& data);
// False when the data are all zero or word 255 carries a checksum that fails.
bool IdentifyDataValid(const IdentifyData& data);

}  // namespace device
