#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "service/db/db_internal.h"

namespace db_internal {

namespace {

// A private group of the user: the user's primary group, named as the user is. Only the
// user is in it, so its write bit lets no one else in (umask 002 systems).
bool IsPrivateGroup(gid_t gid) {
    if (gid != getegid()) return false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    group entry{};
    group* groupFound = nullptr;
    if (getpwuid_r(geteuid(), &user, buffer.data(), buffer.size() / 2, &userFound) != 0 ||
        userFound == nullptr || user.pw_gid != gid ||
        getgrgid_r(gid, &entry, buffer.data() + buffer.size() / 2, buffer.size() / 2,
                   &groupFound) != 0 ||
        groupFound == nullptr) {
        return false;
    }
    return std::strcmp(user.pw_name, entry.gr_name) == 0 &&
           (entry.gr_mem == nullptr || entry.gr_mem[0] == nullptr);
}

}  // namespace

bool WritableOnlyByUser(const struct stat& st) {
    if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || IsPrivateGroup(st.st_gid);
}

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
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : INT64_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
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
