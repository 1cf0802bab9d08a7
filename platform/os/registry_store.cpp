#include "platform/os/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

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

RegistryStatus LoadKey(const std::string& file, ValueMap* values) {
    std::string text;
    switch (ReadWholeFile(file, kRegistryMaxKeyFileSize, &text)) {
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

// Holds an exclusive lock on a key folder for one read-modify-write.
class KeyLock {
public:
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
    ValueMap values;
    RegistryStatus status =
        LoadKey(root + "/" + RegistryHiveName(hive) + "/" + key + "/" + kValuesFile, &values);
    if (status != RegistryStatus::kOk) return status;
    auto it = values.find(name);
    if (it == values.end()) return RegistryStatus::kNotFound;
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
    if (!MakeDirectories(dir, 0700)) return RegistryStatus::kIoError;

    KeyLock lock(dir);
    if (!lock.locked()) return RegistryStatus::kIoError;
    std::string file = dir + "/" + kValuesFile;
    ValueMap values;
    RegistryStatus status = LoadKey(file, &values);
    if (status != RegistryStatus::kOk && status != RegistryStatus::kNotFound) return status;
    values.insert_or_assign(std::string(name), std::string(data));
    std::string text = Serialize(values);
    if (text.size() > kRegistryMaxKeyFileSize) return RegistryStatus::kTooLarge;
    return WriteFileAtomically(file, text, 0600) ? RegistryStatus::kOk : RegistryStatus::kIoError;
}

}  // namespace os
