#include "service/service_start.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/options.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "core/xqueue.h"
#include "platform/os/named_lock.h"
#include "platform/os/process.h"
#include "service/db/user_data.h"
#include "service/device_id.h"
#include "service/game_process.h"
#include "service/portal_api.h"
#include "service/service_context.h"
#include "service/service_ui.h"

namespace {

constexpr char kServiceShutdownText[] = "service shutdown";  // sent with its NUL: 17 bytes

// Copies at most 99 characters and the NUL into a 100-byte part of the option buffer.
void CopyOptionText(char (&part)[100], const char* text) {
    std::memset(part, 0, sizeof part);
    if (text != nullptr) std::strncpy(part, text, sizeof part - 1);
}

bool IsPlainPiece(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::mutex g_threads_stop_mutex;
std::function<void()> g_threads_stop;

void ShowFailed() { ShowServiceMessage("Failed", "ERROR", MessageBoxIcon::kExclamation); }

}  // namespace

void AllocOptionBuffer() {
    ServiceContext& context = ServiceContext::Instance();
    if (!context.option_buffer()) context.set_option_buffer(OptionBuffer{});
}

std::uint32_t ParseServiceOptions(int argc, char* const argv[]) {
    ServiceContext& context = ServiceContext::Instance();
    qor::optind = 0;
    for (int option; (option = qor::getopt(argc, argv, "Usg:t:G:")) != -1;) {
        switch (option) {
            case 'G': {
                context.forward_launch = true;
                context.silent = true;
                // A fresh buffer: -g and -t texts given before are dropped.
                OptionBuffer buffer{};
                CopyOptionText(buffer.game_id, qor::optarg);
                context.set_option_buffer(buffer);
                break;
            }
            case 'U':
                if (context.forward_launch) return kStartBadOptions;
                context.forward_options = true;
                AllocOptionBuffer();
                break;
            case 'g':
            case 't': {
                if (context.forward_launch) return kStartBadOptions;
                AllocOptionBuffer();
                OptionBuffer buffer = *context.option_buffer();
                CopyOptionText(option == 'g' ? buffer.g_text : buffer.t_text, qor::optarg);
                context.set_option_buffer(buffer);
                break;
            }
            case 's':
                context.silent = true;
                break;
            default:
                break;
        }
    }
    return kStartFirstInstance;
}

std::uint32_t CheckSingleInstance() {
    if (!CreateSingleInstanceMutex(ServiceMutexName)) {
        if (IsMutexPresent(ServiceMutexName)) return kStartFirstInstance;
        // No lock could be made: a service without it could run beside another one, and
        // neither would have its queue. It ends as a second one does.
        DebugTrace("no single-instance lock in <%s>\n", os::NamedLockDir().c_str());
        ServiceContext::Instance().set_error_text("No single-instance lock");
    } else {
        ServiceContext::Instance().set_error_text("Duplicate service");
    }
    return kStartSecondInstance;
}

void ForwardOptionsToService() {
    ServiceContext& context = ServiceContext::Instance();
    std::optional<OptionBuffer> buffer = context.option_buffer();
    if (!context.forward_options || !buffer || buffer->g_text[0] == 0 || buffer->t_text[0] == 0) {
        return;
    }
    SendCommand(CodeForwardOptions, &*buffer, sizeof *buffer, kServiceQueueName);
    context.forward_options = false;
}

void ForwardLaunchGame() {
    ServiceContext& context = ServiceContext::Instance();
    std::optional<OptionBuffer> buffer = context.option_buffer();
    if (!context.forward_launch || !buffer || buffer->game_id[0] == 0) return;
    SendCommand(CodeLaunchGame, buffer->game_id, std::strlen(buffer->game_id) + 1,
                kServiceQueueName);
    context.forward_launch = false;
}

std::uint32_t StartService(const std::string& program_folder, int argc, char* const argv[],
                           const ServiceStartHooks& hooks) {
    ServiceContext& context = ServiceContext::Instance();
    std::uint32_t parsed = ParseServiceOptions(argc, argv);
    if (parsed != kStartFirstInstance) return parsed;

    if (CheckSingleInstance() == kStartSecondInstance) {
        if (context.forward_options) ForwardOptionsToService();
        if (context.forward_launch) ForwardLaunchGame();
        return kStartSecondInstance;
    }

    if (GetSettingValue("service").empty()) {
        // A value already there (written by the installer) is never replaced.
        const std::pair<const char*, std::string> defaults[] = {
            {"install_dir", program_folder}, {"service", "qor"}, {"browser", "qorclient"}};
        for (const auto& [name, value] : defaults) {
            if (GetSettingValue(name).empty()) SetSettingValue(name, value);
        }
    }
    ReadInstallSource();
    InitDeviceSerial();
    if (!UserDatabaseExists()) context.first_run = true;
    std::uint32_t database =
        OpenUserDatabase() == kDbOk ? kStartFirstInstance : kStartDatabaseFailed;

    QueueCallback on_frame = hooks.on_service_frame;
    if (!on_frame) on_frame = [](const char*, uint32_t) {};
    // Queues of programs that died (a killed client or game) would keep their memory.
    CXQueue::ReclaimDeadQueues();
    QueueManager::Instance().StartQueueListener(kServiceQueueName, on_frame);

    ServiceSettings settings = context.settings();
    LoadServiceVersion(settings);
    context.UpdateSettings([&](ServiceSettings& current) {
        current.version_info = settings.version_info;
        current.api_version = settings.api_version;
    });
    if (hooks.start_ping) context.ping_thread_id = hooks.start_ping();
    return database;
}

std::optional<std::vector<std::string>> ClientArguments(const std::string& client_path,
                                                        const std::string& user_name,
                                                        const std::optional<std::string>& page) {
    // The user name is one piece of the client's command line: a name that would split it,
    // or carry control bytes, does not travel.
    if (!IsPlainPiece(user_name)) return std::nullopt;
    // The session id itself travels in the environment; "-" holds its place.
    std::vector<std::string> argv = {client_path, "-"};
    const bool has_page = page && !page->empty();
    // The client reads its pieces by place; signed out, "-" keeps the user name's place so
    // that a channel after it is not read as the name.
    if (!user_name.empty()) {
        argv.push_back(user_name);
    } else if (has_page) {
        argv.push_back("-");
    }
    if (has_page) {
        std::size_t blank = page->find(' ');
        std::string channel = page->substr(0, blank);
        if (!channel.empty()) argv.push_back(channel);
        if (blank != std::string::npos) {
            // The page address stays one piece: its blanks and other bytes that would split
            // it are percent-encoded.
            std::string address = PercentEncode(page->substr(blank + 1), UrlKeep::kVisible);
            if (!address.empty()) argv.push_back(address);
        }
    }
    return argv;
}

bool StartClientProcess(const std::optional<std::string>& page) {
    ServiceContext& context = ServiceContext::Instance();
    if (!IsClientRunning()) {
        std::optional<std::vector<std::string>> argv =
            ClientArguments(GetClientPath(), context.user_name(), page);
        os::Process process;
        if (argv) {
            os::ProcessOptions options;
            options.environment.emplace_back(os::kSessionIdEnvName, context.sid());
            // What the client and its browser engine say goes to a log, so that a client that
            // cannot start says why; the one before is kept beside it.
            const std::string user_files = GetUserFilesDir();
            if (!user_files.empty()) {
                options.stderr_path = user_files + "/" + kClientLogName;
                std::rename(options.stderr_path.c_str(), (options.stderr_path + ".1").c_str());
            }
            process = os::StartProcess(*argv, options);
        }
        if (!process.valid()) {
            ShowFailed();
            return false;
        }
        process.Detach();
        return true;
    }
    if (context.logged_out) {
        LoginRecord record{};
        std::string user = context.user_name();
        std::string sid = context.sid();
        std::strncpy(record.user_name, user.c_str(), sizeof record.user_name - 1);
        std::strncpy(record.sid, sid.c_str(), sizeof record.sid - 1);
        SendCommand(CodeSession, &record, sizeof record, kBrowserQueueName);
    } else if (page) {
        SendCommand(CodeOpenPage, page->c_str(), page->size() + 1, kBrowserQueueName);
    }
    return true;
}

bool StartUpdaterProcess() {
    if (IsMutexPresent(UpdaterMutexName)) return true;
    os::Process process = os::StartProcess({GetUpdaterPath()});
    if (!process.valid()) {
        ShowFailed();
        return false;
    }
    process.Detach();
    return true;
}

// The game runs while it holds its lock, or while the process the service started for it
// (or its process group) lives.
bool IsGameRunning() {
    return IsMutexPresent(GameMutexName) || GameProcess() == GameProcessState::kAlive;
}
bool IsClientRunning() { return IsMutexPresent(ClientMutexName); }

bool SendGameShutdown() {
    static const char kText[] = "Game Shutdown";
    return SendCommand(CodeGameShutdown, kText, sizeof kText, kBrowserQueueName);
}

namespace {

// The ping thread and the queue reader may both see the end of one game: the row is
// taken and cleared in one step, so only one of them saves it.
bool EndRunningGame() {
    std::optional<RunningGame> game = ServiceContext::Instance().TakeRunningGame();
    ForgetGameProcess();
    if (!game) return false;
    SavePlayTime(game->game_row_id, game->game_id, game->online_seconds);
    return true;
}

}  // namespace

bool GameExited() {
    // The game said it ended: the client hears it even when no game was recorded (one
    // started outside the service, or already seen ended by the ping thread).
    EndRunningGame();
    return SendGameShutdown();
}

bool WatchedGameExited() { return EndRunningGame() && SendGameShutdown(); }

bool ConfirmExit() {
    if (!IsGameRunning()) return true;
    MessageBoxRequest request;
    request.text = ServiceContext::Instance().game_name() + " 正在运行，退出将中断游戏？";
    request.caption = "警告";
    request.buttons = MessageBoxButtons::kOkCancel;
    request.icon = MessageBoxIcon::kWarning;
    request.system_modal = true;
    request.foreground = true;
    return GetServiceUi().ShowMessageBox(request) != MessageBoxAnswer::kCancel;
}

std::uint32_t InitDeviceSerial() {
    std::string text;
    FormatDiskId(text);
    ServiceContext::Instance().set_disk_id_text(text);
    return 1;
}

void ReadInstallSource() {
    std::string source = GetSettingValue("oem");
    if (source.empty()) source = GetSettingValue("source");
    ServiceContext::Instance().set_install_source(source);
}

std::string GetErrorText() { return ServiceContext::Instance().error_text(); }

void SetServiceThreadsStop(std::function<void()> stop) {
    std::lock_guard<std::mutex> guard(g_threads_stop_mutex);
    g_threads_stop = std::move(stop);
}

bool StopService() {
    ServiceContext& context = ServiceContext::Instance();
    context.quit = true;
    if (IsGameRunning()) {
        // The game is taken: told to end, it says so, and its end then saves nothing more.
        RunningGame game = context.running_game();
        if (std::optional<RunningGame> taken = context.TakeRunningGame()) game = std::move(*taken);
        const std::uint32_t seconds = game.PlayedSeconds();
        context.set_online_seconds(seconds);
        SavePlayTime(game.game_row_id, game.game_id, seconds);
        ReportOnlineTime(seconds, game);
        if (!game.game_id.empty()) {
            SendCommand(CodeShutdownGame, kServiceShutdownText, sizeof kServiceShutdownText,
                        game.game_id.c_str());
        }
    }
    if (IsClientRunning()) {
        SendCommand(CodeShutdown, kServiceShutdownText, sizeof kServiceShutdownText,
                    kBrowserQueueName);
    }
    // Every thread that may still write to the database ends before it closes.
    std::function<void()> stop_threads;
    {
        std::lock_guard<std::mutex> guard(g_threads_stop_mutex);
        stop_threads = std::move(g_threads_stop);
    }
    if (stop_threads) stop_threads();
    CloseUserDatabase();
    return true;
}
