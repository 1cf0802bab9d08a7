#include "ui/autoupdate/setup_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/folders.h"
#include "core/server_address.h"
#include "core/settings_key.h"
#include "core/setup_trust.h"
#include "core/single_instance.h"
#include "platform/os/atomic_file.h"
#include "platform/os/process.h"
#include "platform/os/setup_signature.h"
#include "platform/os/user_dirs.h"
#include "ui/autoupdate/main_dlg.h"

std::atomic<std::uint8_t> CancelRequested{0};

namespace {

std::mutex g_knobs_mutex;
std::chrono::milliseconds g_retry_pause{1000};

std::chrono::milliseconds RetryPause() {
    std::lock_guard<std::mutex> lock(g_knobs_mutex);
    return g_retry_pause;
}

// Waits for the pause, returning early (false) when the user cancels.
bool PauseUnlessCancelled(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
        if (CancelRequested.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !CancelRequested.load();
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool MakePrivateFolder(const std::string& path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A size for the person: megabytes below a gigabyte, else gigabytes.
std::string SizeText(unsigned long long bytes) {
    char text[32];
    if (bytes < (1ull << 30)) {
        std::snprintf(text, sizeof text, "%.2fMB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%.2fGB", static_cast<double>(bytes) / (1ull << 30));
    }
    return text;
}

// A failure's text with the system's reason for it.
std::string Because(const char* what, int error) {
    return std::string(what) + "（" + std::strerror(error) + "）";
}

// What is known of the release the partial file belongs to.
struct PartialInfo {
    long long total = -1;  // the whole file's size; -1 unknown
    std::string etag;      // the server's strong entity tag, or empty
    std::string modified;  // the server's Last-Modified, or empty
};

bool ParseCount(const std::string& text, long long* value) {
    if (text.empty() || text.size() > 18) return false;
    long long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

// A header value fit to be kept and sent back: short, printable, one line.
std::string Validator(const std::string& value) {
    if (value.size() > 200) return {};
    for (unsigned char c : value) {
        if (c < 0x20 || c > 0x7e) return {};
    }
    return value;
}

// Only a strong entity tag identifies the bytes; a weak one may not be used with If-Range.
std::string StrongTag(const std::string& etag) {
    return etag.rfind("W/", 0) == 0 ? std::string() : Validator(etag);
}

PartialInfo ReadPartialInfo(const std::string& path) {
    PartialInfo info;
    std::string text;
    if (os::ReadWholeFile(path, 4096, &text) != os::ReadFileResult::kOk) return info;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "total") {
            if (!ParseCount(value, &info.total)) info.total = -1;
        } else if (key == "etag") {
            info.etag = StrongTag(value);
        } else if (key == "modified") {
            info.modified = Validator(value);
        }
    }
    return info;
}

bool WritePartialInfo(const std::string& path, const PartialInfo& info) {
    std::string text = "total " + std::to_string(info.total) + "\n";
    if (!info.etag.empty()) text += "etag " + info.etag + "\n";
    if (!info.modified.empty()) text += "modified " + info.modified + "\n";
    return os::WriteFileAtomically(path, text, 0600);
}

// "bytes FIRST-LAST/TOTAL", nothing else.
bool ParseContentRange(const std::string& value, long long* first, long long* last,
                       long long* total) {
    if (value.rfind("bytes ", 0) != 0) return false;
    const std::string spec = value.substr(6);
    const std::size_t dash = spec.find('-');
    const std::size_t slash = spec.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return ParseCount(spec.substr(0, dash), first) &&
           ParseCount(spec.substr(dash + 1, slash - dash - 1), last) &&
           ParseCount(spec.substr(slash + 1), total);
}

// "bytes */TOTAL", the size a 416 reply names.
bool ParseUnsatisfiedRange(const std::string& value, long long* total) {
    return value.rfind("bytes */", 0) == 0 && ParseCount(value.substr(8), total);
}

enum class Verdict {
    kNone,      // the reply's head is not complete yet
    kAccept,    // its body is the part of the file that was asked for
    kComplete,  // the server has nothing beyond the partial file: it is whole
    kRestart,   // the partial file belongs to another release: fetch from the first byte
    kRefuse,    // the reply does not fit the request
};

// The header and write functions' data: the partial file, and the reply being read.
struct DownloadWriteTarget {
    std::FILE* file = nullptr;
    DownloadProgressContext* progress = nullptr;
    PartialInfo* info = nullptr;
    std::string info_path;
    long long offset = 0;              // where the request asked the reply to start
    unsigned long long max_total = 0;  // the largest file a setup may come in
    long long received = 0;            // body bytes taken by every transfer of the attempt

    long status = 0;
    long long length = -1;  // Content-Length; -2 when it is not a number
    std::string range;      // Content-Range
    std::string etag;
    std::string modified;
    bool location = false;

    Verdict verdict = Verdict::kNone;
    int code = kDownloadAgain;  // with kRefuse: the attempt's result
    std::string reason;
    long long expected = -1;  // with kAccept: the body's size
    int write_error = 0;

    void StartReply() {
        status = 0;
        length = -1;
        range.clear();
        etag.clear();
        modified.clear();
        location = false;
        verdict = Verdict::kNone;
        expected = -1;
    }
};

// The partial file emptied, so that the next transfer fetches the setup from its start.
bool TruncatePartial(std::FILE* file) {
    return std::fflush(file) == 0 && ftruncate(fileno(file), 0) == 0;
}

long FileSize(std::FILE* file) {
    if (std::fflush(file) != 0) return -1;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<long>(info.st_size);
}

void Refuse(DownloadWriteTarget& target, int code, std::string reason) {
    target.verdict = Verdict::kRefuse;
    target.code = code;
    target.reason = std::move(reason);
}

// Whether a file of `total` bytes, of which the first `from` are kept, may be fetched: no
// larger than a setup may be, and the rest fits the free space of the partial file's disk
// (with `reclaimed` bytes of the partial file given back first). Refuses the reply when not.
bool Fits(DownloadWriteTarget& t, long long total, long long from, long long reclaimed) {
    if (static_cast<unsigned long long>(total) > t.max_total) {
        Refuse(t, kDownloadTooLarge,
               "安装程序的大小 " + SizeText(total) + " 超过上限 " + SizeText(t.max_total));
        return false;
    }
    struct statvfs disk {};
    if (fstatvfs(fileno(t.file), &disk) != 0) return true;  // the writes will tell
    const unsigned long long room =
        static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize + reclaimed;
    const unsigned long long needed = static_cast<unsigned long long>(total - from);
    if (needed > room) {
        Refuse(t, kDownloadNoSpace,
               "磁盘空间不足，还需要 " + SizeText(needed) + "，只有 " + SizeText(room) + " 可用");
        return false;
    }
    return true;
}

// Judges a complete reply head against the request.
void JudgeReply(DownloadWriteTarget& t) {
    const bool asked_range = t.offset > 0;
    const char* const kWrongRange = "服务器回复的范围与请求不符";
    if (t.status == 200) {
        if (t.length < 0) return Refuse(t, kDownloadTransferError, "服务器没有说明文件大小");
        if (!Fits(t, t.length, 0, t.offset)) return;
        // The whole file in place of the rest: a new release, or a server without ranges.
        if (asked_range) {
            if (!TruncatePartial(t.file))
                return Refuse(t, kDownloadFileError, Because("写入下载文件出错", errno));
            t.offset = 0;
            t.progress->resumeOffset = 0;
        }
        *t.info = PartialInfo{t.length, StrongTag(t.etag), Validator(t.modified)};
        if (!WritePartialInfo(t.info_path, *t.info))
            return Refuse(t, kDownloadFileError, Because("写入下载文件出错", errno));
        t.expected = t.length;
        t.verdict = Verdict::kAccept;
        return;
    }
    if (t.status == 206) {
        long long first = 0, last = 0, total = 0;
        if (!asked_range || !ParseContentRange(t.range, &first, &last, &total) ||
            first != t.offset || last < first || last >= total ||
            (t.length != -1 && t.length != last - first + 1)) {
            return Refuse(t, kDownloadBadReply, kWrongRange);
        }
        const std::string tag = StrongTag(t.etag);
        if ((t.info->total >= 0 && total != t.info->total) ||
            (!tag.empty() && !t.info->etag.empty() && tag != t.info->etag)) {
            t.verdict = Verdict::kRestart;
            return;
        }
        if (!Fits(t, total, first, 0)) return;
        if (t.info->total < 0) {
            // A partial file from before its size was kept: the server's size from now on.
            *t.info = PartialInfo{total, tag, Validator(t.modified)};
            if (!WritePartialInfo(t.info_path, *t.info))
                return Refuse(t, kDownloadFileError, Because("写入下载文件出错", errno));
        }
        t.expected = last - first + 1;
        t.verdict = Verdict::kAccept;
        return;
    }
    if (t.status == 416 && asked_range) {
        long long total = 0;
        const bool whole = ParseUnsatisfiedRange(t.range, &total) && total == t.offset &&
                           (t.info->total < 0 || total == t.info->total);
        t.verdict = whole ? Verdict::kComplete : Verdict::kRestart;
        return;
    }
    // An error page is never part of the setup.
    Refuse(t, kDownloadBadStatus, "服务器回复了错误 " + std::to_string(t.status));
}

// Moves the complete partial file to its final name. Only a file that was written, flushed
// and closed without an error and that has its final name is "done".
int FinishDownload(std::FILE*& file, const std::string& partial, const std::string& final_path,
                   const std::string& info_path, std::string* reason) {
    int error = 0;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) error = errno;
    if (std::fclose(file) != 0 && error == 0) error = errno;
    file = nullptr;
    if (error != 0) {
        *reason = Because("写入下载文件出错", error);
        return kDownloadFileError;
    }
    if (std::rename(partial.c_str(), final_path.c_str()) != 0) {
        *reason = Because("无法替换安装程序文件", errno);
        return kDownloadFileError;
    }
    unlink(info_path.c_str());
    return kDownloadDone;
}

long long PartialSize(const std::string& folder) {
    struct stat info {};
    const std::string partial = JoinPath(folder, kSetupFileName) + kPartialSuffix;
    return stat(partial.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// Whether `bytes` came fast enough over `elapsed`: at least the floor's rate on average.
bool KeptUp(const SetupDownloadLimits& limits, long long bytes,
            std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) >=
           static_cast<double>(limits.floor_bytes_per_second) * seconds;
}

// Why a download that kept below the floor stopped, for the window.
std::string TooSlowReason(const SetupDownloadLimits& limits) {
    const long long rate = limits.floor_bytes_per_second;
    return "服务器传输太慢（平均每秒不到 " +
           (rate % 1024 == 0 ? std::to_string(rate / 1024) + " KB"
                             : std::to_string(rate) + " 字节") +
           "）";
}

// Watches an attempt against the speed floor, stretch by stretch of the floor's period.
class SpeedFloor {
public:
    explicit SpeedFloor(const SetupDownloadLimits& limits)
        : limits_(limits), since_(std::chrono::steady_clock::now()) {}

    // Whether the stretch that ended brought less than the floor; `received` counts every
    // byte of the attempt so far.
    bool Missed(long long received) {
        const auto now = std::chrono::steady_clock::now();
        if (now - since_ < limits_.floor_period) return false;
        if (!KeptUp(limits_, received - at_since_, now - since_)) return true;
        since_ = now;
        at_since_ = received;
        return false;
    }

private:
    const SetupDownloadLimits limits_;
    std::chrono::steady_clock::time_point since_;
    long long at_since_ = 0;
};

void ShowInWindow(const std::string& text) {
    WithMainDlg([&](CMainDlg& dialog) { dialog.ShowMessage(text); });
}

}  // namespace

void SetRetryPauseForTesting(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(g_knobs_mutex);
    g_retry_pause = pause;
}

std::string SetupUrl() {
    return ServerUrl("download_server", ServerScheme::kHttp,
                     std::string("/client/") + kSetupFileName);
}

std::string SetupDownloadFolder() {
    const std::string install = GetInstallDir();
    // A relative install folder would put the setup wherever the program was started.
    if (!install.empty() && install.front() != '/') return std::string();
    if (!install.empty()) return GetFileCacheDir();
    // No installation yet (a launcher on a new machine): a private folder of the user's
    // cache, never the file-system root that an empty install folder would give.
    const std::string cache = os::CacheHomeDir();
    if (cache.empty()) return std::string();
    const std::string folder = cache + "/Brightvale/file_cache";
    return MakePrivateFolder(folder) ? folder : std::string();
}

std::size_t DownloadHeaderCallback(char* data, std::size_t size, std::size_t count, void* target) {
    auto* t = static_cast<DownloadWriteTarget*>(target);
    const std::size_t bytes = size * count;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply: an interim one, a redirect, or the one that counts.
        t->StartReply();
        const std::size_t space = line.find(' ');
        long long status = 0;
        if (space != std::string::npos && ParseCount(line.substr(space + 1, 3), &status))
            t->status = static_cast<long>(status);
        return bytes;
    }
    if (!line.empty()) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return bytes;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        if (name == "content-length") {
            if (!ParseCount(value, &t->length)) t->length = -2;
        } else if (name == "content-range") {
            t->range = value;
        } else if (name == "etag") {
            t->etag = value;
        } else if (name == "last-modified") {
            t->modified = value;
        } else if (name == "location") {
            t->location = true;
        }
        return bytes;
    }
    // The end of a reply's head. Interim replies and followed redirects carry no file.
    if (t->status >= 100 && t->status < 200) return bytes;
    if (t->status >= 300 && t->status < 400 && t->location) return bytes;
    JudgeReply(*t);
    return t->verdict == Verdict::kAccept ? bytes : 0;
}

std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* target) {
    auto* t = static_cast<DownloadWriteTarget*>(target);
    const std::size_t bytes = size * count;
    // Only the body of a reply judged to fit the request reaches the partial file.
    if (t->verdict != Verdict::kAccept) return 0;
    errno = 0;
    const std::size_t written = std::fwrite(data, 1, bytes, t->file);
    if (written != bytes) t->write_error = errno != 0 ? errno : EIO;
    t->received += static_cast<long long>(written);
    return written;
}

int DownloadProgressCallback(void* context, double totalNow, double doneNow, double, double) {
    auto* progress = static_cast<DownloadProgressContext*>(context);
    if (totalNow != 0 && doneNow != 0) {
        progress->transferBytes = doneNow;
        if (progress->hook)
            progress->hook(totalNow + progress->resumeOffset, doneNow + progress->resumeOffset);
    }
    return 0;
}

namespace {

// libcurl's progress function hands over whole numbers; the progress is kept in doubles.
int TransferInfoCallback(void* context, curl_off_t totalNow, curl_off_t doneNow,
                         curl_off_t uploadTotal, curl_off_t uploadNow) {
    return DownloadProgressCallback(context, static_cast<double>(totalNow),
                                    static_cast<double>(doneNow), static_cast<double>(uploadTotal),
                                    static_cast<double>(uploadNow));
}

}  // namespace

void OnDownloadProgress(double total, double done) {
    const int permyriad = total > 0 ? static_cast<int>(done / total * 10000) : 0;
    if (CancelRequested.load()) return;
    WithMainDlg([&](CMainDlg& dialog) { dialog.ShowProgress(permyriad, total); });
}

int DownloadSetupOnce(const std::string& folder, std::string* reason_out,
                      const SetupDownloadLimits& limits) {
    std::string ignored;
    std::string& reason = reason_out ? *reason_out : ignored;
    reason.clear();
    if (folder.empty()) {
        reason = "没有可用的下载文件夹";
        return kDownloadFileError;
    }
    const std::string final_path = JoinPath(folder, kSetupFileName);
    const std::string partial = final_path + kPartialSuffix;
    const std::string info_path = partial + kPartialInfoSuffix;

    // Never through a link someone left under the partial file's name.
    const int fd =
        open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? fdopen(fd, "ab") : nullptr;
    if (!file) {
        reason = Because("无法打开下载文件", errno);
        if (fd >= 0) close(fd);
        return kDownloadFileError;
    }
    std::setvbuf(file, nullptr, _IOFBF, 256 * 1024);
    const long initial_size = FileSize(file);
    if (initial_size < 0) {
        reason = Because("无法读取下载文件", errno);
        std::fclose(file);
        return kDownloadFileError;
    }
    PartialInfo info = ReadPartialInfo(info_path);

    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        std::fclose(file);
        return kDownloadInitFailed;
    }
    CURLM* multi = curl_multi_init();
    if (!multi) {
        curl_global_cleanup();
        std::fclose(file);
        return kDownloadNoMulti;
    }
    CURL* easy = curl_easy_init();
    if (!easy) {
        curl_multi_cleanup(multi);
        curl_global_cleanup();
        std::fclose(file);
        return kDownloadNoEasy;
    }

    DownloadProgressContext progress;
    progress.transferBytes = static_cast<double>(initial_size);
    progress.resumeOffset = static_cast<double>(initial_size);
    progress.hook = OnDownloadProgress;
    progress.cancel = &CancelRequested;
    DownloadWriteTarget target;
    target.file = file;
    target.progress = &progress;
    target.info = &info;
    target.info_path = info_path;
    // The program's bytes with the signature's largest room and its trailer.
    const std::uint64_t program_cap = MaxSetupSize();
    const std::uint64_t signature_room = os::kMaxSetupSignatureSize + os::kSetupTrailerSize;
    target.max_total =
        program_cap > UINT64_MAX - signature_room ? UINT64_MAX : program_cap + signature_room;
    SpeedFloor floor(limits);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;

    const std::string url = SetupUrl();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, DownloadHeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &target);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DownloadWriteCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, TransferInfoCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1000L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // Large reads and writes: the setup is hundreds of megabytes.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);

    int result = kDownloadAgain;
    bool pause = false;  // before the next transfer: after one that was cut off
    while (result == kDownloadAgain) {
        if (pause && !PauseUnlessCancelled(RetryPause())) {
            result = kDownloadCancelled;
            break;
        }
        pause = false;
        // Every transfer resumes from what the partial file holds now.
        const long size = FileSize(file);
        if (size < 0) {
            reason = Because("写入下载文件出错", errno);
            result = kDownloadFileError;
            break;
        }
        if (info.total >= 0 && size >= info.total) {
            if (size == info.total) {
                // The whole release is there already: nothing to ask the server for.
                result = FinishDownload(file, partial, final_path, info_path, &reason);
                break;
            }
            if (!TruncatePartial(file)) {
                reason = Because("写入下载文件出错", errno);
                result = kDownloadFileError;
                break;
            }
            info = PartialInfo();
            unlink(info_path.c_str());
            continue;
        }
        progress.resumeOffset = static_cast<double>(size);
        progress.transferBytes = 0;
        target.offset = size;
        target.write_error = 0;
        target.StartReply();
        const std::string range = std::to_string(size) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, size > 0 ? range.c_str() : nullptr);
        curl_slist_free_all(headers);
        headers = nullptr;
        // The rest of this release only: the server sends the whole file when its own differs.
        const std::string validator = !info.etag.empty() ? info.etag : info.modified;
        if (size > 0 && !validator.empty())
            headers = curl_slist_append(headers, ("If-Range: " + validator).c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_multi_add_handle(multi, easy);

        int running = 1;
        bool stop = false;
        while (!stop) {
            if (!CancelRequested.load()) {
                CURLMcode code;
                do {
                    code = curl_multi_perform(multi, &running);
                } while (code == CURLM_CALL_MULTI_PERFORM);
            }
            int pending = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
                if (message->msg != CURLMSG_DONE) continue;
                running = 0;
                const CURLcode done = message->data.result;
                if (target.write_error != 0) {
                    reason = Because("写入下载文件出错", target.write_error);
                    result = kDownloadFileError;
                } else if (target.verdict == Verdict::kRefuse) {
                    reason = target.reason;
                    result = target.code;
                } else if (target.verdict == Verdict::kRestart) {
                    if (!TruncatePartial(file)) {
                        reason = Because("写入下载文件出错", errno);
                        result = kDownloadFileError;
                    } else {
                        info = PartialInfo();
                        unlink(info_path.c_str());
                        result = kDownloadAgain;
                    }
                } else if (target.verdict == Verdict::kComplete) {
                    result = FinishDownload(file, partial, final_path, info_path, &reason);
                } else if (done == CURLE_OK && target.verdict == Verdict::kAccept) {
                    curl_off_t received = 0;
                    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
                    if (received < target.expected) {
                        pause = true;
                    } else if (received > target.expected) {
                        reason = "服务器发送的数据多于它说明的大小";
                        result = kDownloadTransferError;
                    }
                    // The next pass finishes the file when it is whole.
                } else if ((done == CURLE_COULDNT_RESOLVE_HOST || done == CURLE_COULDNT_CONNECT ||
                            done == CURLE_OPERATION_TIMEDOUT) &&
                           progress.transferBytes > 0) {
                    // Cut off after some progress: resumed after the pause.
                    pause = true;
                } else {
                    reason = std::string("下载中断（") +
                             (error_buffer[0] ? error_buffer : curl_easy_strerror(done)) + "）";
                    result = kDownloadTransferError;
                }
                if (CancelRequested.load()) break;
            }
            if (CancelRequested.load()) {
                result = kDownloadCancelled;
                stop = true;
            } else if (running == 0) {
                stop = true;
            } else if (floor.Missed(target.received)) {
                // A trickle is a failed attempt, however long it would keep going.
                reason = TooSlowReason(limits);
                result = kDownloadTooSlow;
                stop = true;
            } else {
                // A short wait, so that a cancel is seen quickly even on a stalled link.
                int ready = 0;
                if (curl_multi_poll(multi, nullptr, 0, 250, &ready) != CURLM_OK) {
                    result = kDownloadWaitFailed;
                    stop = true;
                }
            }
        }
        curl_multi_remove_handle(multi, easy);
        error_buffer[0] = '\0';
        if (result == kDownloadAgain && floor.Missed(target.received)) {
            // Transfers cut off one after another bring no more than one slow one.
            reason = TooSlowReason(limits);
            result = kDownloadTooSlow;
        }
    }
    if (result == kDownloadTooLarge ||
        (result == kDownloadNoSpace && file && FileSize(file) == 0)) {
        // Never a setup, or nothing of one: what was kept of it goes.
        unlink(partial.c_str());
        unlink(info_path.c_str());
    }

    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_global_cleanup();
    if (file) std::fclose(file);
    return result;
}

int DownloadSetup(const std::string& folder, std::string* reason,
                  const SetupDownloadLimits& limits) {
    int fruitless = 0;
    auto waited_from = std::chrono::steady_clock::now();  // the pause before this attempt
    for (;;) {
        const long long before = PartialSize(folder);
        std::string why;
        const int result = DownloadSetupOnce(folder, &why, limits);
        if (result == kDownloadDone || result == kDownloadCancelled) return result;
        DebugTrace("setup download: attempt ended with %d: %s\n", result, why.c_str());
        // Trying again cannot make the file smaller nor the disk larger.
        const bool final = result == kDownloadTooLarge || result == kDownloadNoSpace;
        // An attempt counts when it added to the file at the floor's rate, the pause before
        // it included: a server that drops every connection after a few bytes trickles too.
        const long long added = PartialSize(folder) - before;
        const auto now = std::chrono::steady_clock::now();
        const bool kept_up = added > 0 && KeptUp(limits, added, now - waited_from);
        // A connection cut after a few bytes, once more: the trickle is the reason.
        if (added > 0 && !kept_up && result == kDownloadTransferError) why = TooSlowReason(limits);
        fruitless = result != kDownloadTooSlow && kept_up ? 0 : fruitless + 1;
        if (final || fruitless >= kMaxFruitlessAttempts) {
            if (reason) *reason = why;
            return result;
        }
        waited_from = now;
        if (!PauseUnlessCancelled(RetryPause())) return kDownloadCancelled;
    }
}

std::string MissingSetupSettings() {
    std::string missing;
    const auto note = [&missing](const char* name) {
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    if (SetupUrl().empty()) note("download_server");
    // Without them the setup would be fetched and never run.
    if (GetSettingValue("ca_file").empty()) note("ca_file");
    if (GetSettingValue("setup_signer").empty()) note("setup_signer");
    const std::string install = GetInstallDir();
    if (!install.empty() && install.front() != '/') note("install_dir");
    return missing;
}

int DownloadThreadProc(const SetupDownloadLimits* limits) {
    const SetupDownloadLimits used = limits ? *limits : SetupDownloadLimits();
    // Nothing to try again for while the installation lacks what the download needs.
    const std::string missing = MissingSetupSettings();
    if (!missing.empty()) {
        DebugTrace("setup download: missing settings: %s", missing.c_str());
        ShowInWindow("无法下载安装程序，缺少设置：" + missing);
        return kDownloadNotConfigured;
    }
    const std::string folder = SetupDownloadFolder();
    if (folder.empty()) {
        ShowInWindow("无法下载安装程序：没有可用的下载文件夹");
        return kDownloadFileError;
    }
    // What others can write to, they could swap for a program of their own.
    const std::string shared = os::FolderOthersCanWrite(folder);
    if (!shared.empty()) {
        ShowInWindow("无法下载安装程序：其他用户可以写入文件夹 " + shared);
        return kDownloadUnsafeFolder;
    }
    for (int round = 0;; ++round) {
        std::string reason;
        int result = DownloadSetup(folder, &reason, used);
        if (result == kDownloadCancelled) return result;
        if (result != kDownloadDone) {
            ShowInWindow("下载安装程序失败：" + reason);
            return result;
        }
        result = RunSetup(folder, &reason);
        if (result == kDownloadDone) {
            CloseUpdaterWindows();
            return result;
        }
        if (result == kDownloadNotVerified) {
            // A damaged transfer is not a bad release: fetched again from its first byte, once.
            std::remove(JoinPath(folder, kSetupFileName).c_str());
            if (round == 0 && !CancelRequested.load()) continue;
        }
        ShowInWindow(reason);
        return result;
    }
}

int RunSetup(const std::string& folder, std::string* reason) {
    const std::string path = JoinPath(folder, kSetupFileName);
    // Only a setup whose signature verifies runs, and what runs is the verified copy's open
    // file, so nothing can be swapped in between the check and the start.
    os::VerifiedSetup setup;
    const os::SetupSignatureResult verdict = VerifySetupProgram(path, &setup);
    if (verdict == os::SetupSignatureResult::kCopyFailed) {
        *reason = Because("无法准备安装程序", setup.error());
        return kDownloadFileError;
    }
    if (verdict != os::SetupSignatureResult::kVerified) {
        DebugTrace("setup download: %s is not a signed setup; not run\n", path.c_str());
        *reason = "安装程序的签名无法验证，未运行";
        return kDownloadNotVerified;
    }
    os::ProcessOptions options;
    options.program_fd = setup.fd();
    os::Process process = os::StartProcess({setup.path()}, options);
    // Started or not, the copy has served: the running setup holds its own file.
    setup.Remove();
    if (!process.valid()) {
        *reason = "无法启动安装程序";
        return kDownloadFileError;
    }
    process.Detach();
    return kDownloadDone;
}
