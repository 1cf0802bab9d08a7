// Sending command frames to a program's queue by name, and the reader thread
// of each queue a program creates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/command_frame.h"
#include "core/xqueue.h"

// "service_queue": created and read by the service (client to service).
inline constexpr char kServiceQueueName[] = "service_queue";
// "browser_queue": created and read by the client (service to client).
inline constexpr char kBrowserQueueName[] = "browser_queue";

constexpr uint32_t kQueueBlockCount = 1024;
constexpr uint32_t kQueueBlockSize = 102400;
// The most a sender hands to a queue in one message, and a reader takes.
constexpr uint32_t kMaxQueueMessage = kXQueueMaxMessage;
// Every frame this system sends fits the reader's first buffer.
constexpr uint32_t kQueueReceiveBuffer = 51200;
constexpr uint32_t kQueueWriteTimeoutMs = 100;
// The reader's longest wait for a message. A message or a stop wakes it at once, so this
// only bounds a missed wake-up; a short one would cost an idle program its wake-ups.
constexpr uint32_t kQueueReadWaitMs = 30000;
constexpr uint32_t kQueueReadLockMs = 10;
constexpr int kQueueOpenAttempts = 3;

// Called on the queue's reader thread with one whole message (a frame).
typedef std::function<void(const char* frame, uint32_t size)> QueueCallback;

class CXQueue;

class QueueManager {
public:
    static QueueManager& Instance();

    // Creates the queue (1024 blocks of 102,400 bytes unless told otherwise)
    // and starts its reader thread. False when the queue cannot be created.
    bool StartQueueListener(const char* name, QueueCallback callback,
                            uint32_t blockCount = kQueueBlockCount,
                            uint32_t blockSize = kQueueBlockSize);
    // Ends a queue's reader thread (after the message in hand), waits for it
    // and then removes the queue.
    bool StopQueueListener(const char* name);
    bool IsListening(const char* name);

    // Messages handed to callbacks, and messages the readers had to drop
    // (too large for a reader, or damaged in the queue).
    uint32_t ReceivedCount() const { return received_; }
    uint32_t DroppedCount() const { return dropped_; }

    // Ends every reader (waiting a little for one busy in a handler) and
    // removes their queues. Programs call it before main returns; nothing
    // calls it at exit by itself. A reader still in its handler after the
    // wait keeps its queue and runs on until the process ends.
    void StopAll();

private:
    struct QueueListenerContext;
    QueueManager() = default;
    void QueueListenerThread(QueueListenerContext* context);

    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> received_{0};
    std::atomic<uint32_t> dropped_{0};
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<QueueListenerContext>> listeners_;
};

bool StartQueueListener(const char* name, QueueCallback callback);

// Writes one message to the named queue with a 100 ms time-out. The queue is
// opened (up to three attempts) on the first message and stays mapped for
// the next ones; before each message its reader's liveness is looked at, and
// when the reader ended or was restarted the old section is unmapped and the
// name opened again. True only when the queue took the message.
bool SendToQueue(const char* name, const void* data, uint32_t size);

// Frames the payload under the id of `code` and hands it to the named queue.
// False for a code outside 1..54 or when the frame cannot be made; otherwise
// true, whether or not the queue took it (delivery is best effort).
bool SendCommand(CommandCode code, const void* data, uint32_t length, const char* queueName);
