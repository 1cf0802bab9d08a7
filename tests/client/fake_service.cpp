// A stand-in for the service, for the client's tests: holds the service's single-instance
// name, creates "service_queue" and logs every frame it receives, one line each:
//   <id> <length> <payload as hex>
// Commands are lines appended to the control file (read every 20 ms):
//   send <code> <text>   sends the text and its NUL to "browser_queue"
//   sendfile <code> <path> sends the file's bytes (records) to "browser_queue"
//   release              lets go of the service's name (the client's watchdog sees it)
//   quit                 ends (also when the test that started it is gone)
// Answers are lines appended to the status file, "ready" first once it holds the name and
// listens.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "platform/os/named_lock.h"

namespace {

std::mutex logMutex;
FILE* logFile = nullptr;

void OnFrame(const char* frame, uint32_t size) {
    CommandId id = 0;
    FrameBuffer payload;
    uint32_t length = 0;
    if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    std::lock_guard lock(logMutex);
    std::fprintf(logFile, "%u %u %s\n", id, length, hex.c_str());
    std::fflush(logFile);
}

}  // namespace

int main(int argc, char** argv) {
    // Started without its files it is the recording stand-in for a service program that a
    // client starts: it writes its arguments to QOR_STANDIN_MARKER and ends.
    if (argc < 4 && std::getenv("QOR_STANDIN_MARKER") != nullptr) {
        FILE* marker = std::fopen(std::getenv("QOR_STANDIN_MARKER"), "w");
        if (marker == nullptr) return 2;
        std::fprintf(marker, "started %d\n", argc - 1);
        std::fclose(marker);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: fake_service LOG CONTROL STATUS\n");
        return 2;
    }
    const pid_t parent = getppid();
    FILE* status = std::fopen(argv[3], "a");
    if (status == nullptr) return 2;
    auto say = [&](const char* text) {
        std::fprintf(status, "%s\n", text);
        std::fflush(status);
    };
    logFile = std::fopen(argv[1], "a");
    if (logFile == nullptr) return 2;
    int fd = -1;
    if (os::AcquireNamedLock("Global\\d1abfef7-846a-438e-86a3-dcd5b0a6c1fb", &fd) !=
        os::NamedLockResult::kAcquired) {
        say("busy");
        return 3;
    }
    if (!StartQueueListener(kServiceQueueName, OnFrame)) {
        say("no-queue");
        return 4;
    }
    say("ready");
    std::ifstream control;
    std::streamoff offset = 0;
    std::string pending;
    bool running = true;
    while (running && getppid() == parent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) continue;
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        pending += chunk;
        std::size_t newline;
        while (running && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.rfind("send ", 0) == 0) {
                const std::size_t blank = line.find(' ', 5);
                const CommandCode code = static_cast<CommandCode>(std::atoi(line.c_str() + 5));
                const std::string text = blank == std::string::npos ? "" : line.substr(blank + 1);
                const bool sent = SendCommand(
                    code, text.c_str(), static_cast<uint32_t>(text.size() + 1), kBrowserQueueName);
                say(sent ? "sent" : "not-sent");
            } else if (line.rfind("sendfile ", 0) == 0) {
                const std::size_t blank = line.find(' ', 9);
                const CommandCode code = static_cast<CommandCode>(std::atoi(line.c_str() + 9));
                std::ifstream file(blank == std::string::npos ? "" : line.substr(blank + 1),
                                   std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
                const bool sent =
                    file.good() || file.eof()
                        ? SendCommand(code, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                      kBrowserQueueName)
                        : false;
                say(sent ? "sent" : "not-sent");
            } else if (line == "release") {
                if (fd >= 0) ::close(fd);
                fd = -1;
                say("released");
            } else if (line == "quit") {
                running = false;
            }
        }
    }
    QueueManager::Instance().StopAll();
    if (fd >= 0) ::close(fd);
    std::fclose(logFile);
    return 0;
}
