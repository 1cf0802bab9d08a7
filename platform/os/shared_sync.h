// Process-shared synchronisation objects that live inside shared memory: a
// robust mutex (the stand-in for a named mutex) and an auto-reset event. Both
// are placed in a mapped section and initialised once by its creator; every
// process that maps the section uses them in place. Time-outs run on
// CLOCK_MONOTONIC.
#pragma once

#include <pthread.h>

#include <cstdint>

enum class SharedLockResult {
    kLocked,     // the caller owns the mutex
    kOwnerDied,  // the caller owns it, but the previous owner died holding it:
                 // repair what it guards, then call MarkConsistent before Unlock
    kTimeout,
    kError,
};

class SharedMutex {
public:
    bool Init();
    // timeout_ms < 0 waits without limit. Spins briefly before sleeping, as
    // holders keep it only for a few list operations.
    SharedLockResult Lock(int timeout_ms);
    // kTimeout when someone else holds it.
    SharedLockResult TryLock();
    void MarkConsistent();
    void Unlock();

private:
    pthread_mutex_t mutex_;
};

// Auto-reset event: Set wakes one waiter (or the next one to wait); a
// successful Wait resets it.
class SharedEvent {
public:
    bool Init(bool signalled);
    // true when the event was signalled within timeout_ms (< 0: no limit).
    bool Wait(int timeout_ms);
    // Cheap when already signalled: no lock, no wake-up.
    void Set();
    // Whether a Wait would return at once (without resetting it).
    bool IsSet() const;

private:
    bool LockInner();

    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    uint32_t signalled_;
};
