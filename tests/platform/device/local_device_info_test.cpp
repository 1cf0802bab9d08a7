/*
 * Runs WMILocalDeviceInfo against small folder trees built under /tmp, so that processor, system,
 * display, memory, disk and DirectX facts have known answers. A test fills a DeviceRoot with
 * files, passes its path as the root to read from (the second value is the folder holding the
 * DirectX DLLs), then compares the getters with a table row. Files must be in place before the
 * getters run, and the tree goes away with its DeviceRoot. Two tests go further: one reconfigures
 * the process-wide instance and puts its defaults back, the other reads the real machine and
 * compares with what /proc and /sys say.
 */
#include "platform/device/local_device_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pe_builder.h"
#include "platform/device/pe_file.h"

namespace {

namespace fs = std::filesystem;
using device::DeviceSources;
using device::MakeFileVersion;
using device::WMILocalDeviceInfo;

// A folder laid out like the parts of a running system the facts come from.
class DeviceRoot {
public:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal. Every DeviceRoot gets a folder of its own, which lets one test hold
    // several.
    DeviceRoot() {
        char pattern[] = "/tmp/qor-device-XXXXXX";
        if (mkdtemp(pattern)) root_ = pattern;
    }
    // The error_code overload reports a failed removal through ec, where the other overload would
    // throw out of a destructor and end the process.
    ~DeviceRoot() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Each object deletes its folder on destruction, so a copy would remove the tree while the
    // other object still uses it.
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    const fs::path& path() const { return root_; }

    // The path must not start with a slash: joining an absolute path to root_ would drop root_ and
    // write into the real system. That is why the callers say "proc/cpuinfo". Missing parent
    // folders are created on the way.
    void Write(const std::string& relative, const std::string& content) const {
        fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a reader opened afterwards sees the full content.
        std::ofstream(file, std::ios::binary) << content;
    }

    // Values end in a newline, as sysfs attributes do, so the reader has to cope with it. With a
    // null bootVga no boot_vga file exists at all, which is a different case from a file that says
    // "0".
    void AddPci(const std::string& address, const std::string& cls, const std::string& vendor,
                const std::string& device, const char* bootVga = nullptr) const {
        std::string dir = "sys/bus/pci/devices/" + address + "/";
        Write(dir + "class", cls + "\n");
        Write(dir + "vendor", vendor + "\n");
        Write(dir + "device", device + "\n");
        if (bootVga) Write(dir + "boot_vga", std::string(bootVga) + "\n");
    }

    // Creates count online blocks followed by offline ones, and varies how a block tells its state
    // so that both forms get read. With count 32 and offline 5, i runs from 0 to 36 and blocks 32
    // to 36 are the offline ones.
    void AddMemoryBlocks(const std::string& blockSizeHex, int count, int offline = 0) const {
        Write("sys/devices/system/memory/block_size_bytes", blockSizeHex + "\n");
        // A plain file beside the block folders whose name and content both mention "online"; it
        // must not be counted as a block.
        Write("sys/devices/system/memory/auto_online_blocks", "online\n");
        for (int i = 0; i < count + offline; ++i) {
            // Multiplying by 3 leaves gaps in the numbering (memory0, memory3, memory6), so a
            // reader that counts upwards until a number is missing would stop after the first
            // block.
            std::string block = "sys/devices/system/memory/memory" + std::to_string(i * 3) + "/";
            // Online blocks with odd i have only an "online" file and those with even i only a
            // "state" file. Offline blocks always have "state", and the odd ones have both files,
            // which agree.
            if (i % 2) Write(block + "online", i < count ? "1\n" : "0\n");
            if (i % 2 == 0 || i >= count)
                Write(block + "state", i < count ? "online\n" : "offline\n");
        }
    }

private:
    fs::path root_;
};

// An excerpt laid out as the pci.ids file is: vendors, their devices, their
// subsystems, then the class list.
const char kPciIds[] =
    "#\n#\tList of PCI ID's\n#\n"
    "10de  NVIDIA Corporation\n"
    "\t1c02  GP106 [GeForce GTX 1060 3GB]\n"
    "\t1c03  GP106 [GeForce GTX 1060 6GB]\n"
    "\t\t1043 85ac  Dual GeForce GTX 1060 6GB\n"
    "# a comment inside a vendor\n"
    "\t1f08  TU106 [GeForce RTX 2060 Rev. A]\n"
    "1234  Technical Corp.\n"
    "\t1111  QEMU Virtual Video Controller\n"
    "8086  Intel Corporation\n"
    "\t\t1c03 0001  A subsystem with the same number\n"
    "\t1c03  An Intel device with NVIDIA's number\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// Copies the stream buffer until it ends and never asks for a size, because files under /proc
// report a length of zero. A file that cannot be opened gives an empty string, which the callers
// treat as a fact the machine lacks.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each row is one set of files and the names expected from it. With two processors the first model
// name wins, and an ARM "Processor" line serves where there is no "model name". The system name is
// PRETTY_NAME, or NAME when that is absent, with quotes and escapes resolved.
TEST(LocalDeviceInfo, NamesFromCpuinfoAndOsRelease) {
    const struct {
        const char* label;
        // Keys are paths below the root, values the full file contents. A fact whose file is left
        // out must come back empty.
        std::map<std::string, std::string> files;
        // The osNames member below expects NAME with VERSION_ID first and ID with VERSION_ID
        // second. "Fedora 39" and "fedora 39" are both kept although they differ only in case, and
        // without a VERSION_ID the list is empty, as for the row with BUILD_ID alone.
        std::string processor, os;
        // The distribution and version the portal's tables are matched with.
        std::vector<std::string> osNames = {};
    } cases[] = {
        {"x86 with two processors, quoted pretty name",
         {{"proc/cpuinfo",
           "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU "
           "@ 3.20GHz\n\nprocessor\t: 1\nmodel name\t: Another CPU\n"},
          {"etc/os-release",
           "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
           "(bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"}},
         "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
         "Debian GNU/Linux 12 (bookworm)",
         {"Debian GNU/Linux 12", "debian 12"}},
        {"name and id the same but for case",
         {{"etc/os-release", "NAME=Fedora\nID=fedora\nVERSION_ID=39\nVERSION_CODENAME=\"\"\n"}},
         "",
         "Fedora",
         {"Fedora 39", "fedora 39"}},
        {"no version: nothing to match",
         {{"etc/os-release", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n"}},
         "",
         "Arch Linux",
         {}},
        {"ARM, escapes in double quotes, file only under usr/lib",
         {{"proc/cpuinfo", "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\n"},
          {"usr/lib/os-release", "PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$5\"\n"}},
         "ARMv7 Processor rev 4 (v7l)",
         "Say \"hi\" \\ $5"},
        {"single quotes, names outside ASCII kept whole",
         {{"proc/cpuinfo", "model name\t:   龙芯 3A5000   \n"},
          {"etc/os-release", "PRETTY_NAME='深度操作系统 20'\n"}},
         "龙芯 3A5000",
         "深度操作系统 20"},
        {"bare value, no pretty name but a name",
         {{"proc/cpuinfo", "flags\t: fpu\n"}, {"etc/os-release", "NAME=Alpine\n"}},
         "",
         "Alpine"},
        {"nothing there", {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tree per row keeps the files of one row from answering for a fact that the next
        // row leaves out.
        DeviceRoot root;
        for (const auto& [file, content] : c.files) root.Write(file, content);
        WMILocalDeviceInfo info({root.path().string(), ""});
        EXPECT_EQ(info.GetProcessorName(), c.processor);
        EXPECT_EQ(info.GetOSName(), c.os);
        EXPECT_EQ(info.GetOSNames(), c.osNames);
    }
}

// The expected choice works in steps: only classes starting with 0x03 count, an adapter with
// boot_vga 1 comes first, and otherwise the lowest address wins. So the 0x038000 device at
// 0000:00:02.0 is picked over the 0x030000 one at 0000:03:00.0, although it is listed second.
TEST(LocalDeviceInfo, VideoControllerIsTheDisplayDeviceNamedByPciIds) {
    struct Device {
        const char *address, *cls, *vendor, *device, *bootVga;
    };
    // The names test the lookup in kPciIds. Number 1c03 stands under 10de as a device, and under
    // 8086 first as a subsystem line with two tabs and then as a device with one, so vendor and
    // indentation both matter. An unlisted device keeps its vendor's name ("NVIDIA Corporation
    // Device 1fff"), an unlisted vendor leaves two numbers ("Device 1af4:1050"), and numbers that
    // are not hexadecimal give an empty name.
    const struct {
        const char* label;
        std::vector<Device> devices;
        bool withIds;
        std::string name;
    } cases[] = {
        {"one adapter beside other devices",
         {{"0000:00:00.0", "0x060000", "0x8086", "0x3ec2", nullptr},
          {"0000:00:1f.6", "0x020000", "0x8086", "0x15bc", nullptr},
          {"0000:01:00.0", "0x030000", "0x10de", "0x1c03", "1"}},
         true,
         "NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]"},
        {"the adapter booted with before a lower address",
         {{"0000:00:02.0", "0x030000", "0x8086", "0x3e92", "0"},
          {"0000:01:00.0", "0x030000", "0x10de", "0x1f08", "1"}},
         true,
         "NVIDIA Corporation TU106 [GeForce RTX 2060 Rev. A]"},
        {"lowest address without a boot adapter; other display classes count",
         {{"0000:03:00.0", "0x030000", "0x10de", "0x1c02", nullptr},
          {"0000:00:02.0", "0x038000", "0x8086", "0x3e92", nullptr}},
         true,
         "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"},
        {"a device number other vendors also use",
         {{"0000:00:02.0", "0x030000", "0x8086", "0x1c03", nullptr}},
         true,
         "Intel Corporation An Intel device with NVIDIA's number"},
        {"device not listed",
         {{"0000:00:02.0", "0x030000", "0x10de", "0x1fff", nullptr}},
         true,
         "NVIDIA Corporation Device 1fff"},
        {"vendor not listed",
         {{"0000:00:02.0", "0x030000", "0x1af4", "0x1050", nullptr}},
         true,
         "Device 1af4:1050"},
        {"no pci.ids",
         {{"0000:00:02.0", "0x030000", "0x1234", "0x1111", nullptr}},
         false,
         "Device 1234:1111"},
        {"no display device",
         {{"0000:00:03.0", "0x020000", "0x8086", "0x100e", nullptr}},
         true,
         ""},
        {"unreadable numbers", {{"0000:00:02.0", "0x030000", "0xzz", "0x1111", nullptr}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceRoot root;
        for (const Device& d : c.devices)
            root.AddPci(d.address, d.cls, d.vendor, d.device, d.bootVga);
        // The list is looked up below the configured root, so a row without it gets bare numbers
        // even if the machine running the test has a pci.ids of its own.
        if (c.withIds) root.Write("usr/share/misc/pci.ids", kPciIds);
        WMILocalDeviceInfo info({root.path().string(), ""});
        EXPECT_EQ(info.GetVideoControllerName(), c.name);
    }
}

// Memory is the number of online blocks times the block size, with MemTotal as the fallback. The
// size is hexadecimal without a prefix: 8000000 is 134217728 bytes, and 32 of those make
// 4294967296. Three blocks of 80000000 give 6442450944 although meminfo is present and says
// something else.
TEST(LocalDeviceInfo, MemoryFromBlocksOrMeminfo) {
    const struct {
        const char* label;
        // Null means that no memory folder is created. The text "zz" creates the blocks but makes
        // their size useless, so the answer has to come from meminfo: 1024 kB, or 1048576 bytes.
        const char* blockSize;
        int blocks, offline;
        const char* meminfo;
        // Two blocks of ffffffffffffffff bytes do not fit into 64 bits, and the expected answer is
        // the largest value and not a wrapped sum.
        uint64_t expected;
    } cases[] = {
        // Two 2 GiB modules, in blocks of 128 MiB.
        {"blocks", "8000000", 32, 0, nullptr, 4294967296ull},
        {"offline blocks left out", "8000000", 32, 5, nullptr, 4294967296ull},
        {"blocks before meminfo", "80000000", 3, 0, "MemTotal:       16318412 kB\n", 6442450944ull},
        {"no blocks: meminfo", nullptr, 0, 0, "MemFree: 1 kB\nMemTotal:       16318412 kB\n",
         16318412ull * 1024},
        {"block size unreadable", "zz", 4, 0, "MemTotal: 1024 kB\n", 1048576},
        {"a sum past 64 bits saturates", "ffffffffffffffff", 2, 0, nullptr, UINT64_MAX},
        {"nothing", nullptr, 0, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceRoot root;
        if (c.blockSize) root.AddMemoryBlocks(c.blockSize, c.blocks, c.offline);
        if (c.meminfo) root.Write("proc/meminfo", c.meminfo);
        WMILocalDeviceInfo info({root.path().string(), ""});
        EXPECT_EQ(info.GetTotalPhysicalMemory(), c.expected);
    }
}

// Mount points are found from a written mountinfo, while sizes and free space come from the real
// file system underneath. The mounts in the table do not exist, but their folders do.
TEST(LocalDeviceInfo, DiskFreeSpaceAndMountPoint) {
    DeviceRoot root;
    fs::create_directories(root.path() / "mnt point/games");
    // This name begins with the text "mnt point" without lying inside that folder. A plain prefix
    // comparison would assign it to the wrong mount; matching whole path components leaves base as
    // its mount point.
    fs::create_directories(root.path() / "mnt pointless");
    const std::string base = root.path().string();
    // The doubled backslash puts the four characters \040 into the file, the octal escape
    // mountinfo uses for a space. The reader must decode it before comparing with real paths.
    std::string escaped = base + "/mnt\\040point";
    root.Write("proc/self/mountinfo",
               "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "23 22 0:5 / " +
                   base +
                   " rw - tmpfs tmpfs rw\n"
                   "24 23 8:17 / " +
                   escaped +
                   " rw,relatime - ext4 /dev/sdb1 rw\n"
                   "25 22 0:6 / /proc rw - proc proc rw\n");
    WMILocalDeviceInfo info({base, ""});

    EXPECT_EQ(info.GetMountPoint(base + "/mnt point/games"), base + "/mnt point");
    EXPECT_EQ(info.GetMountPoint(base + "/mnt point"), base + "/mnt point");
    EXPECT_EQ(info.GetMountPoint(base + "/mnt pointless"), base);
    // The path starts inside one mount and leaves it through "..", so it has to be resolved before
    // it is matched. Matching the text as given would answer "mnt point".
    EXPECT_EQ(info.GetMountPoint(base + "/mnt point/games/../../mnt pointless"), base);
    EXPECT_EQ(info.GetMountPoint("/"), "/");
    // A path that does not exist has no mount point, even though its parent folder lies on one.
    EXPECT_EQ(info.GetMountPoint(base + "/missing"), "");

    struct statvfs st {};
    ASSERT_EQ(statvfs(base.c_str(), &st), 0);
    // Nothing is really mounted at "mnt point", so the folder is on the same file system as base,
    // and the total computed from statvfs is an upper bound for the answer. The exact amount may
    // change while the test runs.
    uint64_t free = info.GetDiskFreeSpace(base + "/mnt point/games");
    EXPECT_GT(free, 0u);
    // f_blocks is widened before the multiplication, so the product is computed in 64 bits even
    // where the field is narrower.
    EXPECT_LE(free, uint64_t{st.f_blocks} * st.f_frsize);
    for (const char* bad : {"", "relative/folder", "/nonexistent/folder"})
        EXPECT_EQ(info.GetDiskFreeSpace(bad), 0u) << bad;

    // Disks are the mounts of block devices, once each.
    std::vector<std::string> ids;
    for (const device::DiskRecord& d : info.GetLogicalDisks()) {
        ids.push_back(d.deviceId);
        EXPECT_LE(d.freeSpace, d.size);
    }
    // The tmpfs and proc mounts are left out because their sources are no block devices, although
    // GetMountPoint still answers with base for paths on the tmpfs.
    EXPECT_EQ(ids, (std::vector<std::string>{"/", base + "/mnt point"}));
}

TEST(LocalDeviceInfo, DirectXVersionFromTheDllsOfTheFolder) {
    const uint64_t any = MakeFileVersion(6, 3, 9600, 17415);
    const struct {
        const char* label;
        std::map<std::string, uint64_t> dlls;
        std::string version;
        // The letter is a space when the version has none. GetDirectXVersion leaves it out, so the
        // dinput row expects "7.0" there and 'a' only from DetectDirectXVersion.
        char letter;
    } cases[] = {
        {"d3d9 and d3d11 without d3d10", {{"d3d9.dll", any}, {"d3d11.dll", any}}, "11.0", ' '},
        {"ddraw 5.3.2600.5512 alone",
         {{"ddraw.dll", MakeFileVersion(5, 3, 2600, 5512)}},
         "8.0",
         ' '},
        {"ddraw of version 6 and d3d9", {{"ddraw.dll", any}, {"d3d9.dll", any}}, "9.0", ' '},
        {"ddraw of version 6 alone: the two-part row does not apply",
         {{"ddraw.dll", any}},
         "7.0",
         ' '},
        {"names in another case", {{"DDraw.DLL", MakeFileVersion(4, 7, 0, 700)}}, "7.0", ' '},
        {"a lettered row",
         {{"ddraw.dll", MakeFileVersion(4, 7, 0, 700)},
          {"dinput.dll", MakeFileVersion(4, 7, 0, 716)}},
         "7.0",
         'a'},
        {"just below a row", {{"ddraw.dll", MakeFileVersion(4, 6, 0, 435)}}, "6.0", ' '},
        {"d3d8 on version 5",
         {{"ddraw.dll", MakeFileVersion(5, 1, 2600, 0)},
          {"d3d8.dll", MakeFileVersion(5, 1, 2600, 901)}},
         "8.1",
         'a'},
        {"d3d8 on version 4 below its row",
         {{"ddraw.dll", MakeFileVersion(4, 8, 0, 400)},
          {"d3d8.dll", MakeFileVersion(4, 8, 1, 880)}},
         "8.0",
         ' '},
        {"empty folder: no DirectX", {}, "", ' '},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DeviceRoot dir;
        // Each DLL is a generated image whose only resource is a version block, type 16 with id 1.
        // The file name and that one number are all that the detection has to go by.
        for (const auto& [name, version] : c.dlls)
            dir.Write(name,
                      device_test::BuildPe({{16, 1, device_test::VersionBlob(version)}}).bytes);
        WMILocalDeviceInfo info({"/", dir.path().string()});
        EXPECT_EQ(info.GetDirectXVersion(), c.version);
        // These start as values that no row expects, so a letter that was never written shows up
        // as a mismatch.
        int major = -1, minor = -1;
        char letter = '?';
        // True is expected even for the empty folder, where no DirectX is found; the return value
        // therefore does not tell whether a version was detected.
        EXPECT_TRUE(device::DetectDirectXVersion(dir.path().string(), major, minor, letter));
        EXPECT_EQ(letter, c.letter);
    }

    // A file that is no PE image counts as missing; no folder: no DirectX.
    DeviceRoot dir;
    // If presence alone counted, this d3d9.dll would raise the answer to 9.0. The expected 7.0 is
    // what ddraw 6.3 gives by itself.
    dir.Write("d3d9.dll", "not a program");
    dir.Write("ddraw.dll", device_test::BuildPe({{16, 1, device_test::VersionBlob(any)}}).bytes);
    EXPECT_EQ(WMILocalDeviceInfo({"/", dir.path().string()}).GetDirectXVersion(), "7.0");
    EXPECT_EQ(WMILocalDeviceInfo({"/", ""}).GetDirectXVersion(), "");
    EXPECT_EQ(WMILocalDeviceInfo({"/", dir.path().string() + "/missing"}).GetDirectXVersion(), "");
}

// After ReleaseWmi the object can still be called, and each getter gives its empty value: an empty
// string, zero or an empty list. The tree holds real answers, so emptiness cannot be blamed on
// missing files for the processor, system, memory and display.
TEST(LocalDeviceInfo, ReleasedGivesEmptyResults) {
    DeviceRoot root;
    root.Write("proc/cpuinfo", "model name\t: CPU\n");
    root.Write("etc/os-release", "PRETTY_NAME=OS\n");
    root.AddMemoryBlocks("8000000", 1);
    root.AddPci("0000:00:02.0", "0x030000", "0x10de", "0x1c03");
    WMILocalDeviceInfo info({root.path().string(), ""});
    // Read once before the release to show that the tree is readable; otherwise the empty results
    // below would prove nothing.
    ASSERT_EQ(info.GetProcessorName(), "CPU");
    info.ReleaseWmi();
    EXPECT_EQ(info.GetProcessorName(), "");
    EXPECT_EQ(info.GetOSName(), "");
    EXPECT_TRUE(info.GetOSNames().empty());
    EXPECT_EQ(info.GetVideoControllerName(), "");
    EXPECT_EQ(info.GetDirectXVersion(), "");
    EXPECT_EQ(info.GetTotalPhysicalMemory(), 0u);
    // The root folder exists on every Linux system, so zero here comes from the release and not
    // from a bad path.
    EXPECT_EQ(info.GetDiskFreeSpace("/"), 0u);
    EXPECT_TRUE(info.GetLogicalDisks().empty());
    EXPECT_EQ(info.GetMountPoint("/"), "");
}

// Utf8Prefix keeps as many whole characters as fit into max bytes. Two characters of two bytes
// each with a limit of 3 leave one character and 2 bytes; a four-byte character with a limit of 2
// leaves an empty string.
TEST(LocalDeviceInfo, Utf8PrefixNeverCutsACharacter) {
    const struct {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xE9\xBE\x99", 3, "a"},  // a three-byte character cut after its second byte
        {"a\xE9\xBE\x99", 4, "a\xE9\xBE\x99"},
        {"\xF0\x9F\x8E\xAE!", 2, ""},  // a four-byte character cut inside
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(device::Utf8Prefix(c.text, c.max), c.expected) << c.text;

    // A name longer than the limit comes back cut on a character boundary.
    DeviceRoot root;
    // The character is three bytes long in UTF-8, so the loop ends past the limit at a multiple of
    // three. A cut name whose length is not such a multiple would end inside a character.
    std::string longName;
    while (longName.size() < device::kMaxNameBytes + 10) longName += "龙";
    root.Write("proc/cpuinfo", "model name\t: " + longName + "\n");
    std::string name = WMILocalDeviceInfo({root.path().string(), ""}).GetProcessorName();
    EXPECT_LE(name.size(), device::kMaxNameBytes);
    EXPECT_EQ(name.size() % 3, 0u);
    // The result must be the beginning of the original, not merely of the right length.
    EXPECT_EQ(longName.compare(0, name.size(), name), 0);
}

TEST(LocalDeviceInfo, TheProcessWideInstanceReadsWhatItIsConfiguredFor) {
    DeviceRoot root;
    root.Write("proc/cpuinfo", "model name\t: Fixture CPU\n");
    // The file version is just 1, and 9.0 is still expected: for d3d9.dll it is enough that a
    // readable version exists.
    root.Write("dx/d3d9.dll", device_test::BuildPe({{16, 1, device_test::VersionBlob(1)}}).bytes);
    // The pointer is taken before Configure is called and used after it, so reconfiguring has to
    // change the existing object and not replace it.
    device::LocalDeviceInfo* info = device::LocalDeviceInfo::Instance();
    ASSERT_EQ(info, device::LocalDeviceInfo::Instance());
    device::LocalDeviceInfo::Configure({root.path().string(), (root.path() / "dx").string()});
    EXPECT_EQ(info->GetProcessorName(), "Fixture CPU");
    EXPECT_EQ(info->GetDirectXVersion(), "9.0");
    // The DirectX folder alone changes; the root stays.
    device::LocalDeviceInfo::ConfigureDirectX("");
    EXPECT_EQ(info->GetDirectXVersion(), "");
    EXPECT_EQ(info->GetProcessorName(), "Fixture CPU");
    device::LocalDeviceInfo::ConfigureDirectX((root.path() / "dx").string());
    EXPECT_EQ(info->GetDirectXVersion(), "9.0");
    // The instance outlives this test but its folder does not. Going back to the default sources
    // keeps later tests in the same process from reading a deleted tree.
    device::LocalDeviceInfo::Configure({});
    EXPECT_EQ(info->GetDirectXVersion(), "");
}

// This machine: whatever it has is read, and what it lacks reads as empty.
TEST(LocalDeviceInfo, RealSystem) {
    // Without arguments the object reads from the system itself, and no DirectX folder is set.
    WMILocalDeviceInfo info;
    std::string cpuinfo = ReadText("/proc/cpuinfo");
    size_t model = cpuinfo.find("model name");
    // Some architectures have no "model name" line, and the comparison is then skipped. Otherwise
    // the value of the first such line is trimmed by hand, independently of the code under test.
    if (model != std::string::npos) {
        std::string line = cpuinfo.substr(model, cpuinfo.find('\n', model) - model);
        std::string value = line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        EXPECT_EQ(info.GetProcessorName(), value.substr(0, value.find_last_not_of(" \t") + 1));
    }
    std::string osRelease = ReadText("/etc/os-release");
    if (osRelease.find("PRETTY_NAME=") != std::string::npos) {
        EXPECT_FALSE(info.GetOSName().empty());
    }

    struct statvfs st {};
    ASSERT_EQ(statvfs("/proc", &st), 0);
    uint64_t memory = info.GetTotalPhysicalMemory();
    std::string meminfo = ReadText("/proc/meminfo");
    // The 9 skips the label "MemTotal:"; stoull then passes over the blanks and stops at " kB".
    uint64_t memTotalKb = std::stoull(meminfo.substr(meminfo.find("MemTotal:") + 9));
    // MemTotal leaves out memory the kernel keeps for itself, so the sum of the blocks may be
    // larger but not smaller. Twice the value is a generous upper limit that still catches a wrong
    // unit or a double count.
    EXPECT_GE(memory, memTotalKb * 1024);
    EXPECT_LT(memory, memTotalKb * 1024 * 2);

    bool hasDisplay = false;
    std::error_code ec;
    // With ec given, a machine without a PCI bus yields an end iterator instead of an exception,
    // and hasDisplay stays false.
    for (fs::directory_iterator it("/sys/bus/pci/devices", ec), end; !ec && it != end; ++it)
        hasDisplay |= ReadText((it->path() / "class").string()).rfind("0x03", 0) == 0;
    // This holds with or without a pci.ids on the machine, because an adapter that is not listed
    // is still named by its numbers.
    EXPECT_EQ(info.GetVideoControllerName().empty(), !hasDisplay);
    EXPECT_EQ(info.GetDirectXVersion(), "");

    fs::path tmp = fs::temp_directory_path();
    EXPECT_GT(info.GetDiskFreeSpace(tmp.string()), 0u);
    std::string mount = info.GetMountPoint(tmp.string());
    ASSERT_FALSE(mount.empty());
    // canonical resolves symbolic links first, as the temporary folder may be one; its mount point
    // must then be a leading part of the resolved path.
    EXPECT_EQ(fs::canonical(tmp).string().rfind(mount, 0), 0u) << mount;
    // proc is no block device, so it is not among the logical disks, yet it is a valid mount
    // point.
    EXPECT_EQ(info.GetMountPoint("/proc"), "/proc");
}

}  // namespace
