#include "core/queue_manager.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/xqueue.h"

namespace {

void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// How long shut-down waits for a reader busy in a handler before leaving it.
constexpr auto kShutdownWait = std::chrono::seconds(2);

}  // namespace

struct QueueManager::QueueListenerContext {
    std::string name;
    QueueCallback callback;
    CXQueue queue;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Stopped from its own handler: nobody else will join it, so the thread
    // closes the queue and frees the listener itself.
    bool ownsItself = false;
    std::mutex doneMutex;
    std::condition_variable doneCond;
    bool done = false;
};

QueueManager& QueueManager::Instance() {
    // Never destroyed: a reader still running at exit may go on using it.
    // Programs stop their readers before main returns; a static destructor
    // would run while other threads may still be sending.
    static QueueManager* manager = new QueueManager;
    return *manager;
}

void QueueManager::StopAll() {
    stop_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : listeners_) {
        entry.second->stop = true;
        entry.second->queue.Sync()->messageAvailable.Set();
    }
    for (auto& entry : listeners_) {
        QueueListenerContext* l = entry.second.get();
        std::unique_lock<std::mutex> wait(l->doneMutex);
        if (l->doneCond.wait_for(wait, kShutdownWait, [l] { return l->done; })) {
            wait.unlock();
            l->thread.join();
            l->queue.Close();
        } else {
            // Still inside a handler: leave it the listener rather than pull
            // its queue away from under it.
            wait.unlock();
            l->thread.detach();
            entry.second.release();
        }
    }
    listeners_.clear();
}

bool QueueManager::StartQueueListener(const char* name, QueueCallback callback, uint32_t blockCount,
                                      uint32_t blockSize) {
    if (!name || !*name) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (listeners_.count(name)) return false;
    auto listener = std::make_unique<QueueListenerContext>();
    listener->name = name;
    listener->callback = std::move(callback);
    if (listener->queue.Create(name, blockCount, blockSize) != XQUEUE_SUCCESS) return false;
    QueueListenerContext* raw = listener.get();
    try {
        raw->thread = std::thread(&QueueManager::QueueListenerThread, this, raw);
    } catch (const std::system_error&) {
        return false;
    }
    listeners_[name] = std::move(listener);
    return true;
}

bool QueueManager::StopQueueListener(const char* name) {
    std::unique_ptr<QueueListenerContext> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = name ? listeners_.find(name) : listeners_.end();
        if (it == listeners_.end()) return false;
        listener = std::move(it->second);
        listeners_.erase(it);
    }
    // Flag, wake, join, and only then close: the reader never closes its own
    // queue, so the wake-up never touches a section already unmapped.
    listener->stop = true;
    if (listener->thread.get_id() == std::this_thread::get_id()) {
        // Asked from its own handler: the thread ends after it and owns itself.
        listener->ownsItself = true;
        listener->thread.detach();
        listener.release();
        return true;
    }
    listener->queue.Sync()->messageAvailable.Set();
    listener->thread.join();
    listener->queue.Close();
    return true;
}

bool QueueManager::IsListening(const char* name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return name && listeners_.count(name) != 0;
}

void QueueManager::QueueListenerThread(QueueListenerContext* l) {
    std::vector<char> buffer(kMaxQueueMessage, 0);
    while (!stop_ && !l->stop) {
        uint32_t size = static_cast<uint32_t>(buffer.size());
        uint32_t rc = l->queue.Read(buffer.data(), &size, kQueueReadLockMs);
        switch (rc) {
            case XQUEUE_SUCCESS:
                ++received_;
                try {
                    if (l->callback) l->callback(buffer.data(), size);
                } catch (...) {
                    // A handler's failure must not end the reader.
                }
                break;
            case XQUEUE_EMPTY:
                l->queue.WaitForMessage(kQueueReadWaitMs);
                break;
            case XQUEUE_BUFFER_TOO_SMALL:  // larger than any sender of ours makes
            case XQUEUE_ERROR:             // a damaged chain
                ++dropped_;
                if (l->queue.Discard(kQueueReadLockMs) != XQUEUE_SUCCESS) SleepMs(10);
                break;
            case XQUEUE_TIMEOUT:  // a writer held the lock for the whole wait
                SleepMs(1);
                break;
            default:
                SleepMs(10);
                break;
        }
    }
    // Whoever stopped it closes the queue after joining.
    if (l->ownsItself) {
        l->queue.Close();
        delete l;
        return;
    }
    std::lock_guard<std::mutex> lock(l->doneMutex);
    l->done = true;
    l->doneCond.notify_all();
}

bool StartQueueListener(const char* name, QueueCallback callback) {
    return QueueManager::Instance().StartQueueListener(name, std::move(callback));
}

namespace {

// A queue this process sends to stays mapped between messages; mapping it anew for each one
// cost more than the message. Each name has its own lock, so a sender waiting for room in
// one queue holds up no other; the lock is waited for within the send's time-out, so threads
// of this process queued behind a sender that cannot get on give up in time too.
struct SendingQueue {
    std::timed_mutex mutex;
    CXQueue queue;
    // Said once while the queue's storage stays short, not for every message refused.
    bool toldNoStorage = false;
    // Said once while messages time out, until one goes through again.
    bool toldTimeout = false;
};

std::shared_ptr<SendingQueue> SendingQueueFor(const char* name) {
    // Never destroyed: senders may run while the process exits.
    static std::mutex* mutex = new std::mutex;
    static auto* queues = new std::map<std::string, std::shared_ptr<SendingQueue>>;
    std::lock_guard<std::mutex> lock(*mutex);
    std::shared_ptr<SendingQueue>& entry = (*queues)[name];
    if (!entry) entry = std::make_shared<SendingQueue>();
    return entry;
}

}  // namespace

bool SendToQueue(const char* name, const void* data, uint32_t size) {
    if (!name || !*name || !data || size == 0 || size > kMaxQueueMessage) return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueueWriteTimeoutMs);
    std::shared_ptr<SendingQueue> sending = SendingQueueFor(name);
    std::unique_lock<std::timed_mutex> lock(sending->mutex, deadline);
    if (!lock.owns_lock()) return false;
    CXQueue& queue = sending->queue;
    // The reader is looked at before every message: one that ended or was restarted leaves
    // its old section, which goes now; a restarted one is found under the name again.
    if (queue.IsAttached() && !queue.HasServer()) queue.Close();
    for (int attempt = 0; attempt < kQueueOpenAttempts && !queue.IsAttached(); ++attempt) {
        queue.Open(name);
    }
    if (!queue.IsAttached()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const uint32_t result =
        queue.Write(data, size, left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
    if (result == XQUEUE_NO_SERVER) queue.Close();
    if (result == XQUEUE_TIMEOUT && !sending->toldTimeout) {
        std::fprintf(stderr,
                     "queue %s: a message of %u bytes found no room or no turn within %u ms; "
                     "it was not sent\n",
                     name, size, kQueueWriteTimeoutMs);
    }
    if (result == XQUEUE_SUCCESS) sending->toldTimeout = false;
    if (result == XQUEUE_TIMEOUT) sending->toldTimeout = true;
    if (result == XQUEUE_NO_STORAGE && !sending->toldNoStorage) {
        std::fprintf(stderr,
                     "queue %s: the runtime folder has no room for a message of %u bytes; "
                     "it was not sent\n",
                     name, size);
    }
    sending->toldNoStorage = result == XQUEUE_NO_STORAGE;
    return result == XQUEUE_SUCCESS;
}

bool SendCommand(CommandCode code, const void* data, uint32_t length, const char* queueName) {
    CommandId id = CommandIdForCode(code);
    if (id == 0) return false;
    FrameBuffer frame;
    uint32_t frameSize = 0;
    if (!PackCommandFrame(data, length, id, &frame, &frameSize)) return false;
    SendToQueue(queueName, frame.get(), frameSize);
    return true;
}
