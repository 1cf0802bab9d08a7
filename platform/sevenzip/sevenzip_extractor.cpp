#include "platform/sevenzip/sevenzip_extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

namespace SevenZip {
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

// Whether the archive holds more than `limit` entries. Only the headers are read: the 7z
// and zip readers skip an entry's data without unpacking it. An archive that cannot be read
// to its end is counted as far as it can; the extraction reports what stops it.
bool MoreEntriesThan(int archiveFd, CompressionFormat format, size_t limit) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    if (!in) return false;
    SupportFormat(in.get(), format);
    if (::lseek(archiveFd, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(in.get(), archiveFd, kReadBlock) != ARCHIVE_OK)
        return false;
    size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return false;
        if (++count > limit) return true;
    }
}

// A failed write of the disk writer: a full disk (or quota) is told apart.
ExtractError WriteError(archive* out) {
    const int code = archive_errno(out);
    return code == ENOSPC || code == EDQUOT ? ExtractError::DiskFull : ExtractError::WriteFailed;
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

bool SevenZipExtractor::Begin() {
    error_ = ExtractError::None;
    errorText_.clear();
    extracted_ = 0;
    unpacked_ = 0;
    if (library_.IsLoaded()) return true;
    Fail(ExtractError::NotLoaded, "archive library not loaded");
    return false;
}

bool SevenZipExtractor::WithinEntryLimit(int archiveFd) {
    if (entryLimit_ == 0 || !MoreEntriesThan(archiveFd, format_, entryLimit_)) return true;
    Fail(ExtractError::TooManyEntries,
         "more than " + std::to_string(entryLimit_) + " entries in " + archivePath_);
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
    if (WithinEntryLimit(archive)) {
        std::error_code ec;
        if (!destination.empty()) fs::create_directories(destination, ec);
        const int folder = destination.empty() || ec
                               ? -1
                               : ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            Fail(ExtractError::WriteFailed, "cannot create " + destination);
        } else {
            ExtractBelow(folder, archive);
            ::close(folder);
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
    if (WithinEntryLimit(archive)) ExtractBelow(destinationFd, archive);
    ::close(archive);
    return error_ == ExtractError::None;
}

bool SevenZipExtractor::ExtractBelow(int folderFd, int archiveFd) {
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
        Run(archiveFd, prefix, kJoinedFlags);
    };
    auto work = [&] {
        if (!joinedNames_ && ::unshare(CLONE_FS) == 0 && ::fchdir(folderFd) == 0) {
            Run(archiveFd, std::string(), kSecureFlags);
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

void SevenZipExtractor::Run(int archiveFd, const std::string& prefix, int flags) {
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
                Fail(ExtractError::TooLarge, std::string("size limit reached at ") + name);
                break;
            }
            struct statvfs fsStat {};
            if (::statvfs(prefix.empty() ? "." : prefix.c_str(), &fsStat) == 0 &&
                static_cast<unsigned long long>(declared) >
                    static_cast<unsigned long long>(fsStat.f_bavail) * fsStat.f_frsize) {
                Fail(ExtractError::DiskFull, std::string("no space left for ") + name);
                break;
            }
        }

        archive_entry_copy_pathname(entry, (prefix + *relative).c_str());
        if (link) archive_entry_copy_hardlink(entry, (prefix + *linkRelative).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

        r = archive_write_header(out.get(), entry);
        if (r < ARCHIVE_WARN) {
            // Refusals of the writer's own checks carry no system errno.
            bool refused = archive_errno(out.get()) <= 0;
            Fail(refused ? ExtractError::UnsafeEntry : WriteError(out.get()),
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
                Fail(ExtractError::TooLarge, "size limit reached at " + *relative);
                stop = true;
                break;
            }
            // The disk writer reports a failed write (a full disk) as a mere warning.
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                Fail(WriteError(out.get()), ErrorText(out.get(), *relative));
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
            Fail(WriteError(out.get()), ErrorText(out.get(), *relative));
            break;
        }
        if (!stop) ++extracted_;
    }
    // Applies the folders' deferred modes and times.
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        Fail(WriteError(out.get()), ErrorText(out.get(), "closing"));
}

}  // namespace SevenZip
