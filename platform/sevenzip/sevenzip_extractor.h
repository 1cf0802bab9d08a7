#pragma once
// The archive engine the service installs games with: zip and 7z archives
// extracted into a folder. Built over libarchive; no entry may land outside
// the folder it is extracted into.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace SevenZip {

enum class CompressionFormat {
    SevenZip,  // the engine's own format, assumed unless told otherwise
    Zip,
    Tar,  // (also records hard links and device files)
};

// Stands for the engine's shared library. libarchive is linked in, so loading
// always works; the object is kept so callers keep their load/free steps.
class SevenZipLibrary {
public:
    bool Load(const std::string& libraryName = "7za.dll");
    void Free();
    bool IsLoaded() const { return loaded_; }

private:
    bool loaded_ = false;
};

enum class ExtractError {
    None,
    NotLoaded,       // the library was not loaded
    OpenFailed,      // archive missing, unreadable or not of the format
    Damaged,         // a header or the data of an entry could not be read
    UnsafeEntry,     // an entry would land outside the folder, or is a device
    WriteFailed,     // the folder or a file in it could not be written
    DiskFull,        // the disk of the folder has no room for what the archive holds
    TooLarge,        // the archive unpacks to more than the size limit
    TooManyEntries,  // the archive holds more entries than the entry limit
    TooDeep,         // an entry lies more folders deep than the depth limit
    TooManyFolders,  // the archive makes more folders than the folder limit
};

// More entries than any game is made of: an archive past it is refused before anything is
// written.
inline constexpr size_t kDefaultEntryLimit = 200000;
// Deeper than any game's files lie: the number of names in an entry's path ("a/b/c" is 3).
inline constexpr size_t kDefaultDepthLimit = 64;
// More folders than any game is made of, those an archive only implies by its files' names
// counted too.
inline constexpr size_t kDefaultFolderLimit = 200000;

// The folders an archive's names make, as a tree below the destination (defined with the
// extractor).
class PathTree;

// One archive. Entries are written below the destination folder only:
// "\\" in entry names counts as a separator, absolute names and ".." are
// refused, nothing is written through a symbolic link, hard links must
// point inside and not at a link, and a symbolic link is kept only when its
// target, relative and resolved from where the link lies, stays inside. Permission bits come from
// the archive (umask applied), never owner, set-id or sticky bits, nor write bits for group or
// others. A refused entry is skipped and
// the rest extracted, but the extraction then reports failure. An archive past a bound (entries,
// depth, folders) is refused before anything is written; one stopped part-way by its size or
// a full disk leaves nothing it made behind (what was there before stays).
class SevenZipExtractor {
public:
    SevenZipExtractor(const SevenZipLibrary& library, std::string archivePath);

    void SetCompressionFormat(CompressionFormat format) { format_ = format; }
    CompressionFormat GetCompressionFormat() const { return format_; }

    // Extracts every entry into destination (created when missing). Runs on a
    // thread of its own with its own working folder, so several extractions
    // may run at once and the process's working folder never changes.
    bool ExtractArchive(const std::string& destination);

    // Extracts every entry below the open folder destinationFd: into the folder the handle
    // names, whatever happens meanwhile to its name (moved, or swapped for a link). An archive
    // path that is relative names a file in that folder, opened through the handle and never
    // through a link. The handle is not closed.
    bool ExtractArchiveAt(int destinationFd);

    // Joins entry names to the destination instead of extracting relative to
    // it, as happens where the system gives no thread a working folder of its
    // own (containers that forbid unshare); tests cover that way with it.
    void SetJoinedNames(bool joined) { joinedNames_ = joined; }

    // Refuses (TooLarge) an archive that unpacks to more than this many bytes;
    // 0 (the default) sets no limit.
    void SetSizeLimit(unsigned long long bytes) { sizeLimit_ = bytes; }

    // Refuses (TooManyEntries) an archive of more entries than this, before anything is
    // written: the entries are counted first. 0 sets no limit.
    void SetEntryLimit(size_t entries) { entryLimit_ = entries; }

    // Refuses (TooDeep) an archive with an entry of more names in its path than this, before
    // anything is written. 0 sets no limit.
    void SetDepthLimit(size_t names) { depthLimit_ = names; }

    // Refuses (TooManyFolders) an archive that makes more folders than this, before anything
    // is written. 0 sets no limit.
    void SetFolderLimit(size_t folders) { folderLimit_ = folders; }

    ExtractError LastError() const { return error_; }
    // The first problem met, for logs.
    const std::string& LastErrorText() const { return errorText_; }
    // Files, folders and links written by the last extraction.
    size_t ExtractedCount() const { return extracted_; }

private:
    void Fail(ExtractError error, std::string text);
    // Fails for a bound the archive went past part-way: what it made is removed after.
    void Refuse(ExtractError error, std::string text);
    // Fails for a failed write: a full disk is refused like a bound.
    void FailWrite(ExtractError error, std::string text);
    bool Begin();
    // False, with the error set, when the archive goes past a bound: entries, depth or
    // folders. Fills `tree` with the folders the archive's names make.
    bool WithinLimits(int archiveFd, PathTree* tree);
    // Extracts the open archive below the open folder.
    bool ExtractBelow(int folderFd, int archiveFd, PathTree* tree);
    // Extracts with entry names put behind `prefix` (empty: relative to the
    // working folder), under the disk writer's `flags`.
    void Run(int archiveFd, int folderFd, const std::string& prefix, int flags, PathTree* tree);

    const SevenZipLibrary& library_;
    std::string archivePath_;
    CompressionFormat format_ = CompressionFormat::SevenZip;
    ExtractError error_ = ExtractError::None;
    std::string errorText_;
    size_t extracted_ = 0;
    unsigned long long unpacked_ = 0;  // bytes the extraction reached so far
    bool joinedNames_ = false;
    unsigned long long sizeLimit_ = 0;
    size_t entryLimit_ = kDefaultEntryLimit;
    size_t depthLimit_ = kDefaultDepthLimit;
    size_t folderLimit_ = kDefaultFolderLimit;
    bool removeMade_ = false;  // a bound stopped the extraction part-way
};

// The entry name as a path relative to the destination: "\\" turned into
// "/", "." and empty components dropped ("" when nothing is left). Nothing
// when the name is absolute or holds a ".." component.
std::optional<std::string> SafeEntryPath(std::string_view name);

// Whether a symbolic link at `linkPath` (a safe relative path, as SafeEntryPath
// gives) pointing at `target` can only resolve inside the folder, whatever other
// links inside it point at: the target is relative and not empty, and its
// leading ".." components climb no higher than the link's own folder, with no
// ".." after them.
bool LinkStaysInside(std::string_view linkPath, std::string_view target);

}  // namespace SevenZip
