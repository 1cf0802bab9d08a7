// The service program qor. This far it brings up the service's state, keeps to one
// instance and hands a second start over to the running one; the first instance runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/http.h"
#include "core/queue_manager.h"
#include "platform/os/program_path.h"
#include "service/ping_thread.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"
#include "service/torrent_service.h"

namespace {

// Each command that reaches the queue is noted on standard output (the id and the
// payload's text), then handled.
void NoteServiceFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    std::string text;
    for (uint32_t i = 0; i < length && payload[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(payload[i]);
        text += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    std::printf("qor: service_queue %u %u %s\n", static_cast<unsigned>(id),
                static_cast<unsigned>(length), text.c_str());
    std::fflush(stdout);
    ServiceQueueCallback(frame, size);
}

std::string ProgramFolder() {
    std::string path = os::RunningProgramPath();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Blocked before any thread starts so that the signals wait for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    CurlGlobalInit();

    SetTorrentHooks(&TorrentServiceHooks());
    ServiceStartHooks hooks;
    hooks.on_service_frame = NoteServiceFrame;
    hooks.start_ping = [] {
        StartPingThread();
        return ServiceContext::Instance().ping_thread_id.load();
    };
    const std::uint32_t started = StartService(ProgramFolder(), argc, argv, hooks);

    int result = 0;
    if (started == kStartSecondInstance) {
        // The running service opens or raises the client.
        static const char kOpen[] = "open";
        SendCommand(CodeOpen, kOpen, sizeof kOpen, kServiceQueueName);
        result = -1;
    } else if (started != kStartFirstInstance) {
        ShowServiceMessage(GetErrorText(), "ERROR", MessageBoxIcon::kExclamation);
        result = -1;
    } else {
        std::puts("qor: service running; stop it with Ctrl+C");
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        StopService();
        GetTorrentHooks().StopTorrentService();
    }
    // No queue reader may outlive main.
    QueueManager::Instance().StopAll();
    return result;
}
