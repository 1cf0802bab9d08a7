#pragma once
// The device serial the portal binds accounts to: "disk_id:" and a number
// formed from the serial and model of the PC's first usable hard disk.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device/drive_probe.h"

// One computation: runs the drive queries in their fixed order and keeps the
// serial and model of the first drive whose serial is usable.
class DiskIdReader {
public:
    explicit DiskIdReader(device::DriveProbe& probe) : probe_(probe) {}

    int32_t GetDiskId();

    // The drive queries; each reports whether it succeeded, which does not
    // always mean that a serial was recorded.
    bool ReadPhysicalDriveSmart();
    bool ReadScsiMiniportIdentify();
    bool ReadPhysicalDriveProperty();
    bool ReadPhysicalDriveSmartPlain();

    // Records the serial (words 10-19) and model (words 27-46) unless a serial
    // is recorded already or this one is unusable.
    void RecordIdentifyData(const device::IdentifyData& data);

    const std::string& serial() const { return serial_; }
    const std::string& model() const { return model_; }

private:
    using IdentifyQuery = bool (device::DriveProbe::*)(int, device::IdentifyData&);
    // Runs one IDENTIFY query over every drive; succeeds when any drive answered.
    bool RecordIdentifyFrom(IdentifyQuery query, bool needModel);
    void RecordIfUsable(std::string_view serial, std::string_view model);

    device::DriveProbe& probe_;
    std::string serial_;
    std::string model_;
};

// The number for a recorded serial and model.
int32_t DiskIdFromDrive(std::string_view serial, std::string_view model);

// A text of a storage descriptor at `offset`: hexadecimal or plain, with the
// character pairs swapped when `swap` is set, white space trimmed.
std::string DecodeDescriptorText(const device::StorageDescriptor& descriptor, int32_t offset,
                                 bool swap);

// The number of this PC's disks, and of the disks a probe reports.
int32_t GetDiskId();
int32_t GetDiskId(device::DriveProbe& probe);

// The device serial text "disk_id:<number>". Always succeeds.
bool FormatDiskId(std::string& text);
bool FormatDiskId(device::DriveProbe& probe, std::string& text);
