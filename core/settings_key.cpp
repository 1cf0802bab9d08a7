/*
 * Reads and writes the installation's settings as NUL-terminated texts in the registry store.
 * Every read ends in ReadText, which turns any failure into the empty text, so callers cannot tell
 * a missing value from an empty one. SetSettingValue refuses beforehand what ReadText would not
 * give back whole.
 */
#include "core/settings_key.h"

#include <charconv>

#include "platform/os/registry_store.h"

namespace {

std::string ReadText(os::RegistryHive hive, std::string_view subkey, std::string_view name) {
    std::string data;
    if (os::ReadRegistryValue(hive, subkey, name, kSettingBufferSize, &data) !=
            os::RegistryStatus::kOk ||
        data.size() >= kSettingBufferSize) {
        return {};
    }
    // Stored as a C string: the text ends at the first NUL.
    std::size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    return data;
}

bool EndsWithSeparator(std::string_view path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

std::string GetSettingValue(std::string_view name) {
    return ReadText(os::RegistryHive::kLocalMachine, SettingsKey, name);
}

bool SetSettingValue(std::string_view name, std::string_view value) {
    // With its NUL the longest value takes 299 bytes, just below the 300 at which ReadText gives
    // up.
    if (value.size() > kMaxSettingValueLength || value.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string data(value);
    data.push_back('\0');
    return os::WriteRegistryValue(os::RegistryHive::kLocalMachine, SettingsKey, name, data) ==
           os::RegistryStatus::kOk;
}

std::uint64_t GetSettingNumber(std::string_view name, std::uint64_t fallback) {
    const std::string text = GetSettingValue(name);
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars takes no sign or blank for an unsigned number and reports overflow as an error;
    // comparing stop with end also refuses a tail, as in "12x".
    if (text.empty() || error != std::errc() || stop != end) return fallback;
    return value;
}

std::string GetInstallDir() { return GetSettingValue("install_dir"); }

std::string GetInstallDirTrimmed() {
    std::string dir = GetInstallDir();
    if (EndsWithSeparator(dir)) dir.pop_back();
    return dir;
}

std::string GetRegistryValue(std::string_view value_name, std::string_view key_path) {
    if (value_name.empty() || key_path.empty()) return {};
    // The search begins past a leading '\\', which would otherwise count as the end of an empty
    // hive name.
    std::size_t sep = key_path.find('\\', key_path.front() == '\\' ? 1 : 0);
    if (sep == std::string_view::npos) return {};
    std::string_view hive_name = key_path.substr(0, sep);
    os::RegistryHive hive = os::RegistryHive::kLocalMachine;
    if (hive_name == "HKEY_CLASSES_ROOT") {
        hive = os::RegistryHive::kClassesRoot;
    } else if (hive_name == "HKEY_CURRENT_CONFIG") {
        hive = os::RegistryHive::kCurrentConfig;
    } else if (hive_name == "HKEY_CURRENT_USER") {
        hive = os::RegistryHive::kCurrentUser;
    } else if (hive_name == "HKEY_USERS") {
        hive = os::RegistryHive::kUsers;
    }
    return ReadText(hive, key_path.substr(sep + 1), value_name);
}
