// The command processor: one worker thread that runs posted command objects
// one at a time, in posting order, and runs a command again later when it
// asks for it. Also the two small locking classes the programs share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace Dispatcher {

// A unit of work. Execute returns true when done (the processor deletes the
// command) or false to be run again later.
class Command {
public:
    virtual ~Command() = default;
    virtual bool Execute() = 0;
};

// A mutex with a timed wait for a notification.
class Synchronized {
public:
    Synchronized() = default;
    virtual ~Synchronized();
    Synchronized(const Synchronized&) = delete;
    Synchronized& operator=(const Synchronized&) = delete;

    // Waits without limit for the mutex; returns IsLocked().
    virtual bool Lock();
    virtual void Unlock();
    // Called with the mutex held: releases it until Notify or ms elapse, then
    // takes it again. True when woken before the time ran out.
    virtual bool Wait(unsigned ms);
    // Wakes the threads in Wait.
    virtual void Notify();
    // Set by the first successful Lock and never cleared.
    virtual bool IsLocked();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> locked_{false};
};

class Thread {
public:
    Thread() = default;
    // Joins a thread still running; a derived class whose Run uses its own
    // members must stop and join in its own destructor.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start();
    // Waits for the thread without limit and forgets it.
    void Join();
    // Waits at most timeoutMs for the thread to end; true (and forgotten)
    // when it did or none ran.
    bool JoinFor(unsigned timeoutMs);
    bool IsRunning() const { return running_; }

protected:
    virtual void Run() = 0;

private:
    static void ThreadProc(Thread* self);

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex endMutex_;
    std::condition_variable endCond_;
    bool ended_ = true;
};

class Processor : public Thread {
public:
    Processor() = default;
    // Stops and waits for the thread, so it never runs on a destroyed
    // processor; then deletes the queued commands.
    ~Processor() override;

    // Starts the worker thread; a processor that runs already goes on as it
    // is, with its queued commands (true).
    bool Start();
    // The processor now owns the command. Callable from any thread.
    void Post(Command* command);
    // Takes the front command, waiting a little while the queue is empty and
    // the processor runs; none when stopped or still empty.
    Command* Pop();
    // Deletes every queued command without running it.
    void Clear();
    // Ends the loop once the command in hand has finished; does not wait.
    void Stop();
    // Shut-down's stop: Stop, then waits at most timeoutMs for the command in
    // hand. True when the thread ended (the queue is then empty). False when
    // the command still runs: the processor must then be left alive, as its
    // thread still uses it (the destructor would wait for it without limit).
    bool StopWithin(unsigned timeoutMs);
    bool IsStopped();

protected:
    void Run() override;

private:
    bool run_ = false;
    bool stopRequested_ = false;
    std::deque<Command*> queue_;
    Synchronized lock_;
};

}  // namespace Dispatcher

// A critical section kept as a member of stateful classes; its owners enter
// and leave it directly. Re-entrant, like the critical sections it replaces.
class UICriticalSection {
public:
    UICriticalSection() = default;
    virtual ~UICriticalSection() = default;
    UICriticalSection(const UICriticalSection&) = delete;
    UICriticalSection& operator=(const UICriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    // For std::lock_guard and friends.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex mutex_;
};
