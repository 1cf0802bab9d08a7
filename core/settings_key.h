// The installation's settings key: where the installation lives, what its programs are
// called, and the installation settings (servers, hosts, ca_file, ...), all plain text
// values of one key. Reads never create anything; failures give empty texts or false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// HKEY_LOCAL_MACHINE "SOFTWARE\Brightvale\Settings".
inline constexpr char SettingsKeyHive[] = "HKEY_LOCAL_MACHINE";
inline constexpr char SettingsKey[] = "SOFTWARE\\Brightvale\\Settings";

// A value is read into a buffer of this many bytes; it reads back only when it fits
// with its terminating NUL and stays below the buffer size.
inline constexpr std::size_t kSettingBufferSize = 300;
// The longest text that reads back: 298 characters plus the NUL stay under 300 bytes.
inline constexpr std::size_t kMaxSettingValueLength = kSettingBufferSize - 2;

// The text of value `name` of the settings key; empty when the key, the value or the
// store cannot be read, when the value is too long, or when name is not one plain name.
std::string GetSettingValue(std::string_view name);

// Stores `value` (with its NUL) as value `name`. False, with nothing changed, when the
// value would not read back (longer than kMaxSettingValueLength, or holding a NUL), the
// name is not one plain name, or the store fails.
bool SetSettingValue(std::string_view name, std::string_view value);

// Value `name` read as a decimal number (a bound of the installation); `fallback` when the
// value is missing, not a plain decimal number, or does not fit.
std::uint64_t GetSettingNumber(std::string_view name, std::uint64_t fallback);

// The value "install_dir", as stored (it may end with one '/' or '\\').
std::string GetInstallDir();
// The same without one trailing '/' or '\\'.
std::string GetInstallDirTrimmed();

// Value `value_name` under `key_path`, whose first part names the hive:
// "HKEY_CURRENT_USER\\Software\\Game". "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG",
// "HKEY_CURRENT_USER" and "HKEY_USERS" are their own hives, any other first part means
// HKEY_LOCAL_MACHINE. Read with the same limits as GetSettingValue; empty on any failure.
std::string GetRegistryValue(std::string_view value_name, std::string_view key_path);
