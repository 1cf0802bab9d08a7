#include "platform/sevenzip/sevenzip_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace SevenZip {

// The folders below the destination that an archive's names make, each once, with what the
// extraction found of them, and the things it made where nothing was before.
class PathTree {
public:
    static constexpr uint32_t kRoot = 0;  // the destination itself
    enum class State : uint8_t { Unknown, Existed, Made };

    PathTree() { nodes_.push_back({kRoot, std::string(), State::Existed}); }

    // The folder `name` in the folder `parent`, added when new.
    uint32_t Child(uint32_t parent, std::string_view name) {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
        key.append(name);
        auto [it, added] = index_.try_emplace(std::move(key), static_cast<uint32_t>(nodes_.size()));
        if (added) nodes_.push_back({parent, std::string(name), State::Unknown});
        return it->second;
    }
    size_t Folders() const { return nodes_.size() - 1; }
    uint32_t Parent(uint32_t id) const { return nodes_[id].parent; }
    const std::string& Name(uint32_t id) const { return nodes_[id].name; }
    State& StateOf(uint32_t id) { return nodes_[id].state; }
    // The folder's path relative to the destination ("" for the destination).
    std::string Path(uint32_t id) const {
        std::vector<uint32_t> chain;
        for (; id != kRoot; id = nodes_[id].parent) chain.push_back(id);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!path.empty()) path += '/';
            path += nodes_[*it].name;
        }
        return path;
    }

    // Something the extraction made in a folder that was there before: `name` in `folder`,
    // or, with an empty name, the folder itself. Removing these removes all it made.
    struct Made {
        uint32_t folder;
        std::string name;
    };
    std::vector<Made> made;

private:
    struct Node {
        uint32_t parent;
        std::string name;
        State state;
    };
    std::vector<Node> nodes_;
    std::unordered_map<std::string, uint32_t> index_;  // parent's number, then the name
};

namespace {

namespace fs = std::filesystem;

// Zip entries are reached by seeking, and each seek refills a whole block:
// blocks much larger than this cost more in copying than they save in calls.
constexpr size_t kReadBlock = 64 * 1024;

// Entries are written by names relative to the destination, which is the
// working folder of the extracting thread; the three checks of the disk writer
// then see the archive's own names (after "\\" became "/").
constexpr int kSecureFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                             ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
// Where a thread cannot have a working folder of its own, names are joined to
// the (canonical) destination: the absolute-name check is then SafeEntryPath's
// alone, the writer still checks ".." and symlinks on the joined path.
constexpr int kJoinedFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

const char* EntryName(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    return name ? name : archive_entry_pathname(entry);
}

const char* HardlinkName(archive_entry* entry) {
    const char* name = archive_entry_hardlink_utf8(entry);
    return name ? name : archive_entry_hardlink(entry);
}

// Entry names are converted through the locale; the service may run in the C
// locale, where any name outside ASCII would be lost. This thread extracts in
// UTF-8 (file names on this system are UTF-8) and gives its locale back after.
class Utf8ThreadLocale {
public:
    Utf8ThreadLocale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~Utf8ThreadLocale() {
        if (!utf8_) return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
    Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

void SupportFormat(archive* in, CompressionFormat format) {
    switch (format) {
        case CompressionFormat::Zip:
            archive_read_support_format_zip(in);
            break;
        case CompressionFormat::SevenZip:
            archive_read_support_format_7zip(in);
            break;
        case CompressionFormat::Tar:
            archive_read_support_format_tar(in);
            archive_read_support_filter_all(in);
            break;
    }
}

// The names of a path as SafeEntryPath gives it.
std::vector<std::string_view> Names(const std::string& path) {
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        names.emplace_back(path.data() + start, end - start);
        start = end + 1;
    }
    return names;
}

// How many leading names of an entry's path are folders it makes: all but the last, unless
// the entry is a folder itself.
size_t FolderNames(size_t names, bool folder) { return folder || names == 0 ? names : names - 1; }

enum class Bound { None, Entries, Depth, Folders };

struct Limits {
    size_t entries, depth, folders;  // 0: none
};

// Which bound the archive goes past, reading only the headers (the 7z and zip readers skip
// an entry's data without unpacking it); `tree` gets the folders its names make, `at` the
// name that went past. An archive that cannot be read to its end is looked at as far as it
// can; the extraction reports what stops it.
Bound PastBound(int archiveFd, CompressionFormat format, const Limits& limits, PathTree* tree,
                std::string* at) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    if (!in) return Bound::None;
    SupportFormat(in.get(), format);
    if (::lseek(archiveFd, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(in.get(), archiveFd, kReadBlock) != ARCHIVE_OK)
        return Bound::None;
    size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Bound::None;
        if (limits.entries && ++count > limits.entries) return Bound::Entries;
        // The name as the reader holds it: in this thread's UTF-8 locale that is the UTF-8
        // name, without a conversion per entry.
        const char* name = archive_entry_pathname(entry);
        if (!name) name = EntryName(entry);
        std::optional<std::string> relative = name ? SafeEntryPath(name) : std::nullopt;
        if (!relative || relative->empty()) continue;  // refused or skipped when extracted
        const std::vector<std::string_view> names = Names(*relative);
        if (limits.depth && names.size() > limits.depth) {
            *at = name;
            return Bound::Depth;
        }
        const bool folder = !HardlinkName(entry) && archive_entry_filetype(entry) == AE_IFDIR;
        uint32_t node = PathTree::kRoot;
        for (size_t i = 0; i < FolderNames(names.size(), folder); ++i)
            node = tree->Child(node, names[i]);
        if (limits.folders && tree->Folders() > limits.folders) {
            *at = name;
            return Bound::Folders;
        }
    }
}

// Whether something lies at `path` below the open folder. When that cannot be told, it is
// taken to be there, so that nothing that may have been there is taken for the archive's.
bool Present(int folderFd, const std::string& path) {
    struct stat st {};
    return ::fstatat(folderFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Notes the folder `name` in `parent` before an entry's writing may make it; returns its number.
uint32_t NoteFolder(PathTree* tree, int folderFd, uint32_t parent, std::string_view name) {
    const uint32_t id = tree->Child(parent, name);
    PathTree::State& state = tree->StateOf(id);
    if (state == PathTree::State::Unknown) {
        const bool made =
            tree->StateOf(parent) == PathTree::State::Made || !Present(folderFd, tree->Path(id));
        state = made ? PathTree::State::Made : PathTree::State::Existed;
        if (made && tree->StateOf(parent) != PathTree::State::Made) tree->made.push_back({id, {}});
    }
    return id;
}

// Opens the folder at `path` below the open folder, no link followed on the way.
int OpenFolderBelow(int folderFd, const std::string& path) {
    int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::string_view name : Names(path)) {
        if (fd < 0) break;
        const int next = ::openat(fd, std::string(name).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Removes `name` in the open folder `dir`: a file or link, or a folder with all in it. No link
// is followed; `depth` bounds how far down folders are emptied.
void RemoveBelow(int dir, const char* name, int depth) {
    if (::unlinkat(dir, name, 0) == 0 || errno != EISDIR || depth <= 0) return;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // A folder the archive made without write or search rights is emptied all the same.
    ::fchmod(fd, 0700);
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string& inner : names) RemoveBelow(::dirfd(folder), inner.c_str(), depth - 1);
    ::closedir(folder);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Removes what the extraction made, the last first.
void RemoveMade(int folderFd, const PathTree& tree, size_t depthLimit) {
    const int depth = static_cast<int>(std::min<size_t>(depthLimit ? depthLimit : 256, 256));
    for (auto it = tree.made.rbegin(); it != tree.made.rend(); ++it) {
        const bool folder = it->name.empty();
        const uint32_t parent = folder ? tree.Parent(it->folder) : it->folder;
        const int dir = OpenFolderBelow(folderFd, tree.Path(parent));
        if (dir < 0) continue;
        RemoveBelow(dir, folder ? tree.Name(it->folder).c_str() : it->name.c_str(), depth);
        ::close(dir);
    }
}

// A failed write of the disk writer below the open folder: a full disk (or quota) is told
// apart. A folder the writer could not make carries the errno of its look after, not that of
// the full disk (out of inodes): the disk itself then tells.
ExtractError WriteError(archive* out, int folderFd) {
    const int code = archive_errno(out);
    if (code == ENOSPC || code == EDQUOT) return ExtractError::DiskFull;
    struct statvfs disk {};
    if (::fstatvfs(folderFd, &disk) == 0 &&
        ((disk.f_files > 0 && disk.f_favail == 0) || (disk.f_blocks > 0 && disk.f_bavail == 0))) {
        return ExtractError::DiskFull;
    }
    return ExtractError::WriteFailed;
}

std::string ErrorText(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return text ? what + ": " + text : what;
}

}  // namespace

bool SevenZipLibrary::Load(const std::string&) {
    loaded_ = true;
    return true;
}

void SevenZipLibrary::Free() { loaded_ = false; }

std::optional<std::string> SafeEntryPath(std::string_view name) {
    std::string path(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (!path.empty() && path.front() == '/') return std::nullopt;
    std::string safe;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!safe.empty()) safe += '/';
            safe += part;
        }
        start = end + 1;
    }
    return safe;
}

bool LinkStaysInside(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    size_t depth = 0;
    for (char c : linkPath)
        if (c == '/') ++depth;
    size_t up = 0;
    bool down = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            // Below a link, ".." is taken from wherever that link led.
            if (down || ++up > depth) return false;
        } else if (!part.empty() && part != ".") {
            down = true;
        }
        start = end + 1;
    }
    return true;
}

SevenZipExtractor::SevenZipExtractor(const SevenZipLibrary& library, std::string archivePath)
    : library_(library), archivePath_(std::move(archivePath)) {}

void SevenZipExtractor::Fail(ExtractError error, std::string text) {
    if (error_ != ExtractError::None) return;
    error_ = error;
    errorText_ = std::move(text);
}

void SevenZipExtractor::Refuse(ExtractError error, std::string text) {
    Fail(error, std::move(text));
    removeMade_ = true;
}

bool SevenZipExtractor::Begin() {
    error_ = ExtractError::None;
    errorText_.clear();
    extracted_ = 0;
    unpacked_ = 0;
    removeMade_ = false;
    if (library_.IsLoaded()) return true;
    Fail(ExtractError::NotLoaded, "archive library not loaded");
    return false;
}

bool SevenZipExtractor::WithinLimits(int archiveFd, PathTree* tree) {
    if (entryLimit_ == 0 && depthLimit_ == 0 && folderLimit_ == 0) return true;
    // Names are read as the extraction reads them.
    Utf8ThreadLocale utf8;
    std::string at;
    switch (PastBound(archiveFd, format_, {entryLimit_, depthLimit_, folderLimit_}, tree, &at)) {
        case Bound::None:
            return true;
        case Bound::Entries:
            Fail(ExtractError::TooManyEntries,
                 "more than " + std::to_string(entryLimit_) + " entries in " + archivePath_);
            return false;
        case Bound::Depth:
            Fail(ExtractError::TooDeep, "more than " + std::to_string(depthLimit_) +
                                            " names deep in " + archivePath_ + ": " + at);
            return false;
        case Bound::Folders:
            Fail(ExtractError::TooManyFolders, "more than " + std::to_string(folderLimit_) +
                                                   " folders in " + archivePath_ + " at " + at);
            return false;
    }
    return false;
}

bool SevenZipExtractor::ExtractArchive(const std::string& destination) {
    if (!Begin()) return false;
    const int archive = ::open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (archive < 0) {
        Fail(ExtractError::OpenFailed, archivePath_ + ": " + std::strerror(errno));
        return false;
    }
    // Counted before anything is written, the destination folder included.
    PathTree tree;
    if (WithinLimits(archive, &tree)) {
        // When that cannot be told, it is taken to have been there.
        struct stat before {};
        const bool existed =
            !destination.empty() && (::lstat(destination.c_str(), &before) == 0 || errno != ENOENT);
        std::error_code ec;
        if (!destination.empty()) fs::create_directories(destination, ec);
        const int folder = destination.empty() || ec
                               ? -1
                               : ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            Fail(ExtractError::WriteFailed, "cannot create " + destination);
        } else {
            ExtractBelow(folder, archive, &tree);
            ::close(folder);
            // What was made below it went; the folder made for it goes too.
            if (removeMade_ && !existed) ::rmdir(destination.c_str());
        }
    }
    ::close(archive);
    return error_ == ExtractError::None;
}

bool SevenZipExtractor::ExtractArchiveAt(int destinationFd) {
    if (!Begin()) return false;
    const int archive =
        archivePath_.empty() || archivePath_.front() == '/'
            ? ::open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC)
            : ::openat(destinationFd, archivePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (archive < 0) {
        Fail(ExtractError::OpenFailed, archivePath_ + ": " + std::strerror(errno));
        return false;
    }
    PathTree tree;
    if (WithinLimits(archive, &tree)) ExtractBelow(destinationFd, archive, &tree);
    ::close(archive);
    return error_ == ExtractError::None;
}

bool SevenZipExtractor::ExtractBelow(int folderFd, int archiveFd, PathTree* tree) {
    struct stat st {};
    if (::fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        Fail(ExtractError::WriteFailed, "destination is not a folder");
        return false;
    }
    // A short-lived thread whose working folder, unshared from the process, is the folder
    // itself, so other threads' relative paths are never affected and every name is looked up
    // below the folder the handle names.
    auto joined = [&] {
        std::error_code ec;
        const std::string root =
            fs::canonical("/proc/self/fd/" + std::to_string(folderFd), ec).string();
        return ec ? std::string() : root == "/" ? root : root + "/";
    };
    auto run_joined = [&] {
        const std::string prefix = joined();
        if (prefix.empty()) {
            Fail(ExtractError::WriteFailed, "destination folder cannot be named");
            return;
        }
        Run(archiveFd, folderFd, prefix, kJoinedFlags, tree);
    };
    auto work = [&] {
        if (!joinedNames_ && ::unshare(CLONE_FS) == 0 && ::fchdir(folderFd) == 0) {
            Run(archiveFd, folderFd, std::string(), kSecureFlags, tree);
        } else {
            run_joined();
        }
    };
    try {
        std::thread(work).join();
    } catch (const std::system_error&) {
        run_joined();
    }
    return error_ == ExtractError::None;
}

void SevenZipExtractor::Run(int archiveFd, int folderFd, const std::string& prefix, int flags,
                            PathTree* tree) {
    Utf8ThreadLocale utf8;
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out) {
        Fail(ExtractError::WriteFailed, "out of memory");
        return;
    }
    SupportFormat(in.get(), format_);
    archive_write_disk_set_options(out.get(), flags);

    if (::lseek(archiveFd, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(in.get(), archiveFd, kReadBlock) != ARCHIVE_OK) {
        Fail(ExtractError::OpenFailed, ErrorText(in.get(), archivePath_));
        return;
    }

    bool stop = false;
    while (!stop) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            Fail(extracted_ == 0 && r == ARCHIVE_FATAL ? ExtractError::OpenFailed
                                                       : ExtractError::Damaged,
                 ErrorText(in.get(), "reading header"));
            break;
        }
        const char* name = EntryName(entry);
        if (!name || !*name) {
            Fail(ExtractError::Damaged, "entry without a readable name");
            continue;
        }
        std::optional<std::string> relative = SafeEntryPath(name);
        const char* link = HardlinkName(entry);
        std::optional<std::string> linkRelative;
        if (link) linkRelative = SafeEntryPath(link);
        mode_t type = archive_entry_filetype(entry);
        bool plainType = link || type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;

        if (!relative || (link && (!linkRelative || linkRelative->empty())) || !plainType) {
            Fail(ExtractError::UnsafeEntry, std::string("refused entry ") + name);
            continue;  // the reader skips the entry's data by itself
        }
        if (relative->empty()) continue;  // "." or "./": the destination itself
        if (!link && type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !LinkStaysInside(*relative, target)) {
                Fail(ExtractError::UnsafeEntry, std::string("refused link ") + name);
                continue;
            }
        }
        struct stat linkStat {};
        if (link && ::lstat((prefix + *linkRelative).c_str(), &linkStat) == 0 &&
            S_ISLNK(linkStat.st_mode)) {
            // A hard link to a symbolic link would be that link again, at another depth.
            Fail(ExtractError::UnsafeEntry, std::string("refused hard link ") + name);
            continue;
        }
        const la_int64_t declared =
            archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared > 0) {
            if (sizeLimit_ && (static_cast<unsigned long long>(declared) > sizeLimit_ ||
                               unpacked_ > sizeLimit_ - declared)) {
                Refuse(ExtractError::TooLarge, std::string("size limit reached at ") + name);
                break;
            }
            struct statvfs fsStat {};
            if (::statvfs(prefix.empty() ? "." : prefix.c_str(), &fsStat) == 0 &&
                static_cast<unsigned long long>(declared) >
                    static_cast<unsigned long long>(fsStat.f_bavail) * fsStat.f_frsize) {
                Refuse(ExtractError::DiskFull, std::string("no space left for ") + name);
                break;
            }
        }

        // The folders this entry's writing may make are noted first, so that a refused
        // archive's can go again; so is the entry itself where its folder was there before.
        const std::vector<std::string_view> names = Names(*relative);
        if (depthLimit_ && names.size() > depthLimit_) {
            Refuse(ExtractError::TooDeep, "too many names deep: " + *relative);
            break;
        }
        const bool folder = !link && type == AE_IFDIR;
        uint32_t node = PathTree::kRoot;
        for (size_t i = 0; i < FolderNames(names.size(), folder); ++i)
            node = NoteFolder(tree, folderFd, node, names[i]);
        if (!folder && tree->StateOf(node) != PathTree::State::Made &&
            !Present(folderFd, *relative)) {
            tree->made.push_back({node, std::string(names.back())});
        }

        archive_entry_copy_pathname(entry, (prefix + *relative).c_str());
        if (link) archive_entry_copy_hardlink(entry, (prefix + *linkRelative).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

        r = archive_write_header(out.get(), entry);
        if (r < ARCHIVE_WARN) {
            // Refusals of the writer's own checks carry no system errno.
            bool refused = archive_errno(out.get()) <= 0;
            FailWrite(refused ? ExtractError::UnsafeEntry : WriteError(out.get(), folderFd),
                      ErrorText(out.get(), *relative));
            if (r == ARCHIVE_FATAL || !refused) break;
            continue;
        }
        unsigned long long extent = 0;  // how far this entry's data reach
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            r = archive_read_data_block(in.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // A warning of the reader here is a bad checksum: the data are damaged.
            if (r != ARCHIVE_OK) {
                Fail(ExtractError::Damaged, ErrorText(in.get(), *relative));
                stop = true;
                break;
            }
            const unsigned long long reach = static_cast<unsigned long long>(offset) + size;
            if (offset < 0 || reach > extent) extent = offset < 0 ? ~0ull : reach;
            if (sizeLimit_ && (extent > sizeLimit_ || unpacked_ > sizeLimit_ - extent)) {
                Refuse(ExtractError::TooLarge, "size limit reached at " + *relative);
                stop = true;
                break;
            }
            // The disk writer reports a failed write (a full disk) as a mere warning.
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                FailWrite(WriteError(out.get(), folderFd), ErrorText(out.get(), *relative));
                stop = true;
                break;
            }
        }
        unpacked_ += extent;
        const int finished = archive_write_finish_entry(out.get());
        if (finished < ARCHIVE_WARN ||
            (finished == ARCHIVE_WARN &&
             (archive_errno(out.get()) == ENOSPC || archive_errno(out.get()) == EDQUOT ||
              archive_errno(out.get()) == EIO))) {
            FailWrite(WriteError(out.get(), folderFd), ErrorText(out.get(), *relative));
            break;
        }
        if (!stop) ++extracted_;
    }
    // Applies the folders' deferred modes and times.
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        FailWrite(WriteError(out.get(), folderFd), ErrorText(out.get(), "closing"));
    // An archive stopped by a bound or a full disk leaves nothing it made: its files would
    // only hold the room (or the inodes) it ran out of.
    if (removeMade_) RemoveMade(folderFd, *tree, depthLimit_);
}

void SevenZipExtractor::FailWrite(ExtractError error, std::string text) {
    if (error == ExtractError::DiskFull) {
        Refuse(error, std::move(text));
    } else {
        Fail(error, std::move(text));
    }
}

}  // namespace SevenZip
