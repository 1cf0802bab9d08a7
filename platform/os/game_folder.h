// A game's folder below the download folder, held open. Another account on the machine must
// not be able to change what the service writes, unpacks and runs there: the download folder
// is not writable by others (unless sticky), each game's folder is the user's own real
// folder that only the user writes to, and everything is reached through open handles,
// never again through a name that could meanwhile lead elsewhere.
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
// private group (the user alone is in it, as on systems with umask 002).
bool OnlyUserCanWrite(const struct stat& st);

enum class FolderProblem {
    kNone,
    kMissing,         // nothing of that name
    kNotFolder,       // not a folder (for a program: not a file)
    kLink,            // a symbolic link where none may be
    kOtherOwner,      // another account owns it
    kOthersCanWrite,  // other accounts may write to it
    kNotProgram,      // a file that cannot be run
    kCannotOpen,      // cannot be opened or made (error holds the errno)
};

// Which part of a game's folder chain a problem was found at.
enum class FolderPart { kDownloadFolder, kGameFolder, kInside };

struct FolderCheck {
    FolderProblem problem = FolderProblem::kNone;
    FolderPart part = FolderPart::kDownloadFolder;
    std::string path;  // what the problem was found at
    int error = 0;

    bool ok() const { return problem == FolderProblem::kNone; }
};

// The reason in words a person reads.
std::string FolderCheckText(const FolderCheck& check);

class GameFolder {
public:
    // Opens the folder that holds game_path (the download folder; links on the way to it are
    // the user's own choice and followed) and game_path's last name below it, never through a
    // link. The download folder must be the user's or the administrator's and not writable by
    // others, unless it is sticky (others then cannot move or remove what is not theirs). The
    // game's folder must be the user's own folder that only the user writes to. With create, a
    // missing game's folder is made (mode 0755). An existing folder that fails is left as it is.
    FolderCheck Open(const std::string& game_path, bool create);

    // Looks at both held folders again.
    FolderCheck Recheck() const;

    // Walks `relative` (a relative path without ".." or empty names) below the game's folder
    // through open handles: every folder on the way the user's own, writable only by the user,
    // no link; the last name a file of the user's that only the user writes to and that the
    // user may run. Rechecks the held folders first. folder, when given, receives the
    // program's own folder held open, and name its last name.
    FolderCheck CheckProgram(const std::string& relative, UniqueFd* folder = nullptr,
                             std::string* name = nullptr) const;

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
