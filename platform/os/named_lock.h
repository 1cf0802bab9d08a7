// Named single-instance objects ("Global\<id>") as lock files: <dir>/<id>.lock with an
// open-file-description lock on it. The kernel drops the lock when the holder's last
// descriptor closes, so a crashed holder frees the name. dir is
// $XDG_RUNTIME_DIR/brightvale, else /tmp/brightvale-<uid>, else (when that one exists
// and is not ours alone) <cache home>/brightvale/run; it must be our own folder with no
// access for others.
#pragma once

#include <string>
#include <string_view>

namespace os {

enum class NamedLockResult {
    kAcquired,     // this process now holds the name; the descriptor is handed out
    kHeldByOther,  // another open of the name holds it
    kFailed,       // bad name, or the lock folder or file could not be used
};

// The lock folder, without creating it.
std::string NamedLockDir();
// The folder in /tmp that someone else made (or left open to others), when it made the
// lock folder move; empty otherwise.
std::string SquattedNamedLockDir();

// The lock folder when it is ours alone (made 0700 first when create is set); empty
// when it cannot be used. Other named objects of the user (shared-memory sections)
// live here too, so that no other user can take their names.
std::string PrivateNamedObjectDir(bool create);

// The id behind an object name: "Global\\" or "Local\\" is dropped; the rest must be
// one plain path component. Empty when the name is not usable.
std::string NamedLockId(std::string_view object_name);

// Tries to take the lock of object_name without waiting. On kAcquired *fd holds the
// lock (close-on-exec) for as long as it stays open.
NamedLockResult AcquireNamedLock(std::string_view object_name, int* fd);

// True when some open of the name other than a descriptor this call opens holds the lock,
// including one held elsewhere in this process. Never creates anything.
bool IsNamedLockHeld(std::string_view object_name);

}  // namespace os
