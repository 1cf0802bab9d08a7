#include <sys/stat.h>

#include <ctime>

#include "service/db/db_internal.h"

namespace db_internal {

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

std::string_view CellText(const std::optional<std::string>& cell) {
    // Never a null view: record helpers copy from it with memcpy.
    return cell ? std::string_view(*cell) : std::string_view("", 0);
}

bool IsPlainComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string FileCacheDir(const std::string& folder) {
    std::string path = folder + "/file_cache";
    ::mkdir(path.c_str(), 0755);  // a failure shows later, where the folder is used
    return path;
}

std::string FileCacheSubDir(const std::string& folder, std::string_view name) {
    std::string path = FileCacheDir(folder) + "/" + std::string(name);
    ::mkdir(path.c_str(), 0755);
    return path;
}

}  // namespace db_internal
