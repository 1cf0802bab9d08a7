/*
 * Turns the serial and model of a disk into one number and its "disk_id:" text. DiskIdReader runs
 * its drive queries in turn until one reports success, and the first usable serial found is kept
 * with its model while later ones are ignored. IDENTIFY words and descriptor texts are decoded in
 * different ways, but both end in the same two recorded strings. DiskIdFromDrive then computes the
 * number from those strings alone, so a change to the query order, the decoding or the arithmetic
 * can give the same PC another number.
 */
#include "service/device_id.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t kMaxRecordedText = 1023;
constexpr size_t kMaxDescriptorText = 999;
// Keeps the last eight decimal digits of the serial's value, so that it fits below the 100000000
// step between the model bases.
constexpr int64_t kSerialModulus = 100000000;

// The C locale's classes; drive texts are ASCII.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Letters of either case count 10 to 35, so 'A' and 'a' are both 10 and 'Z' is 35. '0' and any
// other character count 0.
int Weight(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}

// The marks are case-sensitive, may stand anywhere in the model, and the first match wins. An
// empty or unknown model gets 600000000.
int64_t ModelBase(std::string_view model) {
    auto has = [&](std::string_view mark) { return model.find(mark) != std::string_view::npos; };
    if (has("IBM-")) return 300000000;
    if (has("MAXTOR") || has("Maxtor")) return 400000000;
    if (has("WDC ")) return 500000000;
    return 600000000;
}

// A usable serial has a letter or digit first or twentieth.
bool SerialUsable(std::string_view text) {
    return (!text.empty() && IsAlnum(text[0])) || (text.size() > 19 && IsAlnum(text[19]));
}

// The characters of IDENTIFY words [first, last], high byte first, trailing
// white space removed (never the first character). The raw form keeps every
// position so that the twentieth character can be tested.
std::string WordsToText(const device::IdentifyData& data, size_t first, size_t last) {
    std::string text;
    for (size_t i = first; i <= last; ++i) {
        // The word 0x5744 gives "WD".
        text.push_back(static_cast<char>(data[i] >> 8));
        text.push_back(static_cast<char>(data[i] & 0xFF));
    }
    size_t end = text.size();
    while (end > 1 && IsSpace(text[end - 1])) --end;
    // The white space becomes zero bytes instead of being cut off, so ten serial words always give
    // twenty characters and UpToNul can end the text later.
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), '\0');
    return text;
}

std::string_view UpToNul(std::string_view text) {
    // Without a zero byte find gives npos, and min then keeps the whole text.
    return text.substr(0, std::min(text.size(), text.find('\0')));
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Lower case only; DecodeDescriptorText lowers its letters before asking.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Reads the serial as decimal digits weighted by Weight. "WD-WCAV12" loses its first five
// characters, and "AV12" runs 10, 131, 1311, 13112; with a model containing "WDC " the result is
// 500013112. An empty serial, or one starting with a byte above 127, leaves the model base alone.
int32_t DiskIdFromDrive(std::string_view serial, std::string_view model) {
    uint64_t value = 0;  // two's-complement arithmetic that wraps
    const auto first = serial.empty() ? 0 : static_cast<unsigned char>(serial[0]);
    if (first >= 1 && first <= 127) {
        // min covers a serial that is just "WD-W", with no fifth character to remove.
        if (serial.substr(0, 4) == "WD-W") serial.remove_prefix(std::min<size_t>(5, serial.size()));
        for (char c : serial) {
            // A dash is skipped without shifting the value, while a space counts as a zero digit:
            // "A-1" gives 101, "A 1" gives 1001.
            if (c == '-') continue;
            value = value * 10 + static_cast<uint64_t>(Weight(c));
        }
    }
    // A long serial can wrap to a negative value, and its remainder is then negative too. The sum
    // stays between 200000001 and 699999999, so it fits int32_t.
    const int64_t number = static_cast<int64_t>(value) % kSerialModulus + ModelBase(model);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
}

// Reads the text as hexadecimal pairs first and starts again as plain text when that fails. "5744"
// becomes "WD"; "1234" is kept as it is, because 0x12 is not printable.
std::string DecodeDescriptorText(const device::StorageDescriptor& descriptor, int32_t offset,
                                 bool swap) {
    if (offset <= 0 || static_cast<size_t>(offset) >= descriptor.bytes.size()) return {};
    const std::string_view source(descriptor.bytes.data() + offset,
                                  descriptor.bytes.size() - static_cast<size_t>(offset));

    std::string text;
    bool abandoned = false;
    // The first digit of a pair waiting for its second, or -1. A digit left over at the end is
    // dropped.
    int high = -1;
    for (size_t i = 0; i < source.size() && source[i] != '\0' && text.size() < kMaxDescriptorText;
         ++i) {
        char c = source[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (IsSpace(c)) c = '0';
        int digit = HexValue(c);
        if (digit < 0) {
            abandoned = true;
            break;
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        auto byte = static_cast<unsigned char>(high * 16 + digit);
        high = -1;
        if (byte != 0 && !IsPrintable(byte)) {
            abandoned = true;
            break;
        }
        text.push_back(static_cast<char>(byte));
    }
    if (abandoned) {
        text.clear();
        // One unprintable character here empties the result; there is no third reading.
        for (size_t i = 0;
             i < source.size() && source[i] != '\0' && text.size() < kMaxDescriptorText; ++i) {
            if (!IsPrintable(static_cast<unsigned char>(source[i]))) {
                text.clear();
                break;
            }
            text.push_back(source[i]);
        }
    }
    // A zero byte formed by the hexadecimal reading ends the text.
    text.resize(UpToNul(text).size());
    if (swap) {
        if (text.size() % 2 != 0) text.pop_back();  // its partner is the terminator
        // "DWW-" becomes "WD-W". Trimming must come after this, as the swap can move a space to or
        // from the end.
        for (size_t i = 0; i + 1 < text.size(); i += 2) std::swap(text[i], text[i + 1]);
    }
    return std::string(Trim(text));
}

void DiskIdReader::RecordIfUsable(std::string_view serial, std::string_view model) {
    // Tests the serial before it is cut at a zero byte, since the twentieth character may lie
    // behind one.
    if (!serial_.empty() || !SerialUsable(serial)) return;
    serial_ = UpToNul(serial).substr(0, kMaxRecordedText);
    model_ = UpToNul(model).substr(0, kMaxRecordedText);
}

void DiskIdReader::RecordIdentifyData(const device::IdentifyData& data) {
    RecordIfUsable(WordsToText(data, 10, 19), WordsToText(data, 27, 46));
}

// Success means that a drive answered, even when its serial was unusable, and that is enough to
// stop GetDiskId from trying the next query.
bool DiskIdReader::RecordIdentifyFrom(IdentifyQuery query, bool needModel) {
    bool succeeded = false;
    for (int drive = 0; drive < device::kMaxDrives; ++drive) {
        device::IdentifyData data{};
        if (!(probe_.*query)(drive, data)) continue;
        // The high byte of word 27 is the model's first character.
        if (needModel && (data[27] >> 8) == 0) continue;  // no model text
        RecordIdentifyData(data);
        succeeded = true;
    }
    return succeeded;
}

bool DiskIdReader::ReadPhysicalDriveSmart() {
    return RecordIdentifyFrom(&device::DriveProbe::ReadIdentify, false);
}

bool DiskIdReader::ReadScsiMiniportIdentify() {
    return RecordIdentifyFrom(&device::DriveProbe::PassThroughIdentify, true);
}

// Stricter than the IDENTIFY queries: it succeeds only when a usable serial turns up while none is
// recorded. Only the serial has its character pairs swapped.
bool DiskIdReader::ReadPhysicalDriveProperty() {
    bool succeeded = false;
    for (int drive = 0; drive < device::kMaxDrives; ++drive) {
        device::StorageDescriptor descriptor;
        if (!probe_.QueryStorageProperty(drive, descriptor)) continue;
        std::string product = DecodeDescriptorText(descriptor, descriptor.productOffset, false);
        std::string serial = DecodeDescriptorText(descriptor, descriptor.serialOffset, true);
        if (serial_.empty() && SerialUsable(serial)) {
            RecordIfUsable(serial, product);
            succeeded = true;
        }
    }
    return succeeded;
}

// Repeats the query of ReadScsiMiniportIdentify but also accepts drives without a model text, so
// it can only add something after that one failed.
bool DiskIdReader::ReadPhysicalDriveSmartPlain() {
    return RecordIdentifyFrom(&device::DriveProbe::PassThroughIdentify, false);
}

// Clearing first lets one reader be used again. The last query's answer is not needed: with
// nothing recorded the number is 600000000.
int32_t DiskIdReader::GetDiskId() {
    serial_.clear();
    model_.clear();
    if (!ReadPhysicalDriveSmart() && !ReadScsiMiniportIdentify() && !ReadPhysicalDriveProperty()) {
        ReadPhysicalDriveSmartPlain();
    }
    return DiskIdFromDrive(serial_, model_);
}

int32_t GetDiskId(device::DriveProbe& probe) { return DiskIdReader(probe).GetDiskId(); }

int32_t GetDiskId() {
    device::SysfsDriveProbe probe;
    return GetDiskId(probe);
}

bool FormatDiskId(device::DriveProbe& probe, std::string& text) {
    char buffer[1000] = {};
    std::snprintf(buffer, sizeof buffer, "disk_id:%d", GetDiskId(probe));
    text = buffer;
    return true;
}

bool FormatDiskId(std::string& text) {
    device::SysfsDriveProbe probe;
    return FormatDiskId(probe, text);
}
