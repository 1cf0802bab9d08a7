#include "platform/os/shared_sync.h"

#include <errno.h>
#include <time.h>

namespace {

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

SharedLockResult LockRobust(pthread_mutex_t* m, int timeout_ms) {
    int rc;
    if (timeout_ms < 0) {
        rc = pthread_mutex_lock(m);
    } else {
        timespec deadline = DeadlineAfter(timeout_ms);
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
        case 0:
            return SharedLockResult::kLocked;
        case EOWNERDEAD:
            return SharedLockResult::kOwnerDied;
        case ETIMEDOUT:
            return SharedLockResult::kTimeout;
        default:
            return SharedLockResult::kError;
    }
}

}  // namespace

bool SharedMutex::Init() { return InitRobust(&mutex_); }

SharedLockResult SharedMutex::Lock(int timeout_ms) { return LockRobust(&mutex_, timeout_ms); }

void SharedMutex::MarkConsistent() { pthread_mutex_consistent(&mutex_); }

void SharedMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

bool SharedEvent::Init(bool signalled) {
    if (!InitRobust(&mutex_)) return false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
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
    while (signalled_ == 0) {
        int rc = timeout_ms < 0 ? pthread_cond_wait(&cond_, &mutex_)
                                : pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&mutex_);
        } else if (rc == ETIMEDOUT) {
            break;
        } else if (rc != 0) {
            pthread_mutex_unlock(&mutex_);
            return false;
        }
    }
    bool got = signalled_ != 0;
    signalled_ = 0;
    pthread_mutex_unlock(&mutex_);
    return got;
}

void SharedEvent::Set() {
    if (!LockInner()) return;
    signalled_ = 1;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}
