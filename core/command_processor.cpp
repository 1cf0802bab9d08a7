#include "core/command_processor.h"

#include <chrono>
#include <system_error>

namespace Dispatcher {

namespace {

// Pause of the whole processor before a command that asked to run again.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
// Longest idle wait between looks at the queue. Post, Stop and a retry wake it at once, so
// this only bounds a missed wake-up; a short one costs an idle program its CPU.
constexpr unsigned kIdleWaitMs = 30000;

}  // namespace

Synchronized::~Synchronized() = default;

bool Synchronized::Lock() {
    mutex_.lock();
    locked_ = true;
    return locked_;
}

void Synchronized::Unlock() { mutex_.unlock(); }

bool Synchronized::Wait(unsigned ms) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    bool woken = cond_.wait_for(held, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
    held.release();  // the caller still holds the mutex
    return woken;
}

void Synchronized::Notify() { cond_.notify_all(); }

bool Synchronized::IsLocked() { return locked_; }

Thread::~Thread() { Join(); }

bool Thread::Start() {
    if (thread_.joinable()) {
        if (running_) return false;
        Join();
    }
    running_ = true;
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        ended_ = false;
    }
    try {
        thread_ = std::thread(&Thread::ThreadProc, this);
    } catch (const std::system_error&) {
        running_ = false;
        std::lock_guard<std::mutex> lock(endMutex_);
        ended_ = true;
        return false;
    }
    return true;
}

bool Thread::JoinFor(unsigned timeoutMs) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() != std::this_thread::get_id()) {
        std::unique_lock<std::mutex> lock(endMutex_);
        if (!endCond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return ended_; })) {
            return false;
        }
    }
    Join();
    return true;
}

void Thread::Join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a thread cannot wait for itself
    } else {
        thread_.join();
    }
}

void Thread::ThreadProc(Thread* self) {
    self->running_ = true;
    self->Run();
    self->running_ = false;
    std::lock_guard<std::mutex> lock(self->endMutex_);
    self->ended_ = true;
    self->endCond_.notify_all();
}

Processor::~Processor() {
    Stop();
    Join();
    Clear();
}

bool Processor::Start() {
    lock_.Lock();
    if (IsRunning()) {
        // Running: nothing to do. Stopped but still finishing its command:
        // it cannot start again until that ends, and must not be disturbed.
        bool running = run_;
        lock_.Unlock();
        return running;
    }
    stopRequested_ = false;
    run_ = true;
    lock_.Unlock();
    if (Thread::Start()) return true;
    lock_.Lock();
    run_ = false;
    lock_.Unlock();
    return false;
}

bool Processor::StopWithin(unsigned timeoutMs) {
    Stop();
    if (!JoinFor(timeoutMs)) return false;
    Clear();
    return true;
}

void Processor::Post(Command* command) {
    if (!command) return;
    lock_.Lock();
    queue_.push_back(command);
    lock_.Notify();
    lock_.Unlock();
}

Command* Processor::Pop() {
    lock_.Lock();
    while (queue_.empty() && run_) lock_.Wait(kIdleWaitMs);
    Command* command = nullptr;
    if (run_ && !queue_.empty()) {
        command = queue_.front();
        queue_.pop_front();
    }
    lock_.Unlock();
    return command;
}

void Processor::Clear() {
    lock_.Lock();
    std::deque<Command*> doomed;
    doomed.swap(queue_);
    lock_.Unlock();
    // Deleted outside the lock, so a destructor may post.
    for (Command* command : doomed) delete command;
}

void Processor::Stop() {
    lock_.Lock();
    run_ = false;
    stopRequested_ = true;
    lock_.Notify();
    lock_.Unlock();
}

bool Processor::IsStopped() {
    lock_.Lock();
    bool stopped = !run_;
    lock_.Unlock();
    return stopped;
}

void Processor::Run() {
    // Also when started through the Thread base; a Stop that came first wins.
    lock_.Lock();
    if (!stopRequested_) run_ = true;
    lock_.Unlock();
    while (!IsStopped()) {
        Command* command = Pop();
        if (!command) continue;
        bool done = true;
        try {
            done = command->Execute();
        } catch (...) {
            // A command that throws is treated as finished.
        }
        if (done) {
            delete command;
            continue;
        }
        // Run it again later: the whole processor pauses (a Stop cuts the
        // pause short), then the command goes behind everything posted.
        lock_.Lock();
        auto until = std::chrono::steady_clock::now() + kRetryPause;
        while (run_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            lock_.Wait(static_cast<unsigned>(left.count()));
        }
        queue_.push_back(command);
        lock_.Notify();
        lock_.Unlock();
    }
    Clear();
}

}  // namespace Dispatcher
