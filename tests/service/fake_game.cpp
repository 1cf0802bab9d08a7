// Stands in for a game that the service starts. It does what a game's side of the service
// does: takes the game's single-instance object, reads its own queue (named by its key),
// sends the service a statistics text and its online seconds, and, when it is done, tells
// the service that it ended. It is done when the file GO appears or its queue tells it to
// end; it gives up after 20 s. Each step is a line in LOG:
//   held, listening, reported, told:<text> (its queue), ended
//
//   fake_game KEY LOG GO [SECONDS]     SECONDS: the online seconds it reports (default 42)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/single_instance.h"
#include "service/service_start.h"

namespace {

std::mutex g_log_mutex;
std::FILE* g_log = nullptr;
std::atomic<bool> g_told{false};

void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    std::fprintf(g_log, "%s\n", line.c_str());
    std::fflush(g_log);
}

void OnFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    if (id != CmdShutdown) return;
    Log("told:" + std::string(payload.get(), strnlen(payload.get(), length)));
    g_told = true;
}

// A game's report: bytes 0-99 are not read by the service; the value follows.
bool Report(CommandCode code, const void* value, std::size_t size) {
    std::string payload(100, '\0');
    payload.append(static_cast<const char*>(value), size);
    return SendCommand(code, payload.data(), static_cast<uint32_t>(payload.size()),
                       kServiceQueueName);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 4) return 2;
    const std::string key = argv[1];
    const std::string go = argv[3];
    const std::uint32_t seconds =
        argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 42;
    g_log = std::fopen(argv[2], "a");
    if (g_log == nullptr) return 2;
    if (CreateSingleInstanceMutex(GameMutexName)) {
        Log("busy");
        return 3;
    }
    Log("held");
    if (!QueueManager::Instance().StartQueueListener(key.c_str(), OnFrame)) {
        Log("no-queue");
        return 4;
    }
    Log("listening");
    static const char kStat[] = "level-up";
    const bool sent = Report(CodeReportStat, kStat, sizeof kStat) &&
                      Report(CodeSetOnlineSeconds, &seconds, sizeof seconds);
    Log(sent ? "reported" : "not-reported");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_told && access(go.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    static const char kEnded[] = "Game Shutdown";
    SendCommand(CodeShutdown, kEnded, sizeof kEnded, kServiceQueueName);
    QueueManager::Instance().StopAll();
    Log("ended");
    std::fclose(g_log);
    return 0;
}
