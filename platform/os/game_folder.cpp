#include "platform/os/game_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os/path_component.h"

namespace os {
namespace {

// The user's primary group, named as the user is, with no other member.
bool IsPrivateGroup(gid_t gid) {
    if (gid != getegid()) return false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    group entry{};
    group* groupFound = nullptr;
    if (getpwuid_r(geteuid(), &user, buffer.data(), buffer.size() / 2, &userFound) != 0 ||
        userFound == nullptr || user.pw_gid != gid ||
        getgrgid_r(gid, &entry, buffer.data() + buffer.size() / 2, buffer.size() / 2,
                   &groupFound) != 0 ||
        groupFound == nullptr) {
        return false;
    }
    return std::strcmp(user.pw_name, entry.gr_name) == 0 &&
           (entry.gr_mem == nullptr || entry.gr_mem[0] == nullptr);
}

FolderCheck Problem(FolderProblem problem, FolderPart part, std::string path, int error = 0) {
    FolderCheck check;
    check.problem = problem;
    check.part = part;
    check.path = std::move(path);
    check.error = error;
    return check;
}

// The download folder: the user's or the administrator's, and shared only when sticky.
FolderProblem DownloadFolderProblem(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return FolderProblem::kNotFolder;
    if (st.st_uid != geteuid() && st.st_uid != 0) return FolderProblem::kOtherOwner;
    const bool shared =
        st.st_uid == geteuid() ? !OnlyUserCanWrite(st) : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && (st.st_mode & S_ISVTX) == 0) return FolderProblem::kOthersCanWrite;
    return FolderProblem::kNone;
}

// A folder at or below the game's folder, or the program: the user's alone.
FolderProblem OwnProblem(const struct stat& st) {
    if (st.st_uid != geteuid()) return FolderProblem::kOtherOwner;
    if (!OnlyUserCanWrite(st)) return FolderProblem::kOthersCanWrite;
    return FolderProblem::kNone;
}

// Opens the folder `name` below parent, never through a link; why not, in *check.
UniqueFd OpenBelow(int parent, const std::string& name, FolderPart part, const std::string& path,
                   FolderCheck* check) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            *check = Problem(FolderProblem::kCannotOpen, part, path, errno);
        } else if (FolderProblem problem = OwnProblem(st); problem != FolderProblem::kNone) {
            *check = Problem(problem, part, path);
            fd = UniqueFd();
        }
        return fd;
    }
    const int error = errno;
    struct stat st {};
    if (error == ENOENT) {
        *check = Problem(FolderProblem::kMissing, part, path);
    } else if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))) {
        *check = Problem(S_ISLNK(st.st_mode) ? FolderProblem::kLink : FolderProblem::kNotFolder,
                         part, path);
    } else {
        *check = Problem(FolderProblem::kCannotOpen, part, path, error);
    }
    return fd;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool OnlyUserCanWrite(const struct stat& st) {
    if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || IsPrivateGroup(st.st_gid);
}

std::string FolderCheckText(const FolderCheck& check) {
    std::string name;
    switch (check.part) {
        case FolderPart::kDownloadFolder:
            name = "下载文件夹";
            break;
        case FolderPart::kGameFolder:
            name = "游戏文件夹";
            break;
        case FolderPart::kInside:
            break;
    }
    name += "“" + check.path + "”";
    std::string text;
    switch (check.problem) {
        case FolderProblem::kNone:
            return {};
        case FolderProblem::kMissing:
            text = name + "不存在。";
            break;
        case FolderProblem::kNotFolder:
            text = name +
                   (check.part == FolderPart::kInside ? "不是文件夹或普通文件。" : "不是文件夹。");
            break;
        case FolderProblem::kLink:
            text = name + "是一个链接，不能使用。";
            break;
        case FolderProblem::kOtherOwner:
            text = name + "属于其他用户，不能使用。";
            break;
        case FolderProblem::kOthersCanWrite:
            text = "其他用户可以写入" + name + "，不能使用。";
            break;
        case FolderProblem::kNotProgram:
            text = name + "不是可以运行的程序。";
            break;
        case FolderProblem::kCannotOpen:
            text = "无法打开" + name + "（" + std::strerror(check.error) + "）。";
            break;
    }
    if (check.part == FolderPart::kDownloadFolder && check.problem != FolderProblem::kMissing &&
        check.problem != FolderProblem::kCannotOpen) {
        text += "请在系统设置中选择只有您能写入的下载文件夹。";
    } else if (check.part == FolderPart::kGameFolder && check.problem != FolderProblem::kMissing &&
               check.problem != FolderProblem::kCannotOpen) {
        text += "请删除它后重新下载。";
    }
    return text;
}

FolderCheck GameFolder::Open(const std::string& game_path, bool create) {
    download_ = UniqueFd();
    game_ = UniqueFd();
    std::string path = game_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    download_path_ =
        slash == 0 ? std::string("/") : path.substr(0, slash == std::string::npos ? 0 : slash);
    game_path_ = path;
    if (path.empty() || path.front() != '/' || !IsPlainPathComponent(name))
        return Problem(FolderProblem::kNotFolder, FolderPart::kGameFolder, game_path);

    UniqueFd download(::open(download_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!download.valid()) {
        const int error = errno;
        return Problem(error == ENOENT    ? FolderProblem::kMissing
                       : error == ENOTDIR ? FolderProblem::kNotFolder
                                          : FolderProblem::kCannotOpen,
                       FolderPart::kDownloadFolder, download_path_, error);
    }
    struct stat st {};
    if (::fstat(download.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kDownloadFolder, download_path_,
                       errno);
    if (FolderProblem problem = DownloadFolderProblem(st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kDownloadFolder, download_path_);

    FolderCheck check;
    UniqueFd game = OpenBelow(download.get(), name, FolderPart::kGameFolder, game_path_, &check);
    if (!game.valid() && create && check.problem == FolderProblem::kMissing) {
        if (::mkdirat(download.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
        check = FolderCheck();
        game = OpenBelow(download.get(), name, FolderPart::kGameFolder, game_path_, &check);
    }
    if (!game.valid()) return check;
    download_ = std::move(download);
    game_ = std::move(game);
    return {};
}

FolderCheck GameFolder::Recheck() const {
    if (!download_.valid() || !game_.valid())
        return Problem(FolderProblem::kMissing, FolderPart::kGameFolder, game_path_);
    struct stat st {};
    if (::fstat(download_.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kDownloadFolder, download_path_,
                       errno);
    if (FolderProblem problem = DownloadFolderProblem(st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kDownloadFolder, download_path_);
    if (::fstat(game_.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
    if (FolderProblem problem = OwnProblem(st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kGameFolder, game_path_);
    return {};
}

FolderCheck GameFolder::CheckProgram(const std::string& relative, UniqueFd* folder,
                                     std::string* name) const {
    if (FolderCheck check = Recheck(); !check.ok()) return check;
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    std::string path = game_path_;
    for (const std::string& part : parts) {
        if (!IsPlainPathComponent(part))
            return Problem(FolderProblem::kNotFolder, FolderPart::kInside,
                           Join(game_path_, relative));
    }
    UniqueFd at(::dup(game_.get()));
    if (!at.valid())
        return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path = Join(path, parts[i]);
        FolderCheck check;
        at = OpenBelow(at.get(), parts[i], FolderPart::kInside, path, &check);
        if (!at.valid()) return check;
    }
    path = Join(path, parts.back());
    UniqueFd file(::openat(at.get(), parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return Problem(errno == ENOENT ? FolderProblem::kMissing : FolderProblem::kCannotOpen,
                       FolderPart::kInside, path, errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, errno);
    if (S_ISLNK(st.st_mode)) return Problem(FolderProblem::kLink, FolderPart::kInside, path);
    if (!S_ISREG(st.st_mode)) return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
    if (FolderProblem problem = OwnProblem(st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kInside, path);
    if ((st.st_mode & S_IXUSR) == 0)
        return Problem(FolderProblem::kNotProgram, FolderPart::kInside, path);
    if (folder) *folder = std::move(at);
    if (name) *name = parts.back();
    return {};
}

}  // namespace os
