#include "platform/os/named_lock.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/path_component.h"
#include "platform/os/user_dirs.h"

namespace os {
namespace {

// The folder must be ours alone: a folder that someone else made (or made open) in a
// shared place like /tmp could be used to squat on our names.
bool IsPrivateDir(const std::string& dir) {
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string LockPath(std::string_view object_name, bool create_dir) {
    std::string id = NamedLockId(object_name);
    if (id.empty()) return {};
    std::string dir = PrivateNamedObjectDir(create_dir);
    if (dir.empty()) return {};
    return dir + "/" + id + ".lock";
}

struct flock WholeFileWriteLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

}  // namespace

std::string SharedTmpLockDir() { return "/tmp/brightvale-" + std::to_string(geteuid()); }

std::string SquattedNamedLockDir() {
    if (!RuntimeDir().empty()) return {};
    const std::string shared = SharedTmpLockDir();
    struct stat st {};
    if (lstat(shared.c_str(), &st) != 0 || IsPrivateDir(shared)) return {};
    return shared;
}

std::string NamedLockDir() {
    std::string runtime = RuntimeDir();
    if (!runtime.empty()) return runtime + "/brightvale";
    // Anyone may make the folder in /tmp first; one that is not ours alone is passed over
    // for a folder below the user's cache folder, which every program of the user finds
    // the same way.
    if (!SquattedNamedLockDir().empty()) {
        const std::string cache = CacheHomeDir();
        if (!cache.empty()) return cache + "/brightvale/run";
    }
    return SharedTmpLockDir();
}

std::string PrivateNamedObjectDir(bool create) {
    std::string dir = NamedLockDir();
    if (create) {
        // The folders above it may be missing (a new cache folder).
        for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
             slash = dir.find('/', slash + 1)) {
            mkdir(dir.substr(0, slash).c_str(), 0700);
        }
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    if (!IsPrivateDir(dir)) return {};
    return dir;
}

std::string NamedLockId(std::string_view object_name) {
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (object_name.substr(0, prefix.size()) == prefix) {
            object_name.remove_prefix(prefix.size());
            break;
        }
    }
    if (!IsPlainPathComponent(object_name)) return {};
    return std::string(object_name);
}

NamedLockResult AcquireNamedLock(std::string_view object_name, int* fd) {
    std::string path = LockPath(object_name, true);
    if (path.empty()) return NamedLockResult::kFailed;
    int lock_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (lock_fd < 0) return NamedLockResult::kFailed;
    struct stat st {};
    if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(lock_fd);
        return NamedLockResult::kFailed;
    }
    struct flock lock = WholeFileWriteLock();
    if (fcntl(lock_fd, F_OFD_SETLK, &lock) == 0) {
        *fd = lock_fd;
        return NamedLockResult::kAcquired;
    }
    int error = errno;
    close(lock_fd);
    return error == EAGAIN || error == EACCES ? NamedLockResult::kHeldByOther
                                              : NamedLockResult::kFailed;
}

bool IsNamedLockHeld(std::string_view object_name) {
    std::string path = LockPath(object_name, false);
    if (path.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return false;
    struct flock lock = WholeFileWriteLock();
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

NamedLockWatch::NamedLockWatch(std::string_view object_name) : path_(LockPath(object_name, false)) {
    if (path_.empty()) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Watch();
}

NamedLockWatch::~NamedLockWatch() {
    if (fd_ >= 0) close(fd_);
}

void NamedLockWatch::Watch() {
    if (fd_ < 0) return;
    // The same file keeps its watch; another file at the path gets one of its own.
    // IN_ATTRIB: an unlink lowers the link count while the holder keeps the file open.
    const int watch = inotify_add_watch(
        fd_, path_.c_str(),
        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
    if (watch >= 0) watch_ = watch;
}

bool NamedLockWatch::Drain() {
    if (fd_ < 0) return false;
    alignas(inotify_event) char buffer[4096];
    bool told = false;
    bool moved = false;
    bool gone = false;
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        told = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF)) moved = true;
            if (event->wd == watch_ && (event->mask & IN_IGNORED)) gone = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (gone) watch_ = -1;
    if (moved || watch_ < 0) Watch();
    return told;
}

}  // namespace os
