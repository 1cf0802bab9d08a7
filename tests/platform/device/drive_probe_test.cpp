/*
 * Tests how drives are found, ordered and identified from sysfs. Most tests build a small fake
 * tree with SysfsFixture, point a SysfsDriveProbe at its root and compare the results with what
 * was written there. Drive numbers are positions in the list from Drives(), so the order checked
 * in the first tests decides which disk the later reads refer to. Separate cases cover the parser
 * for the ATA identify text and the real machine's own sysfs.
 */
#include "platform/device/drive_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/platform/device/sysfs_fixture.h"

namespace {

using device::IdentifyData;
using device::StorageDescriptor;
using device::SysfsDriveProbe;
using namespace device_test;  // the fixture and its device paths

// The hexadecimal text of the bytes.
std::string Hex(const std::string& bytes) {
    std::string hex;
    // The unsigned type matters: a negative char would be widened with its sign, and 0xff would
    // print as ffffffff instead of ff.
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// An offset of zero or less means the descriptor has no such text. Otherwise the text runs to the
// next null byte, so the descriptor must be terminated.
std::string TextAt(const StorageDescriptor& d, int32_t offset) {
    return offset > 0 ? std::string(d.bytes.data() + offset) : std::string();
}

TEST(SysfsDriveProbe, ListsFixedDisksByDevicePathNotByKernelName) {
    SysfsFixture sys;
    // The kernel named the disk on the later port first.
    sys.AddDisk("nvme0n1", kNvme);
    sys.AddDisk("sda", kAta3);
    sys.AddDisk("sdb", kAta1);
    // From here on come the devices that must stay out of the list: virtual ones, a CD-ROM drive
    // (SCSI type 5), a removable disk and a hidden NVMe node.
    sys.AddVirtual("loop0");
    sys.AddVirtual("zram0");
    SysfsFixture::Write(sys.AddDisk("sr0", kAta4) / "device/type", "5\n");
    SysfsFixture::Write(sys.AddDisk("sdc", kUsb1) / "removable", "1\n");
    sys.AddDisk("sdd", kUsb2);  // a USB disk, ignored while a fixed one exists
    SysfsFixture::Write(sys.AddDisk("nvme0c0n1", kNvme + std::string("/c0")) / "hidden", "1\n");

    SysfsDriveProbe probe(sys.root());
    // Sorted by port, sdb on kAta1 comes before sda on kAta3, whatever names the kernel gave them.
    EXPECT_EQ(probe.Drives(), (std::vector<std::string>{"sdb", "sda", "nvme0n1"}));
}

TEST(SysfsDriveProbe, UsbDisksCountWhenThereIsNoOther) {
    SysfsFixture sys;
    sys.AddDisk("sdb", kUsb2);
    sys.AddDisk("sda", kUsb1);
    // Being removable still rules a disk out, even when only USB disks are left to choose from.
    SysfsFixture::Write(sys.AddDisk("sdc", kUsb1 + std::string("1")) / "removable", "1\n");
    SysfsDriveProbe probe(sys.root());
    EXPECT_EQ(probe.Drives(), (std::vector<std::string>{"sda", "sdb"}));
}

TEST(SysfsDriveProbe, MemoryCardsCountOnlyWhenThereIsNothingElse) {
    // Card readers on the PCI bus; the SD card's path sorts before the NVMe disk.
    const std::string sdPath = "pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa";
    const std::string emmcPath = "pci0000:00/0000:00:1a.0/mmc_host/mmc1/mmc1:0001";
    // The flags say which devices exist in each case. The expected lists show the ranking: a fixed
    // or USB disk beats a card, eMMC beats SD, and an SD card is taken only when it is alone.
    struct Case {
        const char* what;
        bool nvme, usb, emmc, sd;
        std::vector<std::string> drives;
    } cases[] = {
        {"fixed disk and SD card", true, false, false, true, {"nvme0n1"}},
        {"USB disk and SD card", false, true, false, true, {"sda"}},
        {"eMMC and SD card", false, false, true, true, {"mmcblk1"}},
        {"SD card alone", false, false, false, true, {"mmcblk0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsFixture sys;
        if (c.nvme) sys.AddDisk("nvme0n1", kNvme);
        if (c.usb) sys.AddDisk("sda", kUsb1);
        // device/type tells soldered eMMC ("MMC") from a card ("SD"). The SD path sorts first, so
        // path order alone would pick the wrong one in the third case.
        if (c.emmc) SysfsFixture::Write(sys.AddDisk("mmcblk1", emmcPath) / "device/type", "MMC\n");
        if (c.sd) SysfsFixture::Write(sys.AddDisk("mmcblk0", sdPath) / "device/type", "SD\n");
        SysfsDriveProbe probe(sys.root());
        EXPECT_EQ(probe.Drives(), c.drives);
    }
}

TEST(SysfsDriveProbe, NoDisksAtAll) {
    SysfsFixture sys;
    sys.AddVirtual("loop0");
    SysfsDriveProbe probe(sys.root());
    IdentifyData data{};
    StorageDescriptor descriptor;
    EXPECT_TRUE(probe.Drives().empty());
    EXPECT_FALSE(probe.ReadIdentify(0, data));
    EXPECT_FALSE(probe.QueryStorageProperty(0, descriptor));
    // A root that doesn't exist has to behave like a machine without disks.
    EXPECT_FALSE(SysfsDriveProbe("/no/such/root").ReadIdentify(0, data));
}

TEST(SysfsDriveProbe, ReadsIdentifyDataFromLibataOrTheAtaInformationPage) {
    SysfsFixture sys;
    const IdentifyData first = MakeIdentify("WD-WCAV12345678", "WDC WD10EZEX-08WN4A0");
    const IdentifyData second = MakeIdentify("S2R5NX0H123456", "Samsung SSD 860 EVO 500GB");
    const IdentifyData third = MakeIdentify("Z1D2", "ST2000DM001");
    sys.AddDisk("sda", kAta1);
    sys.WriteAtaId("dev1.0", first);
    // A bridge without libata: only the SCSI layer's copy.
    SysfsFixture::Write(sys.AddDisk("sdb", kAta3) / "device/vpd_pg89",
                        device_test::AtaInformationPage(second));
    sys.AddDisk("sdc", kAta4);
    sys.WriteAtaId("dev4.0", third);
    // Corrupt IDENTIFY copies are not used.
    IdentifyData broken = third;
    // One flipped bit in word 20 must be enough to have the table refused. The same table was
    // written intact just before, so the bit is the only reason for drive 2 to fail.
    broken[20] ^= 0x0100;
    sys.WriteAtaId("dev4.0", broken);
    sys.AddDisk("sdd", kNvme);

    SysfsDriveProbe probe(sys.root());
    // Sorted by path, drives 0 to 3 are sda, sdb, sdc and sdd. Drive 3 is NVMe and has no ATA
    // data, while 4 and -1 lie outside the list.
    ASSERT_EQ(probe.Drives().size(), 4u);
    IdentifyData data{};
    ASSERT_TRUE(probe.ReadIdentify(0, data));
    EXPECT_EQ(data, first);
    ASSERT_TRUE(probe.ReadIdentify(1, data));
    EXPECT_EQ(data, second);
    EXPECT_FALSE(probe.ReadIdentify(2, data));
    EXPECT_FALSE(probe.ReadIdentify(3, data));
    EXPECT_FALSE(probe.ReadIdentify(4, data));
    EXPECT_FALSE(probe.ReadIdentify(-1, data));
}

TEST(SysfsDriveProbe, PortMultiplierDevicesAreFound) {
    SysfsFixture sys;
    const IdentifyData data = MakeIdentify("PMP0001", "WDC WD20");
    // Behind port multiplier port 2 of ata5: SCSI channel 2, the device dev5.2.0.
    sys.AddDisk("sda", "pci0000:00/0000:00:17.0/ata5/host4/target4:2:0/4:2:0:0");
    sys.WriteAtaId("dev5.2.0", data);
    SysfsDriveProbe probe(sys.root());
    IdentifyData read{};
    ASSERT_TRUE(probe.ReadIdentify(0, read));
    EXPECT_EQ(read, data);
}

TEST(ParseAtaIdText, AcceptsOnlyTheFullTable) {
    const IdentifyData data = MakeIdentify("SERIAL", "MODEL");
    SysfsFixture sys;
    sys.WriteAtaId("dev1.0", data);
    std::string good;
    {
        std::ifstream in(sys.root() + "/sys/class/ata_device/dev1.0/id");
        // The fixture's own output serves as the good text, and each bad text below differs from
        // it in one way, apart from the empty one.
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    IdentifyData out{};
    ASSERT_TRUE(device::ParseAtaIdText(good, out));
    EXPECT_EQ(out, data);

    const std::string bad[] = {
        good.substr(0, good.size() - 6),  // 255 words
        good + "0000\n",                  // 257 words
        "x" + good.substr(1),             // not hexadecimal
        "00040" + good.substr(4),         // five digits
        "",
    };
    for (const std::string& text : bad) EXPECT_FALSE(device::ParseAtaIdText(text, out));
    // A table of zeros has the right size but must still not count as identify data.
    IdentifyData zero{};
    EXPECT_FALSE(device::IdentifyDataValid(zero));
}

TEST(SysfsDriveProbe, StoragePropertyGivesProductAndSerialInDriveWordOrderAsHex) {
    SysfsFixture sys;
    // NVMe: serial and model on the controller.
    auto nvme = sys.AddDisk("nvme0n1", kNvme);
    SysfsFixture::Write(nvme / "device/serial", "S4EWNX0R123456B\n");
    SysfsFixture::Write(nvme / "device/model", "Samsung SSD 970 EVO Plus 500GB\n");
    // SCSI: unit serial number page.
    auto sda = sys.AddDisk("sda", kAta1);
    SysfsFixture::Write(sda / "device/model", "ST2000DM001-1CH1\n");
    SysfsFixture::Write(sda / "device/vpd_pg80", device_test::SerialPage("        Z1E2A3B4"));
    // virtio: a serial on the block device only.
    auto vda = sys.AddDisk("vda", "pci0000:00/0000:00:02.0/virtio1");
    SysfsFixture::Write(vda / "serial", "8666324972558650\n");
    // Nothing known.
    sys.AddDisk("vdb", "pci0000:00/0000:00:03.0/virtio2");

    SysfsDriveProbe probe(sys.root());
    // The expected values below are indexed by drive number, so this order has to hold before they
    // can be compared.
    ASSERT_EQ(probe.Drives(), (std::vector<std::string>{"vda", "vdb", "sda", "nvme0n1"}));
    struct Expected {
        std::string product;
        std::string serial;
    } expected[] = {
        {"", Hex("6866239427556805")},
        {"", ""},
        {"ST2000DM001-1CH1", Hex("        1Z2E3A4B")},
        {"Samsung SSD 970 EVO Plus 500GB", Hex("4SWEXNR0214365 B")},
    };
    for (int drive = 0; drive < 4; ++drive) {
        SCOPED_TRACE(drive);
        StorageDescriptor d;
        // Filling the buffer with a visible character shows whether the query writes its own
        // terminators, since leftover bytes would turn up in the compared texts.
        d.bytes.fill('#');
        ASSERT_TRUE(probe.QueryStorageProperty(drive, d));
        EXPECT_EQ(TextAt(d, d.productOffset), expected[drive].product);
        EXPECT_EQ(TextAt(d, d.serialOffset), expected[drive].serial);
        EXPECT_EQ(d.bytes.back(), '\0');
    }
}

TEST(SysfsDriveProbe, PassThroughNeedsARealBlockDevice) {
    SysfsFixture sys;
    sys.AddDisk("sda", kAta1);
    // The file holds a complete identify sector, but it is a regular file and not a block device,
    // so drive 0 must be refused whatever it contains. Drive 1 isn't in the list at all.
    SysfsFixture::Write(sys.root() + "/dev/sda",
                        device_test::IdentifySector(MakeIdentify("X", "Y")));
    SysfsDriveProbe probe(sys.root());
    IdentifyData data{};
    EXPECT_FALSE(probe.PassThroughIdentify(0, data));
    EXPECT_FALSE(probe.PassThroughIdentify(1, data));
}

TEST(SysfsDriveProbe, ThisMachineListsTheSameDrivesEveryTime) {
    // Without a root argument the probe reads the real system. Its disks are unknown here, so the
    // test asks only that two probes agree and that the list stays within kMaxDrives; an empty
    // list passes too.
    SysfsDriveProbe first;
    SysfsDriveProbe second;
    EXPECT_EQ(first.Drives(), second.Drives());
    EXPECT_LE(first.Drives().size(), static_cast<size_t>(device::kMaxDrives));
}

}  // namespace
