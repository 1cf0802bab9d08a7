/*
 * Keeps a program to one instance through a named lock, and writes debug lines on request.
 * CreateSingleInstanceMutex and IsMutexPresent both build the name with MakeUniqueObjectName, so
 * they must be given the same base to meet on the same lock. The acquired descriptor and the note
 * that an answer was given are shared by the whole process, under instance_mutex.
 */
#include "core/single_instance.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os/named_lock.h"

namespace {

std::mutex instance_mutex;
// Set once the lock was either acquired or found held by another; later calls then return false
// without trying again.
bool instance_answered = false;
// Kept open for the life of the process: closing it would free the name.
int instance_fd = -1;

bool DebugTraceEnabled() {
    const char* value = std::getenv("QOR_DEBUG_TRACE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

std::string MakeUniqueObjectName(const char* base, unsigned /*flags*/) {
    if (base == nullptr) return {};
    return std::string("Global\\") + base;
}

char* MakeUniqueObjectName(const char* base, char* buffer, std::size_t size, unsigned flags) {
    // With no room for even the NUL, nothing is written.
    if (buffer == nullptr || size == 0) return buffer;
    std::snprintf(buffer, size, "%s", MakeUniqueObjectName(base, flags).c_str());
    return buffer;
}

bool CreateSingleInstanceMutex(const char* base, unsigned flags) {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (instance_answered) return false;
    std::string name = MakeUniqueObjectName(base, flags);
    DebugTrace("szName=<%s>\n", name.c_str());
    const std::string squatted = os::SquattedNamedLockDir();
    if (!squatted.empty()) {
        DebugTrace("%s is not ours alone; named objects in <%s>\n", squatted.c_str(),
                   os::NamedLockDir().c_str());
    }
    int fd = -1;
    switch (os::AcquireNamedLock(name, &fd)) {
        case os::NamedLockResult::kAcquired:
            instance_fd = fd;
            instance_answered = true;
            return false;
        case os::NamedLockResult::kHeldByOther:
            instance_answered = true;
            return true;
        case os::NamedLockResult::kFailed:
            // instance_answered stays false here, so a later call tries the lock again.
            break;
    }
    return false;
}

bool IsMutexPresent(const char* base, unsigned flags) {
    std::string name = MakeUniqueObjectName(base, flags);
    DebugTrace("szName=<%s>\n", name.c_str());
    return os::IsNamedLockHeld(name);
}

bool DebugTrace(const char* format, ...) {
    if (!DebugTraceEnabled()) return true;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(line, stderr);
    return true;
}
