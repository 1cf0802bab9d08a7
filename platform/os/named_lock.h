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

// Tells when the holder of a name may have let go of it, so that a program waiting for that
// needs no timer: it is told when a descriptor of the lock file that was opened for writing
// closes (the holder's own, also when the holder dies, or one of another process that tried
// to take the name), and when the lock file is removed or replaced. Looks by IsNamedLockHeld,
// which open the file for reading only, are not told. The kernel tells of a close a moment
// before it drops the lock that went with it: a name still held right after a report is
// looked at again shortly.
class NamedLockWatch {
public:
    // Not valid while the lock file is missing, nor when the system gives no file
    // notifications.
    explicit NamedLockWatch(std::string_view object_name);
    ~NamedLockWatch();
    NamedLockWatch(const NamedLockWatch&) = delete;
    NamedLockWatch& operator=(const NamedLockWatch&) = delete;

    bool valid() const { return watch_ >= 0; }
    // Readable (poll) when there is something to tell; -1 without file notifications.
    int fd() const { return fd_; }
    // Takes what there is to tell; true when there was something. When the lock file went
    // away, or was missing, the name's file is watched anew when there is one now.
    bool Drain();

private:
    void Watch();

    std::string path_;
    int fd_ = -1;
    int watch_ = -1;
};

}  // namespace os
