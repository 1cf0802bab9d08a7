/*
 * Runs posted closures off the caller's thread in two ways. A TaskThread works through its queue
 * on a single thread, so a task that blocks delays those behind it; a CommandPool gives a queued
 * task a waiting worker or a new detached one. Both take tasks only after Start, refuse them once
 * stopping begins, and still run what was queued by then. Queues and flags change under a mutex
 * that is released while a task runs, so a task may post more.
 */
#include "platform/cef/engine_threads.h"

#include <algorithm>
#include <memory>

namespace cef_engine {

namespace {
// Each worker sets its own copy. It is not tied to one pool, so a worker of any CommandPool counts
// as a command thread for the others too.
thread_local bool on_command_thread = false;
}  // namespace

void TaskThread::Start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

bool TaskThread::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskThread::Run() {
    id_ = std::this_thread::get_id();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The predicate also catches a task or a stop that came before this wait began, when
            // the notification found nobody waiting.
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Reached with an empty queue only on a stop; tasks left at that moment are run first.
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        // The task's references go here, on this thread, not on the poster's.
        task = nullptr;
    }
    id_ = std::thread::id();
}

void TaskThread::StopAndJoin() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        // A thread cannot join itself, so a stop called from one of its own tasks detaches it
        // instead.
        if (IsCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool TaskThread::IsCurrent() const { return id_.load() == std::this_thread::get_id(); }

// The pool's state outlives the pool object for workers still in a task at stop.
struct CommandPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    std::size_t waiting = 0;  // workers waiting for a task
    std::size_t busy = 0;     // workers in a task
    bool stopping = false;
};

void CommandPool::Start() {
    std::lock_guard lock(mutex_);
    if (!shared_) shared_ = std::make_shared<Shared>();
}

bool CommandPool::Post(std::function<void()> task) {
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard lock(mutex_);
        shared = shared_;
    }
    if (!shared) return false;
    bool spawn = false;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->stopping) return false;
        shared->tasks.push_back(std::move(task));
        // Every queued task has a worker of its own waiting, or gets a new one.
        spawn = shared->tasks.size() > shared->waiting;
    }
    // A woken worker counts as waiting until it holds the lock, and its task stays queued until
    // then, so the comparison holds. With 2 workers waiting, the first two tasks wake them (1 > 2
    // and 2 > 2 are false); a third, 3 > 2, gets a new thread.
    if (spawn) {
        std::thread(&CommandPool::Work, shared).detach();
    } else {
        shared->wake.notify_one();
    }
    return true;
}

void CommandPool::Work(std::shared_ptr<Shared> shared) {
    on_command_thread = true;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (shared->tasks.empty()) {
            if (shared->stopping) break;
            // A burst of commands leaves no threads behind once it is over.
            constexpr auto kIdleBound = std::chrono::seconds(5);
            ++shared->waiting;
            const bool woken = shared->wake.wait_for(
                lock, kIdleBound, [&] { return shared->stopping || !shared->tasks.empty(); });
            --shared->waiting;
            // The predicate is tested under the lock once more at the timeout, so a task queued at
            // the last moment is taken and not left without a worker.
            if (!woken) break;
            continue;
        }
        std::function<void()> task = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        ++shared->busy;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        --shared->busy;
        shared->idle.notify_all();
    }
}

void CommandPool::Stop(std::chrono::milliseconds bound) {
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard lock(mutex_);
        // Later posts find no state and return false, and a new Start builds a fresh one, while
        // the old workers keep theirs through their own reference.
        shared.swap(shared_);
    }
    if (!shared) return;
    std::unique_lock lock(shared->mutex);
    shared->stopping = true;
    shared->wake.notify_all();
    // A command on this very thread cannot end while we wait for it.
    const std::size_t own = on_command_thread ? 1 : 0;
    shared->idle.wait_for(lock, bound, [&] { return shared->busy + shared->tasks.size() <= own; });
}

bool CommandPool::IsCurrent() const { return on_command_thread; }

std::size_t CommandPool::Running() const {
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard lock(mutex_);
        shared = shared_;
    }
    if (!shared) return 0;
    std::lock_guard lock(shared->mutex);
    return shared->busy + shared->tasks.size();
}

}  // namespace cef_engine
