/*
 * Builds a mutex and an auto-reset event from robust, process-shared pthread objects. Each lock
 * attempt goes through one pthread call whose return code is translated into a SharedLockResult,
 * so the death of an owner reaches the caller as a result of its own. The event is a flag with a
 * condition variable, and its inner mutex orders the test of the flag against the wake-up. Init
 * must succeed before anything else is called on an object.
 */
#include "platform/os/shared_sync.h"

#include <errno.h>
#include <time.h>

#include <atomic>

namespace {

// Carries at most one second, as both nanosecond parts are below one second: 2500 ms after 10.7 s
// gives 12 s and 1200000000 ns, which becomes 13.2 s. Callers pass no negative timeout.
timespec DeadlineAfter(int timeout_ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool InitRobust(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

SharedLockResult FromCode(int rc) {
    switch (rc) {
        case 0:
            return SharedLockResult::kLocked;
        case EOWNERDEAD:
            return SharedLockResult::kOwnerDied;
        case ETIMEDOUT:
        case EBUSY:
            return SharedLockResult::kTimeout;
        default:
            return SharedLockResult::kError;
    }
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

SharedLockResult LockRobust(pthread_mutex_t* m, int timeout_ms) {
    // A short spin saves two system calls when the holder is about to let go.
    for (int spin = 0; spin < 100; ++spin) {
        int rc = pthread_mutex_trylock(m);
        // EOWNERDEAD ends the spin too: the mutex is then already ours, and locking it again would
        // be wrong.
        if (rc != EBUSY) return FromCode(rc);
        CpuRelax();
    }
    int rc;
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(m);
    } else {
        timespec deadline = DeadlineAfter(timeout_ms);
        // The plain timed lock counts on the realtime clock, where setting the system time would
        // shift the deadline.
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    }
    return FromCode(rc);
}

}  // namespace

bool SharedMutex::Init() { return InitRobust(&mutex_); }

SharedLockResult SharedMutex::Lock(int timeout_ms) { return LockRobust(&mutex_, timeout_ms); }

SharedLockResult SharedMutex::TryLock() { return FromCode(pthread_mutex_trylock(&mutex_)); }

// Unlocking after kOwnerDied without this makes the mutex unrecoverable, and each later Lock
// returns kError.
void SharedMutex::MarkConsistent() { pthread_mutex_consistent(&mutex_); }

void SharedMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

bool SharedEvent::Init(bool signalled) {
    if (!InitRobust(&mutex_)) return false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    // The condition variable must use the clock of DeadlineAfter; its default is the realtime
    // clock.
    bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&cond_, &attr) == 0;
    pthread_condattr_destroy(&attr);
    signalled_ = signalled ? 1 : 0;
    return ok;
}

bool SharedEvent::LockInner() {
    // The inner mutex only guards the flag, which is valid in any state, so a
    // holder that died leaves nothing to repair.
    switch (LockRobust(&mutex_, -1)) {
        case SharedLockResult::kLocked:
            return true;
        case SharedLockResult::kOwnerDied:
            pthread_mutex_consistent(&mutex_);
            return true;
        default:
            return false;
    }
}

bool SharedEvent::Wait(int timeout_ms) {
    if (!LockInner()) return false;
    timespec deadline = DeadlineAfter(timeout_ms < 0 ? 0 : timeout_ms);
    // A loop, since a wake-up may be spurious or another waiter may have taken the flag first.
    while (std::atomic_ref<uint32_t>(signalled_).load() == 0) {
        int rc = timeout_ms < 0 ? pthread_cond_wait(&cond_, &mutex_)
                                : pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        // The mutex was taken back from an owner that died; it is ours, so it is repaired and the
        // flag tested again.
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&mutex_);
        } else if (rc == ETIMEDOUT) {
            break;
        } else if (rc != 0) {
            pthread_mutex_unlock(&mutex_);
            return false;
        }
    }
    // Also reached after a time-out, so a Set that came just at the deadline still counts. The
    // exchange resets the flag, leaving it to one waiter.
    bool got = std::atomic_ref<uint32_t>(signalled_).exchange(0) != 0;
    pthread_mutex_unlock(&mutex_);
    return got;
}

bool SharedEvent::IsSet() const {
    return std::atomic_ref<const uint32_t>(signalled_).load(std::memory_order_acquire) != 0;
}

void SharedEvent::Set() {
    // Already set: whoever waits next returns at once, nothing to wake.
    if (std::atomic_ref<uint32_t>(signalled_).exchange(1) != 0) return;
    // A waiter tests the flag under the mutex and sleeps by releasing it, so
    // taking the mutex here orders this wake-up after its test.
    if (!LockInner()) return;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}
