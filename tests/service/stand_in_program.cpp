// Stands in for the programs the service starts, by the name it is started under:
//   qorclient  the client: holds the client's name, reads "browser_queue"
//   qorupdate  the updater: holds the updater's name a moment, then ends
//   any other  a game whose key is that name: holds the game's name, reads the queue of
//              that name
// Each notes, one line at a time, to "<its own path>.record": "pid N", "arg:..." per
// argument, "env:<QOR_SESSION_ID or <unset>>", then "frame <id> <text>" for every command
// it reads, and "end" when it ends. It also says "<name> pid N" on its standard error. A client or
// a game ends on the service's shut-down command, when the file "<its own path>.quit" appears, or
// after a minute.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/single_instance.h"

namespace {

constexpr char kClientMutex[] = "3d789abb-8353-4a76-a9eb-1c03e0809cd4";
constexpr char kUpdaterMutex[] = "589BBC32-C44A-4463-B12F-9586DC0D1A4A";
constexpr char kGameMutex[] = "a91c2fba-2c88-4c39-9251-c3f33edb3bc4";

std::mutex record_mutex;
int record_fd = -1;
std::atomic<bool> told_to_end{false};

void Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(record_mutex);
    std::string text = line + "\n";
    if (write(record_fd, text.data(), text.size()) < 0) std::_Exit(5);
}

void OnFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    std::string text;
    for (uint32_t i = 0; i < length && payload[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        text += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    Note("frame " + std::to_string(id) + " " + text);
    if (text == "service shutdown") told_to_end = true;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string self = argv[0];
    const std::string name = std::filesystem::path(self).filename().string();
    record_fd = open((self + ".record").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (record_fd < 0) return 2;
    Note("pid " + std::to_string(getpid()));
    std::fprintf(stderr, "%s pid %d\n", name.c_str(), static_cast<int>(getpid()));
    for (int i = 1; i < argc; ++i) Note(std::string("arg:") + argv[i]);
    const char* sid = std::getenv("QOR_SESSION_ID");
    Note(std::string("env:") + (sid != nullptr ? sid : "<unset>"));

    const bool client = name == "qorclient";
    if (name == "qorupdate") {
        CreateSingleInstanceMutex(kUpdaterMutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Note("end");
        return 0;
    }
    if (CreateSingleInstanceMutex(client ? kClientMutex : kGameMutex)) {
        Note("busy");
        return 3;
    }
    const std::string queue = client ? std::string(kBrowserQueueName) : name;
    if (!StartQueueListener(queue.c_str(), OnFrame)) {
        Note("no-queue");
        return 4;
    }
    Note("ready");
    const std::string quit_file = self + ".quit";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!told_to_end && !std::filesystem::exists(quit_file) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    QueueManager::Instance().StopAll();
    Note("end");
    return 0;
}
