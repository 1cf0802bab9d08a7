#pragma once
// A sysfs tree in a temporary folder, laid out as the kernel lays out disks:
// /sys/block/<name> links to the block folder under /sys/devices, whose
// "device" link leads to the device folder.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device/drive_probe.h"

namespace device_test {

namespace fs = std::filesystem;

// Device paths below /sys/devices as the kernel names them.
constexpr const char* kAta1 = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
constexpr const char* kAta2 = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
constexpr const char* kAta3 = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0";
constexpr const char* kAta4 = "pci0000:00/0000:00:17.0/ata4/host3/target3:0:0/3:0:0:0";
constexpr const char* kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
constexpr const char* kUsb1 = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
constexpr const char* kUsb2 = "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0";

class SysfsFixture {
public:
    SysfsFixture() {
        char pattern[] = "/tmp/qor-sysfs-XXXXXX";
        if (mkdtemp(pattern)) root_ = pattern;
        fs::create_directories(root_ / "sys/block");
    }
    ~SysfsFixture() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    std::string root() const { return root_.string(); }

    // A disk at sys/devices/<devicePath>; returns its block folder.
    fs::path AddDisk(const std::string& name, const std::string& devicePath) {
        fs::path device = root_ / "sys/devices" / devicePath;
        fs::path block = device / "block" / name;
        fs::create_directories(block);
        fs::create_symlink("../..", block / "device");
        fs::create_symlink(fs::relative(block, root_ / "sys/block"), root_ / "sys/block" / name);
        Write(block / "removable", "0\n");
        return block;
    }

    // A block device with no device behind it (loop, zram).
    void AddVirtual(const std::string& name) {
        fs::path block = root_ / "sys/devices/virtual/block" / name;
        fs::create_directories(block);
        fs::create_symlink(fs::relative(block, root_ / "sys/block"), root_ / "sys/block" / name);
    }

    void WriteAtaId(const std::string& device, const device::IdentifyData& data) {
        std::string text;
        for (size_t i = 0; i < data.size(); ++i) {
            char word[8];
            std::snprintf(word, sizeof word, "%04x%c", data[i], (i + 1) % 8 ? ' ' : '\n');
            text += word;
        }
        Write(root_ / "sys/class/ata_device" / device / "id", text);
    }

    static void Write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

private:
    fs::path root_;
};

// IDENTIFY data with `serial` (padded to 20) and `model` (padded to 40), high
// byte first in each word, and a valid checksum in word 255.
inline device::IdentifyData MakeIdentify(std::string serial, std::string model) {
    device::IdentifyData data{};
    data[0] = 0x0040;  // fixed disk
    serial.resize(20, ' ');
    model.resize(40, ' ');
    for (size_t i = 0; i < 10; ++i) {
        data[10 + i] = static_cast<uint16_t>((static_cast<unsigned char>(serial[2 * i]) << 8) |
                                             static_cast<unsigned char>(serial[2 * i + 1]));
    }
    for (size_t i = 0; i < 20; ++i) {
        data[27 + i] = static_cast<uint16_t>((static_cast<unsigned char>(model[2 * i]) << 8) |
                                             static_cast<unsigned char>(model[2 * i + 1]));
    }
    unsigned sum = 0xA5;
    for (size_t i = 0; i < 255; ++i) sum += (data[i] & 0xFF) + (data[i] >> 8);
    data[255] = static_cast<uint16_t>(0xA5 | (((0x100 - (sum & 0xFF)) & 0xFF) << 8));
    return data;
}

// The 512 bytes as the drive sends them.
inline std::string IdentifySector(const device::IdentifyData& data) {
    std::string sector;
    for (uint16_t word : data) {
        sector.push_back(static_cast<char>(word & 0xFF));
        sector.push_back(static_cast<char>(word >> 8));
    }
    return sector;
}

// VPD page 0x89 (ATA Information) around the IDENTIFY data.
inline std::string AtaInformationPage(const device::IdentifyData& data) {
    std::string page(60, '\0');
    page[1] = '\x89';
    page[2] = '\x02';
    page[3] = '\x38';
    page[56] = '\xEC';
    return page + IdentifySector(data);
}

// VPD page 0x80 (unit serial number).
inline std::string SerialPage(const std::string& serial) {
    std::string page(4, '\0');
    page[1] = '\x80';
    page[3] = static_cast<char>(serial.size());
    return page + serial;
}

}  // namespace device_test
