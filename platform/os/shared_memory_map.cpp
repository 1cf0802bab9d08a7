#include "platform/os/shared_memory_map.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/os/named_lock.h"

namespace {

// Short enough for NAME_MAX with room for the suffix.
constexpr std::size_t kMaxPlainName = 180;
constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

uint64_t Fnv1a(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// An opener asking whether the creator lives holds a shared lock for a moment;
// a few tries tell that from a creator's lasting lock.
bool LockExclusive(int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        usleep(1000);
    }
    return false;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Removes path when it still names the file open as fd.
void UnlinkIfSame(const std::string& path, int fd) {
    struct stat named, held;
    if (lstat(path.c_str(), &named) == 0 && fstat(fd, &held) == 0 && SameFile(named, held)) {
        unlink(path.c_str());
    }
}

}  // namespace

std::string CSharedMemoryMap::SectionPath(const std::string& name, bool create) {
    if (name.empty()) return {};
    std::string dir = os::PrivateNamedObjectDir(create);
    if (dir.empty()) return {};
    std::string plain;
    plain.reserve(name.size());
    for (char c : name) plain.push_back(c == '/' || c == '\0' ? '_' : c);
    if (plain.size() > kMaxPlainName) {
        char hash[24];
        std::snprintf(hash, sizeof(hash), "~%016llx",
                      static_cast<unsigned long long>(Fnv1a(plain)));
        plain = plain.substr(0, 64) + hash;
    }
    // The suffix keeps sections apart from lock files and from "." and "..".
    return dir + "/" + plain + ".section";
}

CSharedMemoryMap::~CSharedMemoryMap() { Close(); }

bool CSharedMemoryMap::Create(const std::string& name, std::size_t size) {
    Close();
    if (size == 0) return false;
    std::string path = SectionPath(name, true);
    if (path.empty()) return false;
    // A section whose creator still holds its lock stays; one left by a
    // creator that died is ours to replace.
    int old = open(path.c_str(), kOpenFlags);
    if (old >= 0) {
        bool dead = LockExclusive(old);
        if (dead) UnlinkIfSame(path, old);
        close(old);
        if (!dead) return false;
    } else if (errno != ENOENT) {
        return false;
    }
    int fd = open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;  // another creator came first
    // Someone who found the new file before our lock took it as dead; it is theirs.
    if (!LockExclusive(fd)) {
        close(fd);
        return false;
    }
    // The umask may have narrowed the mode; never let it be wider than 0600.
    // No storage is taken yet: the runtime folder is memory, and a queue uses little
    // of its section. The user of the section reserves each range before touching it.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        UnlinkIfSame(path, fd);
        close(fd);
        return false;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        UnlinkIfSame(path, fd);
        close(fd);
        return false;
    }
    fd_ = fd;
    view_ = view;
    size_ = size;
    creator_ = true;
    path_ = path;
    return true;
}

CSharedMemoryMap::OpenResult CSharedMemoryMap::Open(const std::string& name) {
    Close();
    std::string path = SectionPath(name);
    if (path.empty()) return kNotFound;
    int fd = open(path.c_str(), kOpenFlags);
    if (fd < 0) return errno == ENOENT ? kNotFound : kRefused;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size <= 0) {
        close(fd);
        return kRefused;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return kMapFailed;
    }
    fd_ = fd;
    view_ = view;
    size_ = size;
    creator_ = false;
    path_ = path;
    return kOpened;
}

void CSharedMemoryMap::Close() {
    if (view_) munmap(view_, size_);
    if (fd_ >= 0) {
        // Only while the name is still our section; the lock, held until the
        // close below, keeps any newer creator from replacing it meanwhile.
        if (creator_) UnlinkIfSame(path_, fd_);
        close(fd_);  // also drops the creator's lock
    }
    fd_ = -1;
    view_ = nullptr;
    size_ = 0;
    creator_ = false;
    path_.clear();
}

std::size_t CSharedMemoryMap::RemoveDeadSections() {
    const std::string dir = os::PrivateNamedObjectDir(false);
    if (dir.empty()) return 0;
    constexpr std::string_view kSuffix = ".section";
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.size() <= kSuffix.size() ||
            path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        int fd = open(path.c_str(), kOpenFlags);
        if (fd < 0) continue;
        struct stat st;
        // An empty file may be a creator between making the name and taking its lock.
        const bool sized =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size > 0;
        if (sized && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat named;
            if (lstat(path.c_str(), &named) == 0 && SameFile(named, st) &&
                unlink(path.c_str()) == 0) {
                ++removed;
            }
        }
        close(fd);
    }
    return removed;
}

bool CSharedMemoryMap::Reserve(std::size_t offset, std::size_t length) const {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) {
        errno = EINVAL;
        return false;
    }
    if (length == 0) return true;
    int rc;
    do {
        rc = posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc == EINTR);
    if (rc != 0) errno = rc;
    return rc == 0;
}

std::size_t CSharedMemoryMap::AllocatedBytes() const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return static_cast<std::size_t>(st.st_blocks) * 512;
}

bool CSharedMemoryMap::CreatorAlive() const {
    if (fd_ < 0) return false;
    if (creator_) return true;
    // The creator holds an exclusive lock; when we can share it, nobody does.
    if (flock(fd_, LOCK_SH | LOCK_NB) == 0) {
        flock(fd_, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}
