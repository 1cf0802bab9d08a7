// Inside of the engine layer: the threads on which the program's code runs.
//
// Events of a browser (loads, address, focus, life span, cookie visits) come
// in order on one event thread. Page commands may block (a command may open a
// modal window and wait for it), so each runs on a command thread of its own,
// taken from a pool in the order the commands came; none waits for another,
// nor for an event. The engine's synchronous questions (menu, drag, popup) go
// to a question thread that runs nothing else, so no command or event can
// hold up their answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cef_engine {

// One thread running its tasks in the order they were posted.
class TaskThread {
public:
    void Start();
    // False when the thread is not running; the task is then dropped.
    bool Post(std::function<void()> task);
    // Runs the tasks already queued, then ends the thread.
    void StopAndJoin();
    bool IsCurrent() const;

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> id_{};
};

// Threads for tasks that may block: a task starts at once on an idle worker
// or on a new one; tasks are taken up in the order they were posted. A worker
// idle for a few seconds ends.
class CommandPool {
public:
    void Start();
    bool Post(std::function<void()> task);
    // Waits, bounded, for the running tasks; a task still blocked then keeps
    // its thread, which ends by itself when the task returns.
    void Stop(std::chrono::milliseconds bound);
    bool IsCurrent() const;
    std::size_t Running() const;

private:
    struct Shared;
    static void Work(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;
};

}  // namespace cef_engine
