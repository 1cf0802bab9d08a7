// Folders and files of the installation, all below install_dir (INSTALL below):
//
//   GetUserFilesDir      INSTALL/user_files                         created when missing
//   GetCacheDir          INSTALL/user_files/cache                   created when missing
//   GetCacheSubDir(n)    INSTALL/user_files/cache/n                 the last folder only
//   GetFileCacheDir      INSTALL/user_files/file_cache              created when missing
//   GetFileCacheSubDir(n) INSTALL/user_files/file_cache/n           the last folder only
//   GetTorrentDir        INSTALL/user_files/file_cache/.torrent     created when missing
//   GetAppDataDir        INSTALL/user_files/app_data                created when missing
//   GetIconsDir          INSTALL/user_files/app_data/icons          created when missing
//   GetLogoPath          INSTALL/user_files/my_logo.png
//   GetServicePath       INSTALL/<setting "service">
//   GetClientPath        INSTALL/<setting "browser">
//   GetUpdaterPath       INSTALL/qorupdate
//
// A getter creates its parent folders through the getters above it (the two sub-folder
// getters create user_files but not the cache folder itself). A folder that cannot be
// created is not reported: the path is returned and its user fails later.
// When install_dir is not set every getter returns an empty text and creates nothing,
// and so does a sub-folder getter whose name is not one plain path component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kUpdaterFileName[] = "qorupdate";

std::string GetUserFilesDir();
std::string GetCacheDir();
std::string GetCacheSubDir(std::string_view name);
std::string GetFileCacheDir();
std::string GetFileCacheSubDir(std::string_view name);
std::string GetTorrentDir();
std::string GetAppDataDir();
std::string GetIconsDir();
std::string GetLogoPath();
std::string GetServicePath();
std::string GetClientPath();
std::string GetUpdaterPath();

// True when INSTALL/user_files/userdata exists (creates user_files like its getter).
bool UserDatabaseExists();

// Both are true when anything of that name exists (a file, a folder, a link).
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// 1 when nothing of that name exists, 0 when it was deleted, -1 when the delete failed
// (a folder is not deleted).
int DeleteFileIfExists(const std::string& path);

// Deletes the files of path and, when recursive, its folders with everything below
// them; then path itself unless a folder was kept. Entries whose names begin with '.'
// are kept (so is path then, with the error of its removal). Symbolic links are deleted
// as entries, never followed. Returns 0 or the errno of the step that failed; a path
// that cannot be listed (missing, not a folder, a link) gives 0 and is left alone.
// With `hidden`, entries whose names begin with '.' go too.
std::uint32_t DeleteDirectoryTree(const std::string& path, bool recursive, bool hidden = false);

// Creates or truncates path and writes length bytes of data. Returns length on success
// and -1 when the file could not be opened or fully written (or length is negative).
// Never writes through a link in the file's place (-1 then).
int WriteBufferToFile(const std::string& path, const void* data, int length);
