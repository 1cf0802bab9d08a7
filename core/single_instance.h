// Named objects that keep each program to one instance. An object name is "Global\"
// followed by a fixed id; the name exists exactly as long as a process holds it, and a
// process that dies (even by SIGKILL) lets go of it.
#pragma once

#include <cstddef>
#include <string>

// The buffer size the callers give MakeUniqueObjectName.
inline constexpr std::size_t kObjectNameBufferSize = 260;

// "Global\" followed by base; empty when base is nullptr. flags 0 is the only kind used.
std::string MakeUniqueObjectName(const char* base, unsigned flags = 0);
// The same written into buffer (at most size bytes with the NUL, cut when longer).
char* MakeUniqueObjectName(const char* base, char* buffer, std::size_t size = kObjectNameBufferSize,
                           unsigned flags = 0);

// Takes the process's single-instance object `base`, once per process, and keeps it
// until the process ends. True when another process holds it already; false when this
// process now holds it, when it could not be made at all (the caller then goes on as
// the first instance), and on every call after the first one that got an answer.
bool CreateSingleInstanceMutex(const char* base, unsigned flags = 0);

// True when some process (this one included) holds object `base`. Creates nothing.
bool IsMutexPresent(const char* base, unsigned flags = 0);

// Formats a debug line (printf rules, at most 1023 bytes) and writes it to stderr when
// the environment variable QOR_DEBUG_TRACE is set to anything but "" or "0". Always true.
bool DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
