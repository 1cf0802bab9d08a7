// The registry as files: the settings the programs keep in registry keys live under
// the registry folder, one folder per key level and one values file per key.
//
//   <root>/<HIVE>/<level>/.../<level>/.values
//
// root is $QOR_REGISTRY_DIR, else $XDG_CONFIG_HOME/Brightvale (~/.config/Brightvale).
// Folders are made with mode 0700, values files with 0600. A values file is replaced as a
// whole (temp file + rename) while the key folder is locked, so readers never see a half
// written key and two writers never lose each other's values. Reads never create anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

enum class RegistryHive { kClassesRoot, kCurrentConfig, kCurrentUser, kLocalMachine, kUsers };

enum class RegistryStatus {
    kOk,
    kNotFound,  // no such key or value
    kMoreData,  // the value is larger than the reader's buffer
    kBadName,   // a key level or value name that is not one plain path component
    kTooLarge,  // the value or the key's file would exceed the store's bounds
    kCorrupt,   // the key's file is not in the store's format
    kIoError,
};

// The largest value and the largest values file the store handles.
inline constexpr std::size_t kRegistryMaxValueSize = 64 * 1024;
inline constexpr std::size_t kRegistryMaxKeyFileSize = 1024 * 1024;

// The folder name of a hive ("HKEY_LOCAL_MACHINE", ...).
const char* RegistryHiveName(RegistryHive hive);

// The store's root folder; empty when neither the variables nor a home folder give one.
std::string RegistryRootDir();

// Reads value `name` of key `subkey` ("SOFTWARE\\Brightvale\\Settings": levels separated
// by backslashes). Fails with kMoreData when the stored bytes exceed buffer_size.
RegistryStatus ReadRegistryValue(RegistryHive hive, std::string_view subkey, std::string_view name,
                                 std::size_t buffer_size, std::string* data);

// Stores the bytes of value `name`, creating the key when missing. A key whose file is
// corrupt is left untouched (kCorrupt).
RegistryStatus WriteRegistryValue(RegistryHive hive, std::string_view subkey, std::string_view name,
                                  std::string_view data);

}  // namespace os
