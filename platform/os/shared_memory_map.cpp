#include "platform/os/shared_memory_map.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

// Short enough for NAME_MAX with room for the prefix.
constexpr std::size_t kMaxPlainName = 180;

uint64_t Fnv1a(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string CSharedMemoryMap::ScopedName(const std::string& name) {
    std::string plain;
    plain.reserve(name.size());
    for (char c : name) {
        // '/' is the one byte a POSIX shm name may not hold past its start.
        plain.push_back(c == '/' || c == '\0' ? '_' : c);
    }
    char prefix[48];
    std::snprintf(prefix, sizeof(prefix), "/qor.%u.", static_cast<unsigned>(geteuid()));
    if (plain.size() > kMaxPlainName) {
        char hash[24];
        std::snprintf(hash, sizeof(hash), "~%016llx",
                      static_cast<unsigned long long>(Fnv1a(plain)));
        plain = plain.substr(0, 64) + hash;
    }
    return prefix + plain;
}

CSharedMemoryMap::~CSharedMemoryMap() { Close(); }

bool CSharedMemoryMap::Create(const std::string& name, std::size_t size) {
    Close();
    if (name.empty() || size == 0) return false;
    std::string shm = ScopedName(name);
    // A section left by a creator that died is ours to replace; one held by a
    // live creator is replaced too, as a fresh Create always starts anew.
    shm_unlink(shm.c_str());
    int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The umask may have narrowed the mode; never let it be wider than 0600.
    if (fchmod(fd, 0600) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(shm.c_str());
        return false;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        shm_unlink(shm.c_str());
        return false;
    }
    fd_ = fd;
    view_ = view;
    size_ = size;
    creator_ = true;
    shm_name_ = shm;
    return true;
}

CSharedMemoryMap::OpenResult CSharedMemoryMap::Open(const std::string& name) {
    Close();
    if (name.empty()) return kNotFound;
    std::string shm = ScopedName(name);
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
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
    shm_name_ = shm;
    return kOpened;
}

void CSharedMemoryMap::Close() {
    if (view_) munmap(view_, size_);
    if (fd_ >= 0) {
        if (creator_) {
            // Only remove the name while it is still our section: a newer
            // creator may have replaced it.
            int cur = shm_open(shm_name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (cur >= 0) {
                struct stat a, b;
                if (fstat(cur, &a) == 0 && fstat(fd_, &b) == 0 && a.st_ino == b.st_ino &&
                    a.st_dev == b.st_dev) {
                    shm_unlink(shm_name_.c_str());
                }
                close(cur);
            }
        }
        close(fd_);  // also drops the creator's lock
    }
    fd_ = -1;
    view_ = nullptr;
    size_ = 0;
    creator_ = false;
    shm_name_.clear();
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
