/*
 * Wraps the POSIX file calls for small files, with interrupted and partial transfers handled in
 * loops. A write goes to a temp file in the target's own folder and reaches its real name by
 * rename as the last step; a read collects into a local buffer and hands it over on success. The
 * folder functions either build a chain from the top down or judge it from the bottom up.
 */
#include "platform/os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace os {
namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write() may take fewer bytes than offered, so the rest is offered again until nothing is left; a
// signal just repeats the call.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool MakeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    // The search starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b". A part
    // ending in a slash, as from "a//b", is skipped.
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!part.empty() && part.back() != '/' && mkdir(part.c_str(), mode) != 0 &&
            errno != EEXIST) {
            return false;
        }
        if (pos == std::string::npos) break;
    }
    // EEXIST is also reported for a plain file of that name, so the outcome is decided here.
    return IsDirectory(path);
}

std::string FolderOthersCanWrite(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string folder(resolved);
    std::free(resolved);
    const uid_t self = geteuid();
    for (bool first = true;; first = false) {
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return folder;
        if (info.st_uid != self && info.st_uid != 0) return folder;
        const bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky bit excuses a parent but not the first folder: with mode 1777, /tmp passes
        // above "/tmp/x" and is returned when it is the path itself.
        if (shared && (first || (info.st_mode & S_ISVTX) == 0)) return folder;
        if (folder == "/") return {};
        const std::size_t slash = folder.find_last_of('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
}

bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    std::size_t slash = path.rfind('/');
    // For "/x" dir is empty and the temp name becomes "/.x.tmp" plus six characters, still in the
    // root.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return false;
    std::string temp = dir + "/." + base + ".tmpXXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file for its owner alone, so the mode is set here. The fsync comes
    // before the rename so that the new name does not appear ahead of its data.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(name.data(), path.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

ReadFileResult ReadWholeFile(const std::string& path, std::size_t max_size, std::string* out,
                             struct stat* status) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ReadFileResult::kMissing
                                                   : ReadFileResult::kError;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ReadFileResult::kError;
    }
    if (status != nullptr) *status = st;
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return ReadFileResult::kError;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The bound is tested on bytes really read, not on st_size, so a file growing meanwhile is
        // caught too.
        if (data.size() > max_size) {
            close(fd);
            return ReadFileResult::kTooLarge;
        }
    }
    close(fd);
    *out = std::move(data);
    return ReadFileResult::kOk;
}

}  // namespace os
