// Stands in for a running client: holds the client's single-instance object, reads
// "browser_queue" and writes each command to standard output as "<id> <text>", and ends
// as the client does when the service tells it "need-login". Prints "ready" once it holds
// the name and listens. It gives up after 20 s, or when its standard input ends.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/single_instance.h"
#include "service/service_start.h"

namespace {

std::mutex g_out_mutex;
std::atomic<bool> g_told{false};

void OnFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    const std::string text(payload.get(), strnlen(payload.get(), length));
    {
        std::lock_guard<std::mutex> guard(g_out_mutex);
        std::printf("%u %s\n", static_cast<unsigned>(id), text.c_str());
        std::fflush(stdout);
    }
    if (id == CmdShutdown && text == "need-login") g_told = true;
}

}  // namespace

int main() {
    if (CreateSingleInstanceMutex(ClientMutexName)) return 3;
    if (!QueueManager::Instance().StartQueueListener(kBrowserQueueName, OnFrame)) return 4;
    {
        std::lock_guard<std::mutex> guard(g_out_mutex);
        std::puts("ready");
        std::fflush(stdout);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool input_open = true;
    while (!g_told && input_open && std::chrono::steady_clock::now() < deadline) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[64];
            input_open = read(0, buffer, sizeof buffer) > 0;
        }
    }
    QueueManager::Instance().StopAll();
    return g_told ? 0 : 1;
}
