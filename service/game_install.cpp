#include "service/game_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "core/server_address.h"
#include "core/settings_key.h"
#include "platform/image/cx_image.h"
#include "platform/os/desktop.h"
#include "platform/os/path_component.h"
#include "platform/os/process.h"
#include "platform/os/shell_open.h"
#include "platform/sevenzip/sevenzip_extractor.h"
#include "service/db/user_data.h"
#include "service/game_process.h"
#include "service/portal_api.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"

namespace {

constexpr char kCannotStartCaption[] = "无法启动游戏";
constexpr char kCannotInstallCaption[] = "无法安装游戏";
constexpr char kCannotOpenFolderCaption[] = "无法打开游戏文件夹";
// Bounds of what one archive may unpack to: the settings "extract_max_bytes" and
// "extract_max_ratio" (times the archive's own size; 0 switches the ratio off). Below
// kExtractRatioFloor the ratio does not count, so small archives of text still install.
constexpr std::uint64_t kDefaultExtractMaxBytes = 64ull << 30;
constexpr std::uint64_t kDefaultExtractMaxRatio = 200;
constexpr std::uint64_t kExtractRatioFloor = 64ull << 20;

std::mutex g_installs_mutex;
std::condition_variable g_installs_done;
std::set<std::string> g_installs;

// The extraction threads, kept so that shut-down can join them; each notes its own end.
struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};
// Under g_installs_mutex. What shut-down did not join (a program that never called it) is
// joined at exit when it ended, else left to the exit.
struct JobThreads : std::vector<JobThread> {
    ~JobThreads() {
        for (JobThread& job : *this) {
            if (*job.ended) {
                job.thread.join();
            } else {
                job.thread.detach();
            }
        }
    }
};
JobThreads g_job_threads;

template <std::size_t N>
void CopyCut(char (&field)[N], const std::string& text, std::size_t max) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min({text.size(), max, N - 1}));
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void ShowCannotStart(const std::string& text, const char* caption = kCannotStartCaption) {
    MessageBoxRequest box;
    box.text = text;
    box.caption = caption;
    GetServiceUi().ShowMessageBox(box);
}

std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// The size an archive of `packed` bytes may unpack to.
std::uint64_t ExtractSizeLimit(std::uint64_t packed) {
    std::uint64_t limit = GetSettingNumber("extract_max_bytes", kDefaultExtractMaxBytes);
    const std::uint64_t ratio = GetSettingNumber("extract_max_ratio", kDefaultExtractMaxRatio);
    if (ratio != 0 && packed <= limit / ratio)
        limit = std::min(limit, std::max(packed * ratio, kExtractRatioFloor));
    return limit;
}

// The program's path below the game's download folder (the user's download row), when the
// program lies there.
std::optional<std::string> ProgramBelowDownload(const std::string& user, const std::string& key,
                                                const std::string& exe) {
    GameRecord row{};
    if (LoadDownload(user, key, row) != kDbOk) return std::nullopt;
    std::string folder = RecordText(row.download_path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || exe.size() <= folder.size() + 1 ||
        exe.compare(0, folder.size(), folder) != 0 || exe[folder.size()] != '/')
        return std::nullopt;
    const std::string below = exe.substr(folder.size() + 1);
    // Only a plain path (no ".", "..", or doubled "/") is one the folder walk takes as it is.
    const std::optional<std::string> relative = RelativeGamePath(below);
    if (!relative || *relative != below) return std::nullopt;
    return relative;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> RelativeGamePath(const std::string& name) {
    std::string path = name;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!os::IsPlainPathComponent(part)) return std::nullopt;
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool GetGameDetail(const std::string& key, GameRecord& record) {
    if (!IsGameKey(key)) return false;
    std::map<std::string, std::string> detail;
    if (!ParseGameDetail(GameDetailUrl(key, ServiceContext::Instance().sid()), detail))
        return false;
    auto value = [&](const char* name) {
        auto it = detail.find(name);
        return it == detail.end() ? std::string() : it->second;
    };
    std::memset(&record, 0, sizeof(record));
    GameRecord stored{};
    if (LoadDownload(ServiceContext::Instance().user_name(), key, stored) == kDbOk)
        CopyCut(record.download_path, RecordText(stored.download_path), 259);
    CopyCut(record.gd_uuid, value("uuid"), 99);
    CopyCut(record.gd_name, value("name_cn"), 99);
    record.gd_type = 2;
    record.is_local = 0;
    CopyCut(record.gd_logo, value("exe_logo"), 99);
    // Names that become paths: refused unless they stay inside the game's folder.
    const std::string install_name = value("install_name");
    std::optional<std::string> install;
    if (!install_name.empty() && !(install = RelativeGamePath(install_name))) return false;
    CopyCut(record.install_name, install.value_or(""), 259);
    const std::string zip_name = value("zip_name");
    if (!zip_name.empty() && !os::IsPlainPathComponent(zip_name)) return false;
    CopyCut(record.zip_name, zip_name, 259);

    std::string exe;
    const std::string reg_key = value("reg_key"), reg_path = value("reg_path");
    if (!reg_key.empty() && !reg_path.empty()) {
        exe = GetRegistryValue(reg_key, reg_path);
    } else {
        exe = RecordText(record.download_path);
    }
    const std::string exe_name = value("exe_name");
    if (!exe_name.empty()) {
        auto relative = RelativeGamePath(exe_name);
        if (!relative) return false;
        exe = JoinPath(exe, *relative);
    } else if (!exe.empty() && exe.back() != '/') {
        exe += '/';
    }
    CopyCut(record.gd_exe, exe, 259);
    return true;
}

void CreateGameShortcut(const GameRecord& record) {
    const std::string key = RecordText(record.gd_uuid);
    const std::string name = RecordText(record.gd_name);
    std::string icon;
    if (os::IsPlainPathComponent(key)) {
        const std::string logo = RecordText(record.gd_logo);
        const std::string base = ServerBaseAddress("store_server", ServerScheme::kHttp);
        const std::string icons = GetIconsDir();
        if (!base.empty() && !logo.empty() && !icons.empty()) {
            const std::string address = base + "/fileaction/200/200/" + logo;
            const std::string path = JoinPath(icons, key + ".ico");
            char* reply = nullptr;
            const uint32_t size = CurlGet(address.c_str(), &reply);
            std::unique_ptr<char, decltype(&std::free)> owned(reply, &std::free);
            if (reply && size > 0) {
                DeleteFileIfExists(path);
                if (WriteBufferToFile(path, reply, static_cast<int>(size)) > 0) {
                    CxImage image;
                    if (image.Load(path, kCxImageJpg) && image.Save(path, kCxImageIco)) icon = path;
                }
            }
        }
    }
    if (!os::IsPlainPathComponent(name) || !os::IsPlainPathComponent(key)) return;
    const std::string desktop = os::DesktopDir();
    if (desktop.empty()) return;
    os::DesktopShortcut shortcut;
    shortcut.name = name;
    shortcut.program = GetServicePath();
    shortcut.arguments = {"-G", key};
    shortcut.working_directory = GetInstallDir();
    shortcut.icon = icon;
    shortcut.comment = name;
    os::WriteDesktopShortcut(desktop, shortcut);
}

ExtractJob::ExtractJob(Callback callback, const GameRecord& record, std::string user)
    : callback_(std::move(callback)), record_(record), user_(std::move(user)) {}

void ExtractJob::Start(std::unique_ptr<ExtractJob> job, std::string setup_program,
                       std::string setup_arguments) {
    job->setup_program_ = std::move(setup_program);
    job->setup_arguments_ = std::move(setup_arguments);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job = std::move(job), ended]() mutable {
        ExtractionThread(std::move(job));
        *ended = true;
    });
    std::lock_guard<std::mutex> guard(g_installs_mutex);
    // Threads that ended are joined here, so the list stays short.
    std::erase_if(g_job_threads, [](JobThread& done) {
        if (!*done.ended) return false;
        done.thread.join();
        return true;
    });
    g_job_threads.push_back({std::move(thread), ended});
}

bool JoinExtractionJobs(int limit_ms) {
    const bool all_done = WaitForInstallsForTesting(limit_ms);
    std::vector<JobThread> threads;
    {
        std::lock_guard<std::mutex> guard(g_installs_mutex);
        threads.swap(static_cast<std::vector<JobThread>&>(g_job_threads));
    }
    for (JobThread& job : threads) {
        // A setup still running after the limit is left to end with the process.
        if (all_done || *job.ended) {
            job.thread.join();
        } else {
            job.thread.detach();
        }
    }
    return all_done;
}

void ExtractJob::ExtractionThread(std::unique_ptr<ExtractJob> job) {
    const std::string key = RecordText(job->record_.gd_uuid);
    const std::string zip = RecordText(job->record_.zip_name);
    const auto dot = zip.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : zip.substr(dot + 1);
    job->record_.archive_format = ext == "zip" ? 2 : (ext == "7z" || ext == "7Z") ? 3 : 0;
    bool success = job->OpenGameFolder() && job->ExtractArchive();
    if (success && job->record_.install_name[0] != '\0')
        success = job->RunProcessAndWait(job->setup_program_);
    if (job->callback_) job->callback_(job->record_, success);
    if (!job->refusal_.empty()) ShowCannotStart(job->refusal_, kCannotInstallCaption);
    job.reset();
    std::lock_guard<std::mutex> guard(g_installs_mutex);
    g_installs.erase(key);
    g_installs_done.notify_all();
}

bool ExtractJob::OpenGameFolder() {
    const os::FolderCheck check = folder_.Open(RecordText(record_.download_path), false);
    if (check.ok()) return true;
    refusal_ = os::FolderCheckText(check);
    fprintf(stderr, "qor: install refused: %s\n", refusal_.c_str());
    return false;
}

bool ExtractJob::ExtractArchive() {
    const std::string zip = RecordText(record_.zip_name);
    if (folder_.fd() < 0 || !os::IsPlainPathComponent(zip)) return false;
    // The archive is a name in the game's folder, opened through the folder's handle: a file
    // of the user's that nobody else could have written to, and exactly that file is unpacked.
    os::UniqueFd archiveFile;
    const os::FolderCheck check = folder_.OpenFile(zip, &archiveFile);
    if (!check.ok()) {
        if (check.part != os::FolderPart::kInside ||
            (check.problem != os::FolderProblem::kMissing &&
             check.problem != os::FolderProblem::kCannotOpen)) {
            refusal_ = os::FolderCheckText(check);
            if (check.part == os::FolderPart::kInside) refusal_ += "请删除它后重新下载。";
        }
        fprintf(stderr, "qor: archive refused: %s\n", os::FolderCheckText(check).c_str());
        return false;
    }
    SevenZip::SevenZipLibrary library;
    if (!library.Load()) return false;
    // Through its descriptor where the system names descriptors as files; else by its name,
    // which only the user can change in the checked folder.
    const std::string held = "/proc/self/fd/" + std::to_string(archiveFile.get());
    SevenZip::SevenZipExtractor extractor(library, ::access(held.c_str(), R_OK) == 0 ? held : zip);
    if (record_.archive_format == 2)
        extractor.SetCompressionFormat(SevenZip::CompressionFormat::Zip);
    struct stat archive {};
    if (::fstat(archiveFile.get(), &archive) == 0)
        extractor.SetSizeLimit(ExtractSizeLimit(static_cast<std::uint64_t>(archive.st_size)));
    const bool ok = extractor.ExtractArchiveAt(folder_.fd());
    if (!ok) fprintf(stderr, "qor: extraction failed: %s\n", extractor.LastErrorText().c_str());
    if (!ok && extractor.LastError() == SevenZip::ExtractError::DiskFull)
        record_.trouble = kTroubleDiskFull;
    // No game holds that many files or folders, nor lies that deep: downloading it again
    // would not help.
    if (!ok && extractor.LastError() == SevenZip::ExtractError::TooManyEntries) {
        refusal_ = "游戏安装包中的文件超过" + std::to_string(SevenZip::kDefaultEntryLimit) +
                   "个，不是可以安装的游戏，已停止安装。";
    }
    if (!ok && extractor.LastError() == SevenZip::ExtractError::TooDeep) {
        refusal_ = "游戏安装包中的文件夹超过" + std::to_string(SevenZip::kDefaultDepthLimit) +
                   "层，不是可以安装的游戏，已停止安装。";
    }
    if (!ok && extractor.LastError() == SevenZip::ExtractError::TooManyFolders) {
        refusal_ = "游戏安装包中的文件夹超过" + std::to_string(SevenZip::kDefaultFolderLimit) +
                   "个，不是可以安装的游戏，已停止安装。";
    }
    library.Free();
    return ok;
}

bool ExtractJob::RunProcessAndWait(const std::string& program) {
    // The setup runs only from inside the game's folder, never through a link, and only while
    // nobody but the user can change the folders it is reached through.
    const std::string setup = RecordText(record_.install_name);
    const os::FolderCheck check = folder_.CheckProgram(setup);
    if (!check.ok()) {
        refusal_ = os::FolderCheckText(check);
        fprintf(stderr, "qor: setup refused: %s\n", refusal_.c_str());
        return false;
    }
    std::vector<std::string> argv{program};
    if (!setup_arguments_.empty()) {
        auto more = os::SplitCommandLine(setup_arguments_);
        if (!more) return false;
        argv.insert(argv.end(), more->begin(), more->end());
    }
    // Run as the name below the game's folder, which the held handle makes the working folder.
    os::ProcessOptions options;
    options.working_directory_fd = folder_.fd();
    options.program_path = "./" + setup;
    return os::RunProcessAndWait(argv, options).ended;
}

void OnExtractionDone(const std::string& user, const GameRecord& record, bool success) {
    const std::string key = RecordText(record.gd_uuid);
    if (success) {
        MarkDownloadInstalled(user, key);
        SendCommand(CodeGameInstalled, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                    kBrowserQueueName);
    } else if (record.trouble == kTroubleDiskFull) {
        // The client says the disk is full instead of offering a new download.
        const std::string notice = key + '\0' + kInstallFailedDiskFull;
        SendCommand(CodeInstallFailed, notice.c_str(), static_cast<uint32_t>(notice.size() + 1),
                    kBrowserQueueName);
    } else if (record.archive_format == 2 || record.archive_format == 3) {
        SendCommand(CodeInstallFailed, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                    kBrowserQueueName);
    }
}

bool IsInstallRunning(const std::string& key) {
    std::lock_guard<std::mutex> guard(g_installs_mutex);
    return g_installs.count(key) != 0;
}

bool WaitForInstallsForTesting(int limit_ms) {
    std::unique_lock<std::mutex> lock(g_installs_mutex);
    return g_installs_done.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                    [] { return g_installs.empty(); });
}

namespace Service_Qel {

void ServiceCommandDispatch::OnInstallGame(const char* data, uint32_t length, bool*) {
    const std::string key = PayloadText(data, length);
    {
        // One installation per key at a time: a second would extract into the same folder.
        std::lock_guard<std::mutex> guard(g_installs_mutex);
        if (!IsGameKey(key) || g_installs.count(key)) return;
        g_installs.insert(key);
    }
    auto release = [&key] {
        std::lock_guard<std::mutex> guard(g_installs_mutex);
        g_installs.erase(key);
        g_installs_done.notify_all();
    };
    GameRecord record{};
    if (!GetGameDetail(key, record)) {
        release();
        ShowCannotStart(key);
        return;
    }
    CreateGameShortcut(record);
    std::string setup;
    if (record.install_name[0] != '\0')
        setup = JoinPath(RecordText(record.download_path), RecordText(record.install_name));
    // The job is tracked under the key the client asked for.
    CopyCut(record.gd_uuid, key, 99);
    const std::string user = ServiceContext::Instance().user_name();
    auto job = std::make_unique<ExtractJob>(
        [user](const GameRecord& done, bool success) { OnExtractionDone(user, done, success); },
        record, user);
    ExtractJob::Start(std::move(job), setup, {});
}

void ServiceCommandDispatch::OnLaunchGame(const char* data, uint32_t length, bool*) {
    const std::string key = PayloadText(data, length);
    if (!IsGameKey(key)) return;
    auto& context = ServiceContext::Instance();
    const std::string user = context.user_name();
    GameRecord record{};
    LoadGame(user, key, record);
    if (record.game_dlc_id == 0) {
        if (!GetGameDetail(key, record)) {
            ShowCannotStart(key);
            return;
        }
        record.is_local = 0;
        SaveGame(user, record);
        GameRecord stored{};
        if (LoadGame(user, key, stored)) record.game_dlc_id = stored.game_dlc_id;
    }
    const std::string exe = RecordText(record.gd_exe);
    // A path that names no program file (a detail without a program name gives the game's
    // folder, or nothing) is located by the user, as a missing program is. A path that is
    // not absolute (no download folder, or a registry folder that is missing) would be
    // looked up from the service's own working folder: the user locates it too.
    if (exe.empty() || exe.back() == '/' || exe.front() != '/' || !FileExists(exe)) {
        SendCommand(CodeLocateGame, &record, sizeof(record), kBrowserQueueName);
        return;
    }
    // A game in its download folder starts only once the folders from the download folder
    // down to its program are checked again, and from its folder held open.
    os::GameFolder game_folder;
    os::UniqueFd program_folder;
    std::string program_name;
    bool below_download = false;
    if (std::optional<std::string> inside = ProgramBelowDownload(user, key, exe)) {
        os::FolderCheck check =
            game_folder.Open(exe.substr(0, exe.size() - inside->size() - 1), false);
        if (check.ok()) check = game_folder.CheckProgram(*inside, &program_folder, &program_name);
        // A file that is no program is opened as before.
        if (!check.ok() && check.problem != os::FolderProblem::kNotProgram) {
            fprintf(stderr, "qor: game start refused: %s\n", os::FolderCheckText(check).c_str());
            ShowCannotStart(os::FolderCheckText(check));
            return;
        }
        below_download = true;
    }
    // The running game's fields change only once the game was really started. A game in its
    // download folder runs only as the program the walk above found: its name is not looked at
    // again.
    bool started = false;
    if (below_download ? program_folder.valid() : IsExecutableFile(exe)) {
        std::vector<std::string> argv{exe};
        auto params = os::SplitCommandLine(RecordText(record.gd_exe_param));
        if (params) {
            argv.insert(argv.end(), params->begin(), params->end());
            os::ProcessOptions options;
            const auto slash = exe.rfind('/');
            options.working_directory =
                slash == std::string::npos ? std::string() : exe.substr(0, slash);
            if (program_folder.valid()) {
                options.working_directory_fd = program_folder.get();
                options.program_path = "./" + program_name;
            }
            // The game leads a group of its own: it runs while anything of that group does.
            options.new_process_group = true;
            os::Process process = os::StartProcess(argv, options);
            started = process.valid();
            if (started) WatchGameProcess(std::move(process));
        }
    } else {
        started = os::ShellOpen(exe, os::kOpenFile) == os::ShellOpenResult::kOpened;
        if (started) ForgetGameProcess();
    }
    if (!started) {
        ShowCannotStart(key);
        return;
    }
    RunningGame game;
    game.game_id = key;
    game.game_name = RecordText(record.gd_name);
    game.game_row_id = record.game_dlc_id;
    game.online_seconds = 0;
    game.game_start_time = static_cast<std::uint32_t>(std::time(nullptr));
    context.set_running_game(game);
    if (record.game_dlc_id) UpdateLastPlayTime(record.game_dlc_id, game.game_start_time);
    // The client shows the game as running until the service tells it the game ended.
    SendCommand(CodeLaunchGame, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                kBrowserQueueName);
}

void ServiceCommandDispatch::OnOpenGameFolder(const char* data, uint32_t length, bool*) {
    const std::string key = PayloadText(data, length);
    if (!IsGameKey(key)) return;
    const std::string user = ServiceContext::Instance().user_name();
    GameRecord record{};
    if (!LoadGame(user, key, record) && !GetGameDetail(key, record)) return;
    GameRecord download{};
    // Without a stored download row there is no folder to open.
    if (LoadDownload(user, key, download) != kDbOk) return;
    const std::string folder = RecordText(download.download_path);
    if (folder.empty()) return;
    // Nothing reaches the file manager through folders another account could change.
    os::GameFolder game_folder;
    const os::FolderCheck check = game_folder.Open(folder, false);
    if (!check.ok() && check.problem != os::FolderProblem::kMissing) {
        fprintf(stderr, "qor: game folder not opened: %s\n", os::FolderCheckText(check).c_str());
        ShowCannotStart(os::FolderCheckText(check), kCannotOpenFolderCaption);
        return;
    }
    os::ShellOpen(folder, os::kOpenFolder);
}

void ServiceCommandDispatch::OnGameExited(const char*, uint32_t, bool*) {
    const std::uint32_t row = ServiceContext::Instance().game_row_id();
    if (row) UpdateLastPlayTime(row, Now());
    GameExited();
}

}  // namespace Service_Qel
