#include "ui/autoupdate/setup_download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/folders.h"
#include "core/server_address.h"
#include "core/settings_key.h"
#include "core/setup_trust.h"
#include "core/single_instance.h"
#include "platform/os/process.h"
#include "platform/os/setup_signature.h"
#include "platform/os/user_dirs.h"
#include "ui/autoupdate/main_dlg.h"

std::atomic<std::uint8_t> CancelRequested{0};

namespace {

std::mutex g_knobs_mutex;
std::string g_url_override;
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

// A private copy of the setup at path when its signature verifies against the
// installation's CA file and signer; empty otherwise.
std::string VerifiedSetupCopy(const std::string& path) {
    std::string copy;
    if (!VerifySetupProgram(path, &copy)) {
        DebugTrace("setup download: %s does not verify", path.c_str());
        return {};
    }
    return copy;
}

// The partial file has the whole setup when its signature verifies.
bool PartialIsWholeSetup(const std::string& partial) {
    const std::string copy = VerifiedSetupCopy(partial);
    if (copy.empty()) return false;
    os::RemoveVerifiedCopy(copy);
    return true;
}

// Moves the complete partial file to its final name. A failed move is not "done".
int FinishDownload(std::FILE*& file, const std::string& partial, const std::string& final_path) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    if (std::rename(partial.c_str(), final_path.c_str()) != 0) {
        DebugTrace("setup download: cannot rename %s (errno %d)", partial.c_str(), errno);
        return kDownloadAgain;
    }
    return kDownloadDone;
}

// The partial file emptied, so that the next transfer fetches the setup from its start.
bool TruncatePartial(std::FILE* file) {
    std::fflush(file);
    return ftruncate(fileno(file), 0) == 0;
}

long FileSize(std::FILE* file) {
    if (std::fflush(file) != 0) return -1;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<long>(info.st_size);
}

}  // namespace

void SetSetupUrlForTesting(std::string url) {
    std::lock_guard<std::mutex> lock(g_knobs_mutex);
    g_url_override = std::move(url);
}

void SetRetryPauseForTesting(std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(g_knobs_mutex);
    g_retry_pause = pause;
}

std::string SetupUrl() {
    {
        std::lock_guard<std::mutex> lock(g_knobs_mutex);
        if (!g_url_override.empty()) return g_url_override;
    }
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

std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* target) {
    auto* out = static_cast<DownloadWriteTarget*>(target);
    const std::size_t bytes = size * count;
    if (!out->checked) {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(out->easy), CURLINFO_RESPONSE_CODE, &status);
        // Only a 200 or 206 reply carries the file; the body of any other (an error page)
        // never goes into the partial file.
        out->discard = status != 0 && status != 200 && status != 206;
        out->checked = true;
    }
    if (out->discard) return bytes;
    return std::fwrite(data, 1, bytes, out->file);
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

int DownloadSetupOnce(const std::string& folder) {
    if (folder.empty()) return kDownloadFileError;
    const std::string final_path = JoinPath(folder, kSetupFileName);
    const std::string partial = final_path + kPartialSuffix;

    std::FILE* file = std::fopen(partial.c_str(), "ab");
    if (!file) return kDownloadFileError;
    std::setvbuf(file, nullptr, _IOFBF, 256 * 1024);
    const long initial_size = FileSize(file);
    if (initial_size < 0) {
        std::fclose(file);
        return kDownloadFileError;
    }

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
    target.easy = easy;
    char error_buffer[CURL_ERROR_SIZE] = {};

    const std::string url = SetupUrl();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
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
    bool first = true;
    while (result == kDownloadAgain) {
        if (!first && !PauseUnlessCancelled(RetryPause())) {
            result = kDownloadCancelled;
            break;
        }
        first = false;
        // Every transfer resumes from what the partial file holds now.
        const long size = FileSize(file);
        if (size < 0) {
            result = kDownloadFileError;
            break;
        }
        progress.resumeOffset = static_cast<double>(size);
        progress.transferBytes = 0;
        curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(size));
        target.checked = false;
        target.discard = false;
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
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                const CURLcode done = message->data.result;
                const bool resumed = progress.resumeOffset > 0;
                if (done == CURLE_OK &&
                    (status == 416 || (status == 200 && resumed && progress.transferBytes == 0)) &&
                    resumed) {
                    // Nothing left to fetch from the server's point of view: the partial
                    // file is used when it is the whole setup, else fetched again.
                    if (PartialIsWholeSetup(partial)) {
                        result = FinishDownload(file, partial, final_path);
                        if (result == kDownloadAgain)
                            target.file = file = std::fopen(partial.c_str(), "ab");
                    } else if (!TruncatePartial(file)) {
                        result = kDownloadFileError;
                    }
                    running = 0;
                    continue;
                }
                if (done == CURLE_RANGE_ERROR && resumed) {
                    // The server ignores ranges: start again from the first byte.
                    if (!TruncatePartial(file)) result = kDownloadFileError;
                    running = 0;
                    continue;
                }
                if (done == CURLE_OK) {
                    curl_off_t announced = -1;
                    curl_off_t received = 0;
                    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
                    // An error reply without a body never reaches the write callback.
                    if (target.discard || (status != 0 && status != 200 && status != 206)) {
                        result = kDownloadBadStatus;
                    } else if (announced == received) {
                        result = FinishDownload(file, partial, final_path);
                        if (result == kDownloadAgain)
                            target.file = file = std::fopen(partial.c_str(), "ab");
                    } else if (announced > received) {
                        result = kDownloadAgain;
                    } else {
                        result = kDownloadTransferError;
                    }
                } else if (done == CURLE_COULDNT_RESOLVE_HOST || done == CURLE_COULDNT_CONNECT ||
                           done == CURLE_OPERATION_TIMEDOUT) {
                    // Tried again after the pause.
                } else {
                    running = 0;
                    result = kDownloadTransferError;
                }
                if (status != 0 && status != 200 && status != 206) {
                    running = 0;
                    result = kDownloadBadStatus;
                }
                if (CancelRequested.load()) break;
            }
            if (!file && result == kDownloadAgain) result = kDownloadFileError;
            if (CancelRequested.load()) {
                result = kDownloadCancelled;
                stop = true;
            } else if (running == 0) {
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
        if (result == kDownloadAgain && !file) result = kDownloadFileError;
    }

    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    if (file) std::fclose(file);
    return result;
}

int DownloadSetup(const std::string& folder) {
    for (;;) {
        const int result = DownloadSetupOnce(folder);
        if (result == kDownloadDone || result == kDownloadCancelled) return result;
        DebugTrace("setup download: attempt ended with %d", result);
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

int DownloadThreadProc(void*) {
    // Nothing to try again for while the installation lacks what the download needs.
    const std::string missing = MissingSetupSettings();
    if (!missing.empty()) {
        DebugTrace("setup download: missing settings: %s", missing.c_str());
        WithMainDlg([&](CMainDlg& dialog) {
            dialog.ShowMessage("无法下载安装程序，缺少设置：" + missing);
        });
        return kDownloadNotConfigured;
    }
    const int result = DownloadSetup(SetupDownloadFolder());
    if (result == kDownloadDone) RunSetupAndExit();
    return result;
}

void RunSetupAndExit() {
    const std::string path = JoinPath(SetupDownloadFolder(), kSetupFileName);
    // Only a setup whose signature verifies runs, and what runs is the verified private
    // copy, so the file cannot be swapped between the check and the start.
    const std::string copy = VerifiedSetupCopy(path);
    if (!copy.empty()) {
        os::StartProcess({copy}).Detach();
    } else {
        DebugTrace("setup download: %s is not a signed setup; not run", path.c_str());
    }
    CloseUpdaterWindows();
}
