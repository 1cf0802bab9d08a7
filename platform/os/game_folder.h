// A game's folder below the download folder, held open. Another account on the machine must
// not be able to change what the service writes, unpacks and runs there: every folder from /
// down to the download folder is root's or the user's and not writable by others (unless
// sticky), each game's folder is the user's own real folder that only the user writes to, and
// everything is reached through open handles, never again through a name that could meanwhile
// lead elsewhere. Who may write counts the mode bits, the access ACL and every member of a
// group, those whose primary group it is included.
#pragma once

#include <sys/stat.h>

#include <string>

namespace os {

// An open descriptor, closed with the object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Whether only this user (and the administrator) can write to what st describes: it is the
// user's, others may not write, and its group may only where that group is the user's
// private group (the user alone is in it, as on systems with umask 002: no other account
// lists it, nor has it as its primary group). Mode bits only: where the object is open, the
// form with its descriptor also reads its ACL.
bool OnlyUserCanWrite(const struct stat& st);
// The same for the object open as fd (any descriptor, O_PATH too) that st describes, its
// access ACL counted: a named user or group, or the owning group, that may write through the
// ACL's mask is another writer unless it is the user or the user's private group. An ACL that
// cannot be read, where one may be, counts as letting others write.
bool OnlyUserCanWrite(int fd, const struct stat& st);

enum class FolderProblem {
    kNone,
    kMissing,         // nothing of that name
    kNotFolder,       // not a folder (for a program: not a file)
    kLink,            // a symbolic link where none may be
    kOtherOwner,      // another account owns it
    kOthersCanWrite,  // other accounts may write to it
    kNotProgram,      // a file that cannot be run
    kCannotOpen,      // cannot be opened or made (error holds the errno)
    kMoreLinks,       // a file with another (hard) link elsewhere
};

// Which part of a game's folder chain a problem was found at: a folder above the download
// folder, the download folder, the game's folder, or something inside it.
enum class FolderPart { kAbove, kDownloadFolder, kGameFolder, kInside };

struct FolderCheck {
    FolderProblem problem = FolderProblem::kNone;
    FolderPart part = FolderPart::kDownloadFolder;
    std::string path;  // what the problem was found at
    int error = 0;
    // Whether the user may remove what the problem was found at (in a sticky download
    // folder another account's folder or link cannot be removed by the user).
    bool removable = true;

    bool ok() const { return problem == FolderProblem::kNone; }
};

// The reason in words a person reads.
std::string FolderCheckText(const FolderCheck& check);

class GameFolder {
public:
    // Opens the folder that holds game_path (the download folder) and game_path's last name
    // below it, never through a link. The way to the download folder is walked from / one
    // folder at a time through open handles; links on it are the user's own choice and
    // followed, their targets walked the same way. Every folder on the way, the download
    // folder included, and every link must be the user's or the administrator's, and no
    // folder writable by others unless it is sticky (others then cannot move or remove what is
    // not theirs). The game's folder must be the user's own folder that only the user writes
    // to. With create, a missing game's folder is made (mode 0755). A default ACL on the
    // game's folder is removed, so that what is made inside gets the modes it is made with.
    // An existing folder that fails is left as it is.
    FolderCheck Open(const std::string& game_path, bool create);

    // Looks at both held folders again.
    FolderCheck Recheck() const;

    // Walks `relative` (a relative path without ".." or empty names) below the game's folder
    // through open handles: every folder on the way the user's own, writable only by the user;
    // a link of the user's is followed while it stays inside the game's folder (relative, never
    // above it), any other is refused; the last name a file of the user's that only the user
    // writes to and that the user may run. Rechecks the held folders first. folder, when
    // given, receives the folder the program really lies in, held open, and name its name
    // there.
    FolderCheck CheckProgram(const std::string& relative, UniqueFd* folder = nullptr,
                             std::string* name = nullptr) const;

    // Opens `name`, one plain name directly in the game's folder, for reading, never through a
    // link: refused unless it is a regular file of the user's, with no other link, that only
    // the user writes to. Rechecks the held folders first.
    FolderCheck OpenFile(const std::string& name, UniqueFd* file) const;

    int download_fd() const { return download_.get(); }
    int fd() const { return game_.get(); }
    const std::string& path() const { return game_path_; }

private:
    UniqueFd download_;
    UniqueFd game_;
    std::string download_path_;
    std::string game_path_;
};

}  // namespace os
