/*
 * Walks to a game's folder through open handles and decides from owner, mode and access ACL
 * whether another account could change what is there. GameFolder::Open checks the way from / to
 * the download folder, opens or makes the game's folder below it, and keeps handles to both.
 * CheckProgram and OpenFile first have Recheck judge those handles again, then look names up from
 * the game's handle. Because each lookup starts at a handle already checked, renaming a folder
 * meanwhile cannot redirect it. Failures travel as a FolderCheck, which FolderCheckText turns into
 * a sentence.
 */
#include "platform/os/game_folder.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/os/path_component.h"

namespace os {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
// Links followed on one walk, as the kernel allows on one path.
constexpr int kMaxLinks = 40;

// Whether an account other than the user has gid as its primary group: such members are listed
// nowhere in the group database.
bool OtherAccountHasPrimaryGroup(gid_t gid) {
    // The account walk shares one position per process.
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    const uid_t self = geteuid();
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    bool other = false;
    setpwent();
    for (;;) {
        const int error = getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 16 KiB up to 1 MiB; an account too long even for that falls to
        // the error branch below and counts as another member.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == ENOENT) break;
        // An account list that cannot be read leaves the group's members unknown.
        if (error != 0 || found == nullptr) {
            other = true;
            break;
        }
        // Compared by user id, so a second account name with the user's own id is not another
        // member.
        if (entry.pw_gid == gid && entry.pw_uid != self) {
            other = true;
            break;
        }
    }
    endpwent();
    return other;
}

// The user's primary group, named as the user is, with no other member: none listed in the
// group, and no other account's primary group.
bool IsPrivateGroup(gid_t gid) {
    // Another group of the user's is not considered, however few members it has.
    if (gid != getegid()) return false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    group entry{};
    group* groupFound = nullptr;
    // Each lookup gets its own half of the buffer, because the names in both records point into it
    // and are compared below. A failed lookup gives false, so an unknown group counts as shared.
    if (getpwuid_r(geteuid(), &user, buffer.data(), buffer.size() / 2, &userFound) != 0 ||
        userFound == nullptr || user.pw_gid != gid ||
        getgrgid_r(gid, &entry, buffer.data() + buffer.size() / 2, buffer.size() / 2,
                   &groupFound) != 0 ||
        groupFound == nullptr) {
        return false;
    }
    return std::strcmp(user.pw_name, entry.gr_name) == 0 &&
           (entry.gr_mem == nullptr || entry.gr_mem[0] == nullptr) &&
           !OtherAccountHasPrimaryGroup(gid);
}

// The owning group of what st describes lets nobody but the user write through it.
bool GroupIsUsers(const struct stat& st) {
    return st.st_uid == geteuid() && IsPrivateGroup(st.st_gid);
}

// One ACL entry in host byte order; id has a meaning for named users and named groups only.
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

// The access ACL of what fd names (an O_PATH descriptor too): empty when it has none (its mode
// bits say all), nothing when it cannot be read.
std::optional<std::vector<AclEntry>> AccessAcl(int fd) {
    std::vector<char> data(4096);
    ssize_t size = ::fgetxattr(fd, kAccessAcl, data.data(), data.size());
    // An O_PATH descriptor gives EBADF here, so the attribute is read through the descriptor's
    // /proc name instead, which leads to the same open object.
    const bool byPath = size < 0 && errno == EBADF;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (byPath) size = ::getxattr(path.c_str(), kAccessAcl, data.data(), data.size());
    if (size < 0 && errno == ERANGE) {
        size = byPath ? ::getxattr(path.c_str(), kAccessAcl, nullptr, 0)
                      : ::fgetxattr(fd, kAccessAcl, nullptr, 0);
        if (size > 0 && size <= (1 << 20)) {
            data.resize(static_cast<std::size_t>(size));
            size = byPath ? ::getxattr(path.c_str(), kAccessAcl, data.data(), data.size())
                          : ::fgetxattr(fd, kAccessAcl, data.data(), data.size());
        }
    }
    if (size < 0) {
        // No attribute, or a file system without ACLs, means that the mode bits decide. Other
        // errors stay distinct, because OthersMayWrite has to treat them as a possible writer.
        if (errno == ENODATA || errno == ENOTSUP) return std::vector<AclEntry>();
        return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(size);
    posix_acl_xattr_header header{};
    // The value is a 4-byte header and 8-byte entries: 44 bytes hold five entries, while 46 bytes
    // fit no whole number and are refused.
    if (length < sizeof(header) || (length - sizeof(header)) % sizeof(posix_acl_xattr_entry) != 0)
        return std::nullopt;
    std::memcpy(&header, data.data(), sizeof(header));
    if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return std::nullopt;
    std::vector<AclEntry> entries;
    for (std::size_t at = sizeof(header); at < length; at += sizeof(posix_acl_xattr_entry)) {
        posix_acl_xattr_entry raw{};
        std::memcpy(&raw, data.data() + at, sizeof(raw));
        // The attribute is little-endian whatever the machine is, hence the conversion of each
        // field.
        entries.push_back({le16toh(raw.e_tag), le16toh(raw.e_perm), le32toh(raw.e_id)});
    }
    return entries;
}

// Whether an entry of the ACL lets an account other than the owner, the user and the
// administrator write.
bool AclLetsOthersWrite(const std::vector<AclEntry>& acl, const struct stat& st) {
    std::uint16_t mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    // The mask is found in a pass of its own, so that the result does not depend on the order of
    // entries. Without a mask entry nothing is held back.
    for (const AclEntry& entry : acl) {
        if (entry.tag == ACL_MASK) mask = entry.perm;
    }
    for (const AclEntry& entry : acl) {
        const bool writes = (entry.perm & ACL_WRITE) != 0;
        switch (entry.tag) {
            case ACL_USER_OBJ:
            case ACL_MASK:
                break;
            case ACL_USER:
                // The mask limits what a named user gets: an entry with rw under a mask of r
                // cannot write. The user and the administrator are passed over.
                if (writes && (mask & ACL_WRITE) && entry.id != geteuid() && entry.id != 0)
                    return true;
                break;
            case ACL_GROUP_OBJ:
                // The owning group is judged together with the file's owner, a named group below
                // by its id alone.
                if (writes && (mask & ACL_WRITE) && !GroupIsUsers(st)) return true;
                break;
            case ACL_GROUP:
                if (writes && (mask & ACL_WRITE) && !IsPrivateGroup(entry.id)) return true;
                break;
            case ACL_OTHER:
                // The mask does not apply to this entry, so its own write bit is enough.
                if (writes) return true;
                break;
            default:
                return true;  // an entry of a kind not known here
        }
    }
    return false;
}

// Whether an account besides the owner, the user and the administrator may write to what fd
// names (st describes it).
bool OthersMayWrite(int fd, const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    // With an ACL the group bits are its mask, which bounds every named entry and the group.
    if ((st.st_mode & S_IWGRP) == 0) return false;
    const std::optional<std::vector<AclEntry>> acl = AccessAcl(fd);
    // An ACL that cannot be read counts as letting others write.
    if (!acl) return true;
    // With no ACL the group bit belongs to the owning group itself, so only the user's private
    // group is accepted.
    if (acl->empty()) return !GroupIsUsers(st);
    return AclLetsOthersWrite(*acl, st);
}

FolderCheck Problem(FolderProblem problem, FolderPart part, std::string path, int error = 0) {
    FolderCheck check;
    check.problem = problem;
    check.part = part;
    check.path = std::move(path);
    check.error = error;
    return check;
}

// A folder from / down to the download folder: the user's or the administrator's, and shared
// only when sticky.
FolderProblem ChainProblem(int fd, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return FolderProblem::kNotFolder;
    if (st.st_uid != geteuid() && st.st_uid != 0) return FolderProblem::kOtherOwner;
    // A sticky folder passes without a look at its writers, so /tmp owned by root with mode 1777
    // is accepted on the way. Others may add entries there but not rename or remove the user's.
    if ((st.st_mode & S_ISVTX) == 0 && OthersMayWrite(fd, st))
        return FolderProblem::kOthersCanWrite;
    return FolderProblem::kNone;
}

// A folder at or below the game's folder, or a file there: the user's alone.
FolderProblem OwnProblem(int fd, const struct stat& st) {
    // Stricter than ChainProblem: the administrator's ownership is not enough here, unless the
    // user is the administrator, and the sticky bit excuses nothing.
    if (st.st_uid != geteuid()) return FolderProblem::kOtherOwner;
    if (!OnlyUserCanWrite(fd, st)) return FolderProblem::kOthersCanWrite;
    return FolderProblem::kNone;
}

std::string Join(const std::string& folder, const std::string& name) {
    // Avoids a doubled slash: "/" and "a" give "/a", "/a" and "b" give "/a/b".
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The names of path, in order, without empty ones and ".", put in front of or behind `into`.
void SplitPath(const std::string& path, std::deque<std::string>* into, bool front) {
    std::vector<std::string> names;
    // "/a//./b/" gives "a" and "b". A ".." is kept, since what it means depends on where the walk
    // stands.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    // A link's target goes in front, because its names have to be walked before what followed the
    // link.
    if (front) {
        into->insert(into->begin(), names.begin(), names.end());
    } else {
        into->insert(into->end(), names.begin(), names.end());
    }
}

// The target of the link open as fd (O_PATH); empty when it cannot be read.
std::string LinkTarget(int fd) {
    std::vector<char> buffer(4096);
    // With an empty name readlinkat reads the link that the descriptor itself stands for, so the
    // link cannot be exchanged between the check and the read.
    const ssize_t size = ::readlinkat(fd, "", buffer.data(), buffer.size());
    // A result that fills the buffer may have been cut short, so it is treated as unreadable.
    if (size <= 0 || static_cast<std::size_t>(size) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

// Opens folder `path` (absolute) walking from / one name at a time through open handles, every
// folder on the way checked as ChainProblem says; links (the user's or the administrator's)
// are followed by walking their targets the same way. The last folder reached is the download
// folder, opened for reading into *out.
FolderCheck OpenDownloadFolder(const std::string& path, UniqueFd* out) {
    std::deque<std::string> rest;
    SplitPath(path, &rest, false);
    // held has one handle more than names, the one for /, and both grow and shrink together;
    // here() depends on that to name the current folder.
    std::vector<UniqueFd> held;
    std::vector<std::string> names;
    const auto here = [&] {
        std::string walked;
        for (const std::string& name : names) walked += "/" + name;
        return walked.empty() ? std::string("/") : walked;
    };
    // A name is taken off rest before it is checked, so an empty rest means the last one, the
    // download folder itself.
    const auto part = [&] {
        return rest.empty() ? FolderPart::kDownloadFolder : FolderPart::kAbove;
    };
    // O_PATH needs no read permission, so a folder the user may pass through but not list does not
    // stop the walk.
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, part(), "/", errno);
    if (FolderProblem problem = ChainProblem(root.get(), st); problem != FolderProblem::kNone)
        return Problem(problem, part(), "/");
    held.push_back(std::move(root));
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        // Going up means returning to the handle the walk came through, not asking the file system
        // for a parent. At / it stays where it is.
        if (name == "..") {
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        const std::string where = Join(here(), name);
        // O_PATH with O_NOFOLLOW opens a link itself, so its owner can be looked at before it is
        // followed.
        UniqueFd fd(::openat(held.back().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            // Saved at once, before building the result can change errno.
            const int error = errno;
            return Problem(error == ENOENT    ? FolderProblem::kMissing
                           : error == ENOTDIR ? FolderProblem::kNotFolder
                                              : FolderProblem::kCannotOpen,
                           part(), where, error);
        }
        if (::fstat(fd.get(), &st) != 0)
            return Problem(FolderProblem::kCannotOpen, part(), where, errno);
        if (S_ISLNK(st.st_mode)) {
            // Whoever owns a link decides where the way leads.
            if (st.st_uid != geteuid() && st.st_uid != 0)
                return Problem(FolderProblem::kOtherOwner, part(), where);
            const std::string target = LinkTarget(fd.get());
            // The count covers the whole walk, so links that point at each other end with ELOOP.
            if (target.empty() || ++links > kMaxLinks)
                return Problem(FolderProblem::kCannotOpen, part(), where,
                               target.empty() ? errno : ELOOP);
            // In /home/u, a link to "../shared" with "x" still to come makes rest "..", "shared",
            // "x", and the walk ends at /home/shared/x.
            SplitPath(target, &rest, true);
            // An absolute target starts again from the root handle, already checked; a relative
            // one goes on from the folder holding the link.
            if (target.front() == '/') {
                held.resize(1);
                names.clear();
            }
            continue;
        }
        if (FolderProblem problem = ChainProblem(fd.get(), st); problem != FolderProblem::kNone)
            return Problem(problem, part(), where);
        held.push_back(std::move(fd));
        names.push_back(name);
    }
    // An O_PATH handle cannot be used to read the folder. Opening "." from it gives a readable
    // handle on the folder just checked, with no name looked up again.
    UniqueFd folder(::openat(held.back().get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return Problem(FolderProblem::kCannotOpen, FolderPart::kDownloadFolder, path, errno);
    *out = std::move(folder);
    return {};
}

// Opens the folder `name` below parent, never through a link; why not, in *check.
UniqueFd OpenBelow(int parent, const std::string& name, FolderPart part, const std::string& path,
                   FolderCheck* check) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
        // Owner and writers are judged on the opened handle, so the answer belongs to the folder
        // that is returned.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            *check = Problem(FolderProblem::kCannotOpen, part, path, errno);
            fd = UniqueFd();
        } else if (FolderProblem problem = OwnProblem(fd.get(), st);
                   problem != FolderProblem::kNone) {
            *check = Problem(problem, part, path);
            fd = UniqueFd();
        }
        return fd;
    }
    // Kept because the fstatat below may overwrite it. That call only picks the reason to report;
    // the open has already failed.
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

// Whether the user may remove the entry `name` of the open download folder: in a sticky folder
// only its owner and the entry's may.
bool UserMayRemove(int download, const std::string& name) {
    const uid_t self = geteuid();
    // The answer only chooses the advice shown to the user. When either entry cannot be looked at
    // it is true, so the text suggests deleting.
    struct stat folder {
    }, entry{};
    if (self == 0) return true;
    if (::fstat(download, &folder) != 0 ||
        ::fstatat(download, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    // Removing an entry takes write and search permission on the folder, asked here for the
    // effective user.
    if (::faccessat(download, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    return (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == self || entry.st_uid == self;
}

}  // namespace

// A negative fd_ means that nothing is owned, so a moved-from or released object closes nothing.
UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor and then keep
    // its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// Ownership passes to the caller, who has to close the descriptor.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Works from the stat data alone, without an ACL. Since the group bits are the mask when an ACL
// exists, named writers show up here only as a set group write bit.
bool OnlyUserCanWrite(const struct stat& st) {
    if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || IsPrivateGroup(st.st_gid);
}

// With a descriptor the ACL can be read as well, so a set group bit is traced to the entries
// behind it.
bool OnlyUserCanWrite(int fd, const struct stat& st) {
    return st.st_uid == geteuid() && !OthersMayWrite(fd, st);
}

std::string FolderCheckText(const FolderCheck& check) {
    std::string name;
    // A thing inside the game's folder gets no label, so its sentence starts with the quoted path.
    switch (check.part) {
        case FolderPart::kAbove:
            name = "下载文件夹的上级文件夹";
            break;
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
            // check.error is used for this problem only, so whoever reports kCannotOpen has to
            // pass the errno.
            text = "无法打开" + name + "（" + std::strerror(check.error) + "）。";
            break;
        case FolderProblem::kMoreLinks:
            text = name + "在别处另有链接，不能使用。";
            break;
    }
    // Choosing another folder is no answer to something missing or to a failed system call, so no
    // advice is added for those two.
    const bool advice =
        check.problem != FolderProblem::kMissing && check.problem != FolderProblem::kCannotOpen;
    if (advice && (check.part == FolderPart::kDownloadFolder || check.part == FolderPart::kAbove)) {
        text += "请在系统设置中选择只有您能写入的下载文件夹。";
    } else if (advice && check.part == FolderPart::kGameFolder) {
        // What another account left in a shared folder only that account can remove.
        text += check.removable ? "请删除它后重新下载。" : "请在系统设置中选择其他下载文件夹。";
    }
    return text;
}

FolderCheck GameFolder::Open(const std::string& game_path, bool create) {
    // Both handles are dropped first and set again only at the end, so after a failed Open the
    // object has no folder and Recheck reports it missing.
    download_ = UniqueFd();
    game_ = UniqueFd();
    std::string path = game_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    // "/dl/game" splits into "/dl" and "game", and "/game" into "/" and "game". A path without a
    // slash leaves this empty and is refused below.
    download_path_ =
        slash == 0 ? std::string("/") : path.substr(0, slash == std::string::npos ? 0 : slash);
    game_path_ = path;
    if (path.empty() || path.front() != '/' || !IsPlainPathComponent(name))
        return Problem(FolderProblem::kNotFolder, FolderPart::kGameFolder, game_path);

    UniqueFd download;
    if (FolderCheck check = OpenDownloadFolder(download_path_, &download); !check.ok())
        return check;

    FolderCheck check;
    UniqueFd game = OpenBelow(download.get(), name, FolderPart::kGameFolder, game_path_, &check);
    if (!game.valid() && create && check.problem == FolderProblem::kMissing) {
        // EEXIST is accepted, as someone may have made the folder since the first try. The second
        // OpenBelow then applies the same owner and writer checks to whatever is there.
        if (::mkdirat(download.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
        check = FolderCheck();
        game = OpenBelow(download.get(), name, FolderPart::kGameFolder, game_path_, &check);
    }
    if (!game.valid()) {
        // Whether the user could remove it matters only when something stands at that name.
        if (check.problem != FolderProblem::kMissing)
            check.removable = UserMayRemove(download.get(), name);
        return check;
    }
    // A default ACL (inherited from the download folder) would hand what is made inside to the
    // writers it names, whatever modes it is made with.
    if (::fremovexattr(game.get(), kDefaultAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
    download_ = std::move(download);
    game_ = std::move(game);
    return {};
}

// Looks at the open handles, not at the paths: a changed owner, mode or ACL is noticed, while
// folders above the download folder are not walked again.
FolderCheck GameFolder::Recheck() const {
    if (!download_.valid() || !game_.valid())
        return Problem(FolderProblem::kMissing, FolderPart::kGameFolder, game_path_);
    struct stat st {};
    if (::fstat(download_.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kDownloadFolder, download_path_,
                       errno);
    if (FolderProblem problem = ChainProblem(download_.get(), st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kDownloadFolder, download_path_);
    if (::fstat(game_.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
    if (FolderProblem problem = OwnProblem(game_.get(), st); problem != FolderProblem::kNone)
        return Problem(problem, FolderPart::kGameFolder, game_path_);
    return {};
}

FolderCheck GameFolder::CheckProgram(const std::string& relative, UniqueFd* folder,
                                     std::string* name) const {
    if (FolderCheck check = Recheck(); !check.ok()) return check;
    std::deque<std::string> rest;
    // Unlike SplitPath this keeps empty pieces, so "bin//run" gives "bin", "" and "run", and each
    // piece meets the test below.
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        rest.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    // Only the caller's names are tested this way. Names from link targets join rest later, which
    // is why the walk itself handles "..".
    for (const std::string& part : rest) {
        if (!IsPlainPathComponent(part))
            return Problem(FolderProblem::kNotFolder, FolderPart::kInside,
                           Join(game_path_, relative));
    }
    std::vector<UniqueFd> held;
    // A duplicate, so that emptying held closes this descriptor and leaves game_ open.
    held.emplace_back(::dup(game_.get()));
    if (!held.back().valid())
        return Problem(FolderProblem::kCannotOpen, FolderPart::kGameFolder, game_path_, errno);
    std::vector<std::string> names;
    const auto here = [&] {
        std::string walked = game_path_;
        for (const std::string& name : names) walked = Join(walked, name);
        return walked;
    };
    std::string link;  // the last link followed, named where a target leaves the folder
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == "..") {
            // One handle left means the walk stands in the game's folder, and going up would leave
            // it. For bin/run linked to "../../x" the first ".." drops bin and the second ends
            // here.
            if (held.size() == 1) return Problem(FolderProblem::kLink, FolderPart::kInside, link);
            held.pop_back();
            names.pop_back();
            // The target ended in "..", so it names a folder where a program is needed.
            if (rest.empty()) return Problem(FolderProblem::kNotFolder, FolderPart::kInside, link);
            continue;
        }
        const std::string path = Join(here(), part);
        UniqueFd fd(::openat(held.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            return Problem(errno == ENOENT ? FolderProblem::kMissing : FolderProblem::kCannotOpen,
                           FolderPart::kInside, path, errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, errno);
        if (S_ISLNK(st.st_mode)) {
            // A game may name its program or a folder through a link of its own, one that
            // stays inside the game's folder.
            if (st.st_uid != geteuid())
                return Problem(FolderProblem::kOtherOwner, FolderPart::kInside, path);
            const std::string target = LinkTarget(fd.get());
            // An absolute target is refused even if it would lead back inside; the same goes for
            // an unreadable one and for too many links.
            if (target.empty() || target.front() == '/' || ++links > kMaxLinks)
                return Problem(FolderProblem::kLink, FolderPart::kInside, path);
            link = path;
            SplitPath(target, &rest, true);
            // A target such as "." adds no names, so nothing is left that could be a program.
            if (rest.empty()) return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
            continue;
        }
        if (rest.empty()) {
            if (!S_ISREG(st.st_mode))
                return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
            if (FolderProblem problem = OwnProblem(fd.get(), st); problem != FolderProblem::kNone)
                return Problem(problem, FolderPart::kInside, path);
            // The owner's execute bit is the one that counts, as OwnProblem has just established
            // that the user owns the file.
            if ((st.st_mode & S_IXUSR) == 0)
                return Problem(FolderProblem::kNotProgram, FolderPart::kInside, path);
            // After links these are the real folder and file name, not those asked for, so the
            // caller can reach the program from the handle without following a link again. Either
            // pointer may be null.
            if (folder) *folder = std::move(held.back());
            if (name) *name = part;
            return {};
        }
        if (!S_ISDIR(st.st_mode))
            return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
        if (FolderProblem problem = OwnProblem(fd.get(), st); problem != FolderProblem::kNone)
            return Problem(problem, FolderPart::kInside, path);
        // Opens the checked folder through its own handle, so what is walked next is the folder
        // just judged.
        UniqueFd opened(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid())
            return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, errno);
        held.push_back(std::move(opened));
        names.push_back(part);
    }
    return Problem(FolderProblem::kNotFolder, FolderPart::kInside, here());
}

// Opens one file directly in the game's folder for reading, and sets *file only when all checks
// have passed.
FolderCheck GameFolder::OpenFile(const std::string& name, UniqueFd* file) const {
    if (FolderCheck check = Recheck(); !check.ok()) return check;
    const std::string path = Join(game_path_, name);
    if (!IsPlainPathComponent(name))
        return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
    // Looked at before it is opened for reading: opening a device or a pipe could do harm.
    UniqueFd at(::openat(game_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) {
        return Problem(errno == ENOENT ? FolderProblem::kMissing : FolderProblem::kCannotOpen,
                       FolderPart::kInside, path, errno);
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, errno);
    if (S_ISLNK(st.st_mode)) return Problem(FolderProblem::kLink, FolderPart::kInside, path);
    if (!S_ISREG(st.st_mode)) return Problem(FolderProblem::kNotFolder, FolderPart::kInside, path);
    if (st.st_uid != geteuid())
        return Problem(FolderProblem::kOtherOwner, FolderPart::kInside, path);
    // A second hard link would be another name for the same content, possibly outside this folder,
    // where none of these checks apply.
    if (st.st_nlink != 1) return Problem(FolderProblem::kMoreLinks, FolderPart::kInside, path);
    if (!OnlyUserCanWrite(at.get(), st))
        return Problem(FolderProblem::kOthersCanWrite, FolderPart::kInside, path);
    // This looks the name up a second time, so it may reach another file than the one checked.
    UniqueFd opened(::openat(game_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat again {};
    if (!opened.valid() || ::fstat(opened.get(), &again) != 0)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, errno);
    // Device and inode together identify a file. If they differ, the name was given to another
    // file in between, and the checks made on the first handle say nothing about this one.
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino)
        return Problem(FolderProblem::kCannotOpen, FolderPart::kInside, path, ESTALE);
    *file = std::move(opened);
    return {};
}

}  // namespace os
