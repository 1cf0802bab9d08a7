// Small-file primitives: folder chains, whole-file reads with a bound, and writes that
// replace a file in one step so a reader never sees half of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

// Creates every missing folder of path with mode (existing folders keep theirs).
// True when path is a folder afterwards.
bool MakeDirectories(const std::string& path, mode_t mode);

// The first folder, from path itself up to the root, through which someone other than this
// user (or the administrator) could change what path holds: one owned by another user, or
// one that its group or others may write to. A folder above path may be shared when its
// sticky bit keeps others from renaming or removing what they do not own; path itself may
// not. Empty when there is none; path itself when it cannot be looked at.
std::string FolderOthersCanWrite(const std::string& path);

// Writes data to a temp file next to path, flushes it and renames it over path.
// The file gets mode; on failure path is left as it was.
bool WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);

enum class ReadFileResult { kOk, kMissing, kTooLarge, kError };

// Reads the regular file at path when it holds at most max_size bytes. A missing
// file or folder on the way is kMissing; anything that is not a readable regular
// file is kError. `status`, when given, receives what the open file looked like before
// it was read (its identity, size and times).
ReadFileResult ReadWholeFile(const std::string& path, std::size_t max_size, std::string* out,
                             struct stat* status = nullptr);

}  // namespace os
