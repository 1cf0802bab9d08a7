// A reader of one of the queues in the test's own process (the client's "browser_queue",
// or a game's queue) that keeps every command that arrives, with bounded waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "tests/common/wait.h"

namespace service_test {

class FrameLog {
public:
    explicit FrameLog(const char* queue) : queue_(queue) {
        started_ = QueueManager::Instance().StartQueueListener(
            queue, [this](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex_);
                frames_.emplace_back(id, std::string(payload.get(), length));
            });
    }
    ~FrameLog() { QueueManager::Instance().StopQueueListener(queue_.c_str()); }
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    bool started() const { return started_; }

    // The payloads of one command so far.
    std::vector<std::string> Payloads(CommandCode code) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [id, payload] : frames_) {
            if (id == CommandIdForCode(code)) out.push_back(payload);
        }
        return out;
    }

    // Waits (bounded) until `count` of them arrived, then a little longer for any extra.
    std::vector<std::string> Wait(CommandCode code, std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Payloads(code).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Payloads(code);
    }

private:
    std::string queue_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

// Waits until `done` holds, polling; false when the limit passed first.
using test_wait::WaitUntil;

}  // namespace service_test
