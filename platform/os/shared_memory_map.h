// Named shared-memory section of this user (POSIX shm), the stand-in for a
// paging-file-backed file mapping. Names are scoped by uid; sections are mode
// 0600 and a section owned by anyone else is refused. The creator holds a
// lock on the section for as long as it is attached, so an opener can tell
// a live section from one whose creator died.
#pragma once

#include <cstddef>
#include <string>

class CSharedMemoryMap {
public:
    enum OpenResult {
        kOpened = 0,
        kNotFound = 1,  // no section of that name
        kRefused = 2,   // not ours, wrong mode, or too small
        kMapFailed = 3,
    };

    CSharedMemoryMap() = default;
    ~CSharedMemoryMap();
    CSharedMemoryMap(const CSharedMemoryMap&) = delete;
    CSharedMemoryMap& operator=(const CSharedMemoryMap&) = delete;

    // Makes a fresh zero-filled section of `size` bytes under the name (a
    // stale section of ours with that name is replaced) and maps it writable.
    bool Create(const std::string& name, std::size_t size);
    // Maps an existing section of this user in full, writable.
    OpenResult Open(const std::string& name);
    // Unmaps; the creator also removes the name, so later openers find nothing.
    void Close();

    // For an opener: whether the section's creator is still attached.
    bool CreatorAlive() const;

    void* View() const { return view_; }
    std::size_t Size() const { return size_; }
    bool IsMapped() const { return view_ != nullptr; }
    bool IsCreator() const { return creator_; }
    const std::string& Name() const { return shm_name_; }

    // The system-wide object name for a section name of this user.
    static std::string ScopedName(const std::string& name);

private:
    int fd_ = -1;
    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool creator_ = false;
    std::string shm_name_;
};
