// Named shared-memory section of this user, the stand-in for a paging-file-backed
// file mapping: a file in the user's private folder of named objects (the one
// the single-instance locks use), so no other user can create or squat a name.
// Sections are mode 0600 and a section owned by anyone else is refused. The
// creator holds a lock on the section for as long as it is attached, so an
// opener can tell a live section from one whose creator died, and a second
// creator leaves a live section alone.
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

    // Makes a fresh zero-filled section of `size` bytes under the name and maps
    // it writable. The section is sparse: it takes storage only as ranges are
    // reserved (Reserve), and a range must be reserved before it is first
    // touched, or a full file system kills the process that touches it. A
    // section whose creator died is replaced; one whose creator is alive is
    // kept and Create fails.
    bool Create(const std::string& name, std::size_t size);
    // Maps an existing section of this user in full, writable.
    OpenResult Open(const std::string& name);
    // Unmaps; the creator also removes the name, so later openers find nothing.
    void Close();

    // Removes every section of this user whose creator died without closing it (killed, or
    // ended by exit() with the section still mapped), so none of them keeps its memory.
    // Sections whose creator lives, or is still making them, stay. Returns how many went.
    static std::size_t RemoveDeadSections();

    // Gives the bytes [offset, offset + length) of the section their storage, for the
    // creator and openers alike. False (errno set, ENOSPC when the file system is full)
    // when it cannot; what was reserved before stays. Reserved storage is kept as long as
    // the section exists.
    bool Reserve(std::size_t offset, std::size_t length) const;

    // The storage the section holds now, in bytes.
    std::size_t AllocatedBytes() const;

    // For an opener: whether the section's creator is still attached.
    bool CreatorAlive() const;

    void* View() const { return view_; }
    std::size_t Size() const { return size_; }
    bool IsMapped() const { return view_ != nullptr; }
    bool IsCreator() const { return creator_; }
    const std::string& Name() const { return path_; }

    // The file of a section name of this user; empty when the user's folder of
    // named objects cannot be used (create: make that folder when missing).
    static std::string SectionPath(const std::string& name, bool create = false);

private:
    int fd_ = -1;
    void* view_ = nullptr;
    std::size_t size_ = 0;
    bool creator_ = false;
    std::string path_;
};
