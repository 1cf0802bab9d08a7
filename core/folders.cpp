#include "core/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/settings_key.h"
#include "platform/os/path_component.h"

namespace {

// Makes one folder when nothing of that name exists; failures show up at the user. Only the
// user writes there whatever the umask (a group-writable download folder is refused by the
// updater, and programs are run from it).
std::string Ensure(std::string path) {
    if (!path.empty() && !DirectoryExists(path)) mkdir(path.c_str(), 0755);
    return path;
}

std::string Below(const std::string& parent, std::string_view name) {
    if (parent.empty()) return {};
    std::string path = parent;
    path += '/';
    path += name;
    return path;
}

// user_files without creating anything, for the sub-folder getters' parents.
std::string UserFilesPath() { return Below(GetInstallDirTrimmed(), "user_files"); }

std::string SubDir(std::string_view parent, std::string_view name) {
    if (!os::IsPlainPathComponent(name)) return {};
    return Ensure(Below(Below(GetUserFilesDir(), parent), name));
}

bool IsDot(const char* name) { return name[0] == '.'; }
bool IsSelfOrParent(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::uint32_t DeleteTreeAt(int dir_fd, DIR* dir, bool recursive, bool hidden, bool* kept);

// Deletes the folder `name` below parent_fd (AT_FDCWD for a path) with its entries.
std::uint32_t DeleteTree(int parent_fd, const char* name, bool recursive, bool hidden) {
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;  // cannot be listed: left as it is
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return 0;
    }
    bool kept = false;
    std::uint32_t result = DeleteTreeAt(fd, dir, recursive, hidden, &kept);
    closedir(dir);
    if (result != 0 || kept) return result;
    return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

// Deletes the entries of one opened folder; *kept tells whether a folder stayed.
std::uint32_t DeleteTreeAt(int dir_fd, DIR* dir, bool recursive, bool hidden, bool* kept) {
    // A folder we may not write to cannot lose its entries; make it ours to clean.
    struct stat self {};
    if (fstat(dir_fd, &self) == 0 && (self.st_mode & S_IRWXU) != S_IRWXU) {
        fchmod(dir_fd, self.st_mode | S_IRWXU);
    }
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) return static_cast<std::uint32_t>(errno);
        if (hidden ? IsSelfOrParent(entry->d_name) : IsDot(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return static_cast<std::uint32_t>(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) {
                *kept = true;
                continue;
            }
            std::uint32_t result = DeleteTree(dir_fd, entry->d_name, recursive, hidden);
            if (result != 0) return result;
        } else if (unlinkat(dir_fd, entry->d_name, 0) != 0) {
            return static_cast<std::uint32_t>(errno);
        }
    }
}

}  // namespace

std::string GetUserFilesDir() { return Ensure(UserFilesPath()); }
std::string GetCacheDir() { return Ensure(Below(GetUserFilesDir(), "cache")); }
std::string GetCacheSubDir(std::string_view name) { return SubDir("cache", name); }
std::string GetFileCacheDir() { return Ensure(Below(GetUserFilesDir(), "file_cache")); }
std::string GetFileCacheSubDir(std::string_view name) { return SubDir("file_cache", name); }
std::string GetTorrentDir() { return Ensure(Below(GetFileCacheDir(), ".torrent")); }
std::string GetAppDataDir() { return Ensure(Below(GetUserFilesDir(), "app_data")); }
std::string GetIconsDir() { return Ensure(Below(GetAppDataDir(), "icons")); }
std::string GetLogoPath() { return Below(GetUserFilesDir(), "my_logo.png"); }

std::string GetServicePath() { return Below(GetInstallDirTrimmed(), GetSettingValue("service")); }

std::string GetClientPath() { return Below(GetInstallDirTrimmed(), GetSettingValue("browser")); }
std::string GetUpdaterPath() { return Below(GetInstallDirTrimmed(), kUpdaterFileName); }

bool UserDatabaseExists() {
    std::string path = Below(GetUserFilesDir(), "userdata");
    return !path.empty() && FileExists(path);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& path) { return FileExists(path); }

int DeleteFileIfExists(const std::string& path) {
    if (!FileExists(path)) return 1;
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

std::uint32_t DeleteDirectoryTree(const std::string& given, bool recursive, bool hidden) {
    // "link/" would resolve the link; the tree's own name is the path without the slash.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return DeleteTree(AT_FDCWD, path.c_str(), recursive, hidden);
}

int WriteBufferToFile(const std::string& path, const void* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    // Never through a link: one put in the file's place would have us write elsewhere.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    const char* bytes = static_cast<const char*>(data);
    std::size_t left = static_cast<std::size_t>(length);
    while (left > 0) {
        ssize_t n = write(fd, bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return close(fd) == 0 ? length : -1;
}
