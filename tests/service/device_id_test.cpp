/*
 * Checks how a drive's serial and model become the "disk_id:" text, working outwards from the
 * arithmetic and the text decoder to the choice of query and drive, and then to whole formatted
 * texts. The middle tests run DiskIdReader on ScriptedProbe, whose tables answer for the drives
 * and whose counters show how far the search went. The outer ones point SysfsDriveProbe at a
 * made-up sysfs tree. The last compares this machine's own text with what a separately started
 * program prints.
 */
#include "service/device_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/device/sysfs_fixture.h"

// POSIX leaves this declaration to the program; RunDiskIdPrint hands it to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace {

using device::IdentifyData;
using device::StorageDescriptor;
using namespace device_test;  // the fixture and its device paths

// Each character's weight is added to ten times the sum so far: digits count as themselves, A to Z
// in either case as 10 to 35. A "-" is skipped, while "." and "_" weigh 0 but still shift. "S1-A"
// is thus 28*100 + 1*10 + 10 = 2820. The sum's remainder by 100000000 goes onto a base picked by
// the model: 300000000 for an "IBM-" model, 400000000 for Maxtor, 500000000 for "WDC ", otherwise
// 600000000.
TEST(DiskIdFromDrive, FormsTheNumberFromSerialAndModel) {
    struct Case {
        std::string serial;
        std::string model;
        // The remainder keeps the sign of a wrapped sum and can lower the base: twenty "B" leave
        // -44639091, so 600000000 becomes 555360909 and 300000000 becomes 255360909.
        int32_t id;
    } cases[] = {
        {"WD-WCAV12345678", "WDC TEST", 512345678},  // read from AV12345678
        {"S1-A", "ST1000DM003", 600002820},
        {"S1-A", "IBM-DTLA-307030", 300002820},
        {"S1-A", "MAXTOR 6L040J2", 400002820},
        {"S1-A", "Maxtor 6Y080L0", 400002820},
        {"S1-A", "maxtor wdc ibm", 600002820},  // the marks are case-sensitive
        {"S1-A", "WDC", 600002820},             // "WDC " needs its blank
        {"10203", "", 600010203},               // "0" weighs nothing but still shifts
        {"", "", 600000000},
        {"", "WDC WD5000", 500000000},
        {"WD-W", "", 600000000},  // nothing after the prefix
        {"WD-X123", "", 603363123},
        {"\xC3\xA9"
         "123",
         "", 600000000},                      // a first byte above 127: no serial
        {"        AB12CD34", "", 611133334},  // blanks weigh 0
        {"ab.c_d", "", 601111213},
        // 20 characters overflow 64 bits; the arithmetic wraps.
        {"ZZZZZZZZZZZZZZZZZZZZ", "", 688304949},
        {"BBBBBBBBBBBBBBBBBBBB", "", 555360909},  // wraps to a negative value
        {"BBBBBBBBBBBBBBBBBBBB", "IBM-", 255360909},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiskIdFromDrive(c.serial, c.model), c.id) << c.serial << " / " << c.model;
    }
}

// Stores the text without a terminator; the zero bytes behind it in a fresh descriptor end it. The
// offset plus the text's length must stay within kSize, as nothing here checks it.
StorageDescriptor DescriptorWith(const std::string& text, size_t offset = 40) {
    StorageDescriptor d;
    std::memcpy(d.bytes.data() + offset, text.data(), text.size());
    return d;
}

// Text made only of hex digits and white space is decoded pair by pair, provided the bytes are
// printable; otherwise it is taken as it stands. Swapping comes after that, and trimming last:
// "3142303030" decodes to "1B000", swaps to "B10" plus a lone "0", and gives "B100" from its two
// whole pairs.
TEST(DecodeDescriptorText, ReadsHexOrPlainTextSwapsAndTrims) {
    struct Case {
        std::string stored;
        bool swap;
        std::string decoded;
    } cases[] = {
        {"3142303030", false, "1B000"},
        {"3142303030", true, "B100"},  // the odd last character drops off
        {"3142303", false, "1B0"},     // a single digit left over is dropped
        {"2020315A2020", false, "1Z"},
        {"3 31", false, "01"},     // white space counts as "0"
        {"41004243", false, "A"},  // a zero byte ends the text
        {"4101", false, "4101"},   // 0x01 is not printable: read as plain text
        {"  WD-WCAV12345678  ", false, "WD-WCAV12345678"},
        {"DWW-AC1V32547698  ", true, "WD-WCAV123456789"},
        {"AB\x01"
         "CD",
         false, ""},  // a control character empties plain text
        {"", false, ""},
    };
    for (const Case& c : cases) {
        StorageDescriptor d = DescriptorWith(c.stored);
        EXPECT_EQ(DecodeDescriptorText(d, 40, c.swap), c.decoded) << c.stored;
    }
    // The text lies at 40, but the offsets asked for are 0, which means that the descriptor has no
    // such text, a negative one, and the first one past the block.
    StorageDescriptor d = DescriptorWith("S123");
    EXPECT_EQ(DecodeDescriptorText(d, 0, false), "");
    EXPECT_EQ(DecodeDescriptorText(d, -5, false), "");
    EXPECT_EQ(DecodeDescriptorText(d, StorageDescriptor::kSize, false), "");
}

TEST(DecodeDescriptorText, StaysInsideTheDescriptorAndItsTextLimit) {
    // A text running to the end of the block with no terminator.
    StorageDescriptor d;
    // The six bytes end exactly at the last byte of the block, so only the block's size can stop
    // the reading.
    std::memset(d.bytes.data() + StorageDescriptor::kSize - 6, 'Q', 6);
    EXPECT_EQ(DecodeDescriptorText(d, StorageDescriptor::kSize - 6, false), "QQQQQQ");

    StorageDescriptor longer = DescriptorWith(std::string(3000, 'K'));
    EXPECT_EQ(DecodeDescriptorText(longer, 40, false), std::string(999, 'K'));
    // The limit counts decoded characters: 3000 digits "4" make 1500 times 0x44, which is "D", and
    // 999 of them are returned. A limit on the stored digits would give about half as many.
    StorageDescriptor hex = DescriptorWith(std::string(3000, '4'));
    EXPECT_EQ(DecodeDescriptorText(hex, 40, false), std::string(999, 'D'));
}

// Answers the drive queries from tables and counts them.
class ScriptedProbe : public device::DriveProbe {
public:
    // A drive with no entry in a table fails that query, so an empty map makes the query fail for
    // every drive.
    std::map<int, IdentifyData> identify;
    std::map<int, IdentifyData> passThrough;
    std::map<int, std::pair<std::string, std::string>> property;  // product, stored serial
    // Counted before the lookup, so failed queries count as well.
    int identifyCalls = 0;
    int passThroughCalls = 0;
    int propertyCalls = 0;

    bool ReadIdentify(int drive, IdentifyData& data) override {
        ++identifyCalls;
        return Lookup(identify, drive, data);
    }
    bool PassThroughIdentify(int drive, IdentifyData& data) override {
        ++passThroughCalls;
        return Lookup(passThrough, drive, data);
    }
    bool QueryStorageProperty(int drive, StorageDescriptor& d) override {
        ++propertyCalls;
        auto it = property.find(drive);
        if (it == property.end()) return false;
        // Clearing the whole block first removes what an earlier drive left there and supplies the
        // zero bytes that end both texts copied below.
        d = StorageDescriptor{};
        std::memcpy(d.bytes.data() + 100, it->second.first.data(), it->second.first.size());
        std::memcpy(d.bytes.data() + 500, it->second.second.data(), it->second.second.size());
        // Offset 0 stands for a missing product text, which DecodeDescriptorText turns into an
        // empty string.
        d.productOffset = it->second.first.empty() ? 0 : 100;
        d.serialOffset = 500;
        return true;
    }

private:
    // On a miss the caller's data stays as it was.
    static bool Lookup(const std::map<int, IdentifyData>& table, int drive, IdentifyData& data) {
        auto it = table.find(drive);
        if (it == table.end()) return false;
        data = it->second;
        return true;
    }
};

// A serial is usable when its first or its twentieth character is a letter or digit. Serial and
// model are taken together from one drive, so both stay empty if no drive has a usable serial.
TEST(RecordIdentifyData, KeepsTheFirstUsableSerial) {
    struct Drive {
        std::string serial;
        std::string model;
    };
    struct Case {
        std::vector<Drive> drives;
        std::string serial;
        std::string model;
    } cases[] = {
        {{{"WD-WCAV12345678", "WDC TEST"}}, "WD-WCAV12345678", "WDC TEST"},
        // Twelve blanks, then eight characters: the twentieth is a digit.
        {{{"            AB12CD34", "ST1000"}}, "            AB12CD34", "ST1000"},
        // Neither the first nor the twentieth character is a letter or digit.
        {{{"   AB12CD34", "X"}, {"", "Y"}, {"K9", "Second"}}, "K9", "Second"},
        {{{std::string(20, ' '), "X"}}, "", ""},
        {{{"A1", "First"}, {"B2", "Second"}}, "A1", "First"},
    };
    // The reader keeps what it has recorded, so each case needs its own; all drives are recorded
    // before the check, to show that a later one doesn't replace the first usable one.
    for (const Case& c : cases) {
        ScriptedProbe probe;
        DiskIdReader reader(probe);
        for (const Drive& drive : c.drives) {
            reader.RecordIdentifyData(MakeIdentify(drive.serial, drive.model));
        }
        EXPECT_EQ(reader.serial(), c.serial);
        EXPECT_EQ(reader.model(), c.model);
    }
}

TEST(DiskIdReader, RunsTheQueriesInOrderUntilOneSucceeds) {
    // Forty zero bytes fill the whole model field of the IDENTIFY data, so the model reads as an
    // empty text.
    const IdentifyData noModel = MakeIdentify("NM000001", std::string(40, '\0'));
    struct Case {
        const char* name;
        std::map<int, IdentifyData> identify;
        std::map<int, IdentifyData> passThrough;
        // The reader swaps the stored serial's character pairs, so "1SA-" comes back as "S1-A".
        std::map<int, std::pair<std::string, std::string>> property;
        std::string serial;
        std::string model;
        // Each step asks all 16 drives even after one has answered; success only keeps the next
        // step from running. Pass-through reaches 32 because it runs twice: once accepting only
        // drives with a model, and again, after the storage property has failed, accepting those
        // without.
        int calls[3];  // identify, pass-through, property
    } cases[] = {
        {"identify wins",
         {{1, MakeIdentify("ID000001", "WDC A")}},
         {{0, MakeIdentify("PT000001", "WDC B")}},
         {{0, {"WDC C", "RPP00010"}}},
         "ID000001",
         "WDC A",
         {16, 0, 0}},
        {"identify succeeds without a usable serial, and that ends the search",
         {{0, MakeIdentify(std::string(20, ' '), "WDC A")}},
         {{0, MakeIdentify("PT000001", "WDC B")}},
         {},
         "",
         "",
         {16, 0, 0}},
        {"pass-through needs a model text",
         {},
         {{0, noModel}, {3, MakeIdentify("PT000003", "Maxtor 3")}},
         {},
         "PT000003",
         "Maxtor 3",
         {16, 16, 0}},
        {"storage property with a usable serial",
         {},
         {{0, noModel}},
         {{0, {"Unusable", "  "}}, {2, {"IBM-DTLA", "1SA-"}}},
         "S1-A",
         "IBM-DTLA",
         {16, 16, 16}},
        {"last, pass-through without a model",
         {},
         {{0, noModel}},
         {{0, {"Unusable", "--"}}},
         "NM000001",
         "",
         {16, 32, 16}},
        {"nothing at all", {}, {}, {}, "", "", {16, 32, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProbe probe;
        probe.identify = c.identify;
        probe.passThrough = c.passThrough;
        probe.property = c.property;
        DiskIdReader reader(probe);
        // This call has to come first, since it fills serial and model and moves the counters; a
        // second call on the same probe would add to the counts.
        EXPECT_EQ(reader.GetDiskId(), DiskIdFromDrive(c.serial, c.model));
        EXPECT_EQ(reader.serial(), c.serial);
        EXPECT_EQ(reader.model(), c.model);
        EXPECT_EQ(probe.identifyCalls, c.calls[0]);
        EXPECT_EQ(probe.passThroughCalls, c.calls[1]);
        EXPECT_EQ(probe.propertyCalls, c.calls[2]);
    }
}

TEST(DiskIdReader, EachComputationStartsAfresh) {
    ScriptedProbe probe;
    probe.identify[0] = MakeIdentify("S1-A", "WDC X");
    DiskIdReader reader(probe);
    EXPECT_EQ(reader.GetDiskId(), 500002820);
    // If the first serial were kept between calls, the second id would still end in 2820; "B"
    // weighs 11, one more than "A", hence 2821.
    probe.identify[0] = MakeIdentify("S1-B", "WDC X");
    EXPECT_EQ(reader.GetDiskId(), 500002821);
}

// EXPECT_TRUE is used because ASSERT_TRUE cannot return from a function that has a result; after a
// failure the caller still compares whatever text there is.
std::string FormatFrom(const SysfsFixture& sys) {
    device::SysfsDriveProbe probe(sys.root());
    std::string text;
    EXPECT_TRUE(FormatDiskId(probe, text));
    return text;
}

TEST(FormatDiskId, FromSysfsFixtures) {
    {
        SysfsFixture sys;  // a SATA disk with its IDENTIFY data
        sys.AddDisk("sda", kAta1);
        sys.WriteAtaId("dev1.0", MakeIdentify("WD-WCAV12345678", "WDC TEST"));
        EXPECT_EQ(FormatFrom(sys), "disk_id:512345678");
    }
    {
        SysfsFixture sys;  // the same disk where only the SCSI layer's texts are readable
        auto block = sys.AddDisk("sda", kAta1);
        SysfsFixture::Write(block / "device/model", "WDC TEST\n");
        SysfsFixture::Write(block / "device/vpd_pg80",
                            device_test::SerialPage("WD-WCAV12345678     "));
        EXPECT_EQ(FormatFrom(sys), "disk_id:512345678");
    }
    {
        SysfsFixture sys;  // NVMe: serial and model on the controller
        auto block = sys.AddDisk("nvme0n1", kNvme);
        // The newline that ends a sysfs text must not reach the sum, where "S1-A" alone gives
        // 2820.
        SysfsFixture::Write(block / "device/serial", "S1-A\n");
        SysfsFixture::Write(block / "device/model", "Samsung SSD 970 EVO\n");
        EXPECT_EQ(FormatFrom(sys), "disk_id:600002820");
    }
    {
        SysfsFixture sys;  // leading blanks are kept and weigh nothing
        sys.AddDisk("sda", kAta1);
        // The eight characters sum to 111133334, whose remainder 11133334 is added to 600000000.
        sys.WriteAtaId("dev1.0", MakeIdentify("            AB12CD34", "ST1000DM003"));
        EXPECT_EQ(FormatFrom(sys), "disk_id:611133334");
    }
    {
        SysfsFixture sys;  // no accessible drive
        sys.AddVirtual("loop0");
        // Finding no drive is not a failure: formatting still succeeds, with the id of an empty
        // serial and model.
        EXPECT_EQ(FormatFrom(sys), "disk_id:600000000");
    }
}

TEST(FormatDiskId, SerialsMadeOfHexDigitsAndInsertedCardsKeepTheId) {
    // With its pairs swapped this serial is 20 31 42 53 64, all printable bytes, so a swapped copy
    // passed through DecodeDescriptorText would be taken for hex and come out as another text.
    // Read as it stands, it sums to 213243546 and gives 613243546.
    const std::string hexSerial = "0213243546";
    const std::string expected =
        "disk_id:" + std::to_string(DiskIdFromDrive(hexSerial, "Samsung SSD 970 EVO"));
    for (bool card : {false, true}) {
        SCOPED_TRACE(card ? "with an SD card in the reader" : "alone");
        SysfsFixture sys;
        auto block = sys.AddDisk("nvme0n1", kNvme);
        SysfsFixture::Write(block / "device/serial", hexSerial + "\n");
        SysfsFixture::Write(block / "device/model", "Samsung SSD 970 EVO\n");
        if (card) {
            // The card reader's path sorts first; its card has a serial of its own.
            auto sd = sys.AddDisk("mmcblk0", "pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa");
            SysfsFixture::Write(sd / "device/type", "SD\n");
            SysfsFixture::Write(sd / "device/serial", "0x1234abcd\n");
            SysfsFixture::Write(sd / "device/name", "SD64G\n");
        }
        EXPECT_EQ(FormatFrom(sys), expected);
    }
}

TEST(FormatDiskId, DoesNotDependOnTheOrderTheKernelNamedTheDisks) {
    auto build = [](SysfsFixture& sys, bool reversed) {
        // The first name goes to the disk at kAta1 in both trees; reversing changes what that disk
        // is called, not where it is attached.
        const char* names[2] = {"sda", "sdb"};
        if (reversed) std::swap(names[0], names[1]);
        // Created in a different order too, so directory order differs.
        if (reversed) {
            sys.AddDisk(names[1], kAta2);
            sys.AddDisk(names[0], kAta1);
        } else {
            sys.AddDisk(names[0], kAta1);
            sys.AddDisk(names[1], kAta2);
        }
        sys.WriteAtaId("dev1.0", MakeIdentify("FIRST0001", "Maxtor 1"));
        sys.WriteAtaId("dev2.0", MakeIdentify("SECOND002", "WDC 2"));
    };
    SysfsFixture one;
    SysfsFixture two;
    build(one, false);
    build(two, true);
    EXPECT_EQ(FormatFrom(one), FormatFrom(two));
    // Equal texts alone would also pass if both trees chose the second disk, so this pins the
    // choice to the one at kAta1.
    EXPECT_EQ(FormatFrom(one),
              "disk_id:" + std::to_string(DiskIdFromDrive("FIRST0001", "Maxtor 1")));
}

std::string RunDiskIdPrint() {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 1 doesn't carry the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(QOR_DISK_ID_PRINT), nullptr};
    pid_t pid;
    // The result is the error number itself, and pid is set only when it is 0, which is why the
    // reading and the wait below depend on rc.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must happen before the loop: while this process holds a write end, read would not report the
    // end of the output and the loop would hang.
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; rc == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    // Waiting only after the output is drained means the child can't block on a full pipe. Its
    // exit status is not looked at; a child that failed shows up as a text that doesn't match.
    if (rc == 0) waitpid(pid, nullptr, 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(FormatDiskId, ThisMachineGetsTheSameTextOnEveryRun) {
    std::string first;
    std::string second;
    ASSERT_TRUE(FormatDiskId(first));
    ASSERT_TRUE(FormatDiskId(second));
    EXPECT_EQ(first, second);
    // "disk_id:" and nine digits.
    ASSERT_EQ(first.size(), 17u) << first;
    EXPECT_EQ(first.compare(0, 8, "disk_id:"), 0) << first;
    // Nine digits always suffice, because the bases run from 300000000 to 600000000 and the
    // remainder moves them by less than 100000000 either way.
    EXPECT_EQ(first.find_first_not_of("0123456789", 8), std::string::npos) << first;
    // Each run is a new process, so state kept inside this one cannot hide a difference.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(RunDiskIdPrint(), first);
}

}  // namespace
