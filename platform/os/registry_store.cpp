/*
 * Stores registry-like values in text files, with one folder level per key level and a key's
 * values together in one file in its folder. A read builds the file's path from hive and subkey
 * and takes the parsed map from the shared g_parsed when stat shows the same file, else it loads
 * and parses it. A write takes a KeyLock on the folder, loads the file afresh, changes one value
 * and writes the whole file back. Writes leave g_parsed alone; the next read sees that the file
 * differs.
 */
#include "platform/os/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/os/atomic_file.h"
#include "platform/os/path_component.h"
#include "platform/os/user_dirs.h"

namespace os {
namespace {

constexpr char kValuesFile[] = ".values";
constexpr char kHeader[] = "QORREG 1\n";

using ValueMap = std::map<std::string, std::string, std::less<>>;

bool IsValueName(std::string_view name) { return IsPlainPathComponent(name); }

// "A\\B\\C" -> "A/B/C"; empty when a level is not a plain component or is the values
// file's own name.
std::string KeyRelativePath(std::string_view subkey) {
    // Leading, trailing and doubled backslashes leave an empty level, which the component check
    // refuses; an empty subkey is refused the same way, so an empty result can only mean a bad
    // name.
    std::string path;
    for (;;) {
        std::size_t sep = subkey.find('\\');
        std::string_view level = subkey.substr(0, sep);
        if (!IsPlainPathComponent(level) || level == kValuesFile) return {};
        if (!path.empty()) path += '/';
        path += level;
        if (sep == std::string_view::npos) return path;
        subkey.remove_prefix(sep + 1);
    }
}

// Names and values are kept one per line as name=value; '\\', '=' and control bytes are
// written as \\ or \xHH so that any byte sequence survives.
void AppendEscaped(std::string* out, std::string_view bytes) {
    // The name a=b is written a\x3db, so the first bare '=' on a line parts name from value. Bytes
    // above 0x7f are kept as they are.
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        if (c == '\\') {
            *out += "\\\\";
        } else if (c < 0x20 || c == 0x7f || c == '=') {
            *out += "\\x";
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        } else {
            *out += static_cast<char>(c);
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False on a backslash that starts neither form, with out then holding the part read so far. \x3d
// gives 3 * 16 + 13 = 61, the '=' again.
bool Unescape(std::string_view text, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out->push_back('\\');
            i += 1;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
                   HexDigit(text[i + 3]) >= 0) {
            out->push_back(static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3])));
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::string Serialize(const ValueMap& values) {
    std::string text = kHeader;
    for (const auto& [name, value] : values) {
        AppendEscaped(&text, name);
        text += '=';
        AppendEscaped(&text, value);
        text += '\n';
    }
    return text;
}

// Takes the text whole or not at all: a wrong header, a last line without its newline, a bad
// escape, a name used twice or a value over the limit gives false. The map may by then hold the
// lines before the bad one, so callers go by the result and not by the map.
bool Parse(std::string_view text, ValueMap* values) {
    std::string_view header = kHeader;
    if (text.substr(0, header.size()) != header) return false;
    text.remove_prefix(header.size());
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return false;
        std::string name, value;
        if (!Unescape(line.substr(0, eq), &name) || !Unescape(line.substr(eq + 1), &value)) {
            return false;
        }
        if (!IsValueName(name) || value.size() > kRegistryMaxValueSize) return false;
        if (!values->emplace(std::move(name), std::move(value)).second) return false;
    }
    return true;
}

// A file that is too large or does not parse is kCorrupt, kept apart from kNotFound because
// WriteRegistryValue starts a new map only for a missing file.
RegistryStatus LoadKey(const std::string& file, ValueMap* values, struct stat* status = nullptr) {
    std::string text;
    switch (ReadWholeFile(file, kRegistryMaxKeyFileSize, &text, status)) {
        case ReadFileResult::kOk:
            return Parse(text, values) ? RegistryStatus::kOk : RegistryStatus::kCorrupt;
        case ReadFileResult::kMissing:
            return RegistryStatus::kNotFound;
        case ReadFileResult::kTooLarge:
            return RegistryStatus::kCorrupt;
        case ReadFileResult::kError:
            break;
    }
    return RegistryStatus::kIoError;
}

// Values files already parsed, by path. Programs read the same few settings over and over
// (a request reads its server, its CA bundle and its time limit); a read costs one stat()
// while the file is still the one that was parsed. Any later write shows in the file's
// identity or times: a replacing write makes a new inode, and an in-place one moves the
// change time, which nobody can set back. A file changed too recently for its times to
// tell a later change apart (timestamps are coarse) is not kept.
struct ParsedKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // Shared and const, so a reader can go on using the map without the mutex after the entry is
    // dropped or replaced.
    std::shared_ptr<const ValueMap> values;
};

constexpr std::size_t kMaxParsedKeys = 16;
constexpr time_t kSettledSeconds = 2;

std::mutex g_parsed_mutex;
std::map<std::string, ParsedKey, std::less<>> g_parsed;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const ParsedKey& key, const struct stat& st) {
    return S_ISREG(st.st_mode) && key.device == st.st_dev && key.inode == st.st_ino &&
           key.size == st.st_size && SameTime(key.modified, st.st_mtim) &&
           SameTime(key.changed, st.st_ctim);
}

// True when both times of the file lie well before now.
bool Settled(const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    // With the latest time at 100, the file is settled from 103 on; at 102 it is not. A time in
    // the future is not settled either.
    return latest + kSettledSeconds < now.tv_sec;
}

// The values of `file` as parsed before, when the file has not changed since; else null.
std::shared_ptr<const ValueMap> FindParsed(const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return nullptr;
    std::lock_guard<std::mutex> hold(g_parsed_mutex);
    auto it = g_parsed.find(file);
    if (it == g_parsed.end() || !SameFile(it->second, st)) return nullptr;
    return it->second.values;
}

void KeepParsed(const std::string& file, std::shared_ptr<const ValueMap> values,
                const struct stat* st) {
    std::lock_guard<std::mutex> hold(g_parsed_mutex);
    // A null st stands for a failed load. In that case, and for a file changed just now, an older
    // entry is dropped as well, so the next read loads the file again.
    if (st == nullptr || !Settled(*st)) {
        g_parsed.erase(file);
        return;
    }
    // When 16 paths are held and a new one comes, all are dropped and the map fills anew;
    // replacing a path already held does not trigger this.
    if (g_parsed.size() >= kMaxParsedKeys && g_parsed.find(file) == g_parsed.end()) {
        g_parsed.clear();
    }
    g_parsed[file] =
        ParsedKey{st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim, std::move(values)};
}

// LoadKey, through the parsed files.
RegistryStatus LoadKeyForReading(const std::string& file, std::shared_ptr<const ValueMap>* values) {
    *values = FindParsed(file);
    if (*values) return RegistryStatus::kOk;
    auto loaded = std::make_shared<ValueMap>();
    struct stat st {};
    // st is filled through the load, because a stat made afterwards could describe a file that had
    // replaced the one parsed.
    RegistryStatus status = LoadKey(file, loaded.get(), &st);
    *values = loaded;
    KeepParsed(file, loaded, status == RegistryStatus::kOk ? &st : nullptr);
    return status;
}

// Holds an exclusive lock on a key folder for one read-modify-write.
class KeyLock {
public:
    // The folder is locked and not the values file, because a write that puts a new file in place
    // would leave the lock on the old one. flock binds only those who also take it, and reads here
    // do not.
    explicit KeyLock(const std::string& dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) close(fd_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

const char* RegistryHiveName(RegistryHive hive) {
    switch (hive) {
        case RegistryHive::kClassesRoot:
            return "HKEY_CLASSES_ROOT";
        case RegistryHive::kCurrentConfig:
            return "HKEY_CURRENT_CONFIG";
        case RegistryHive::kCurrentUser:
            return "HKEY_CURRENT_USER";
        case RegistryHive::kUsers:
            return "HKEY_USERS";
        case RegistryHive::kLocalMachine:
            break;
    }
    return "HKEY_LOCAL_MACHINE";
}

std::string RegistryRootDir() {
    // Looked up on each call, so a change of the variable takes effect at once; an empty value
    // counts as unset.
    const char* dir = std::getenv("QOR_REGISTRY_DIR");
    if (dir != nullptr && dir[0] != '\0') return dir;
    std::string config = ConfigHomeDir();
    if (config.empty()) return {};
    return config + "/Brightvale";
}

RegistryStatus ReadRegistryValue(RegistryHive hive, std::string_view subkey, std::string_view name,
                                 std::size_t buffer_size, std::string* data) {
    std::string key = KeyRelativePath(subkey);
    if (key.empty() || !IsValueName(name)) return RegistryStatus::kBadName;
    std::string root = RegistryRootDir();
    if (root.empty()) return RegistryStatus::kNotFound;
    std::shared_ptr<const ValueMap> values;
    RegistryStatus status = LoadKeyForReading(
        root + "/" + RegistryHiveName(hive) + "/" + key + "/" + kValuesFile, &values);
    if (status != RegistryStatus::kOk) return status;
    auto it = values->find(name);
    if (it == values->end()) return RegistryStatus::kNotFound;
    // A value of 10 bytes fits a buffer_size of 10 and gives kMoreData at 9; data is written only
    // on success, so otherwise the caller's string stays as it was.
    if (it->second.size() > buffer_size) return RegistryStatus::kMoreData;
    *data = it->second;
    return RegistryStatus::kOk;
}

RegistryStatus WriteRegistryValue(RegistryHive hive, std::string_view subkey, std::string_view name,
                                  std::string_view data) {
    std::string key = KeyRelativePath(subkey);
    if (key.empty() || !IsValueName(name)) return RegistryStatus::kBadName;
    if (data.size() > kRegistryMaxValueSize) return RegistryStatus::kTooLarge;
    std::string root = RegistryRootDir();
    if (root.empty()) return RegistryStatus::kIoError;
    std::string dir = root + "/" + RegistryHiveName(hive) + "/" + key;
    // The folder must exist before the lock, which opens it.
    if (!MakeDirectories(dir, 0700)) return RegistryStatus::kIoError;

    KeyLock lock(dir);
    if (!lock.locked()) return RegistryStatus::kIoError;
    std::string file = dir + "/" + kValuesFile;
    ValueMap values;
    // Loaded from disk under the lock, not from g_parsed, so that values written by other
    // processes meanwhile are kept. A corrupt file ends the write here and is not overwritten.
    RegistryStatus status = LoadKey(file, &values);
    if (status != RegistryStatus::kOk && status != RegistryStatus::kNotFound) return status;
    values.insert_or_assign(std::string(name), std::string(data));
    std::string text = Serialize(values);
    // Escaping can make four bytes of one, and a key can hold many values, so the text can pass
    // this limit though each value is within its own. LoadKey would refuse such a file, and with
    // it the whole key.
    if (text.size() > kRegistryMaxKeyFileSize) return RegistryStatus::kTooLarge;
    return WriteFileAtomically(file, text, 0600) ? RegistryStatus::kOk : RegistryStatus::kIoError;
}

}  // namespace os
