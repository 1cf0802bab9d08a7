#pragma once
// The PC facts the capability check rates: processor, graphics adapter,
// operating system, DirectX version, memory and free disk space. Read from
// /proc, /sys and /etc below a configurable root (a fixture folder in tests),
// PCI names from pci.ids, DirectX from the DLLs of a configured folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace device {

struct DiskRecord {
    char deviceId[100];  // the mount point, NUL-terminated, cut on a character boundary
    uint64_t freeSpace;
    uint64_t size;
};
static_assert(offsetof(DiskRecord, deviceId) == 0);
static_assert(offsetof(DiskRecord, freeSpace) == 104);
static_assert(offsetof(DiskRecord, size) == 112);
static_assert(sizeof(DiskRecord) == 120);

struct DeviceSources {
    // Holds proc/, sys/, etc/ and usr/share/ as a running system does.
    std::string root = "/";
    // The folder holding the DirectX DLLs (a compatibility prefix's system
    // folder); empty when the machine has none.
    std::string directxDir;
};

class LocalDeviceInfo {
public:
    // The process-wide instance, made by the first call: reads the system
    // root until Configure names another.
    static LocalDeviceInfo* Instance();
    // Sets where the instance reads from (e.g. the setting "directx_dir").
    static void Configure(DeviceSources sources);
    // Sets only the DirectX folder, keeping the root.
    static void ConfigureDirectX(std::string directxDir);

    virtual std::string GetOSName() = 0;
    // The distribution with its version, "<NAME> <VERSION_ID>" and "<ID> <VERSION_ID>" of
    // os-release ("Debian GNU/Linux 12", "debian 12"); empty without a version.
    virtual std::vector<std::string> GetOSNames() = 0;
    virtual std::string GetProcessorName() = 0;
    virtual std::string GetVideoControllerName() = 0;
    // "major.minor" of the DirectX the configured folder's DLLs belong to; empty when the
    // machine has none (no folder, or no DirectX DLL in it).
    virtual std::string GetDirectXVersion() = 0;
    // Free bytes of the file system holding `folder` (an absolute path to an
    // existing folder); 0 otherwise.
    virtual uint64_t GetDiskFreeSpace(const std::string& folder) = 0;
    virtual std::vector<DiskRecord> GetLogicalDisks() = 0;
    virtual uint64_t GetTotalPhysicalMemory() = 0;
    virtual ~LocalDeviceInfo() = default;
    // Afterwards every operation gives its empty result.
    virtual void ReleaseWmi() = 0;
    // The mount point of the file system holding `folder`: where the check
    // shows a drive. Empty when unknown.
    virtual std::string GetMountPoint(const std::string& folder) = 0;
};

// The Linux source of the facts, under the name the client knows it by.
class WMILocalDeviceInfo final : public LocalDeviceInfo {
public:
    explicit WMILocalDeviceInfo(DeviceSources sources = {});

    void SetSources(DeviceSources sources);
    void SetDirectXDir(std::string directxDir);

    std::string GetOSName() override;
    std::vector<std::string> GetOSNames() override;
    std::string GetProcessorName() override;
    std::string GetVideoControllerName() override;
    std::string GetDirectXVersion() override;
    uint64_t GetDiskFreeSpace(const std::string& folder) override;
    std::vector<DiskRecord> GetLogicalDisks() override;
    uint64_t GetTotalPhysicalMemory() override;
    void ReleaseWmi() override;
    std::string GetMountPoint(const std::string& folder) override;

private:
    DeviceSources Sources() const;
    std::string Path(const DeviceSources& sources, const std::string& relative) const;

    mutable std::mutex mutex_;
    DeviceSources sources_;
    std::atomic<bool> released_{false};
};

// Names read from the system are kept whole up to this many bytes, and cut
// on a character boundary beyond it.
constexpr size_t kMaxNameBytes = 1023;
// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 character.
std::string Utf8Prefix(std::string text, size_t maxBytes);

// The file version of a DLL.
bool GetDllFileVersion(const std::string& path, uint64_t& version);
// The DirectX version the DLLs in `systemFolder` belong to (file names
// matched without regard to case); 0.0 when none applies or the folder is
// empty. Always true.
bool DetectDirectXVersion(const std::string& systemFolder, int& major, int& minor, char& letter);

}  // namespace device
