/*
 * Turns stored cells and the clock into the plain values that records use. The number readers skip
 * leading spaces and tabs, take one optional sign, then stop at the first character that is not a
 * digit, so text without digits gives 0.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "platform/os/game_folder.h"
#include "service/db/db_internal.h"

namespace db_internal {

bool WritableOnlyByUser(const struct stat& st) { return os::OnlyUserCanWrite(st); }

std::int32_t NowSeconds() {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::time(nullptr)));
}

std::int32_t CellInt32(const std::optional<std::string>& cell) {
    if (!cell) return 0;
    std::string_view text = *cell;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps long digit runs from overflowing the 64-bit sum, yet lets 2147483648
        // through, which is in range once negated.
        if (value > INT32_MAX + std::int64_t{1}) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::int64_t CellInt64(const std::optional<std::string>& cell) {
    if (!cell) return 0;
    std::string_view text = *cell;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::uint64_t value = 0;
    // The negative side reaches one further than the positive, so the digits are gathered unsigned
    // up to 2^63.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : INT64_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, because the product could wrap. For an unsigned
        // 9223372036854775808 the last digit gives (limit - 8) / 10 = 922337203685477579, below
        // the 922337203685477580 gathered, so the limit is taken.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative)
        return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

std::string_view CellText(const std::optional<std::string>& cell) {
    // Never a null view: record helpers copy from it with memcpy.
    return cell ? std::string_view(*cell) : std::string_view("", 0);
}

}  // namespace db_internal
