// A folder on a small file system of its own (tmpfs), unmounted at the end: a full disk for
// tests. Mounting needs root; mounted() says whether it worked.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace test_disk {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& where, const char* size) : where_(where) {
        std::filesystem::create_directories(where_);
        const std::string options = std::string("size=") + size;
        mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Gives the file system a new size (room made, or taken away); false when refused.
    bool Resize(const char* size) {
        const std::string options = std::string("size=") + size;
        return mounted_ &&
               ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace test_disk
