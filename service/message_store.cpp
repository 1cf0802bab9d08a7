#include "service/message_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/folders.h"
#include "core/settings_key.h"
#include "platform/os/path_component.h"

namespace {

// A message file this large is not ours; reading it would only cost memory. Files that
// earlier versions wrote stay below it (they stopped storing past 64 MiB).
constexpr off_t kMaxMessageFileSize = 256 << 20;
// What the file is kept to at most, whatever the setting says.
constexpr std::uint64_t kMaxMessageFileBound = 64 << 20;
// The bounds the store keeps to, so that the file never grows past what it reads: the
// settings "message_max_bytes" (one message's texts) and "message_file_max_bytes" (the
// file; the oldest messages go first). The file's bound stays below the read limit.
constexpr std::uint64_t kDefaultMessageMaxBytes = 256 << 10;
constexpr std::uint64_t kDefaultMessageFileMaxBytes = 16 << 20;

// The bound the file is kept to.
std::uint64_t FileBound() {
    return std::min<std::uint64_t>(
        GetSettingNumber("message_file_max_bytes", kDefaultMessageFileMaxBytes),
        kMaxMessageFileBound);
}

// text cut to at most max bytes, not inside a UTF-8 sequence.
std::string CutUtf8(const std::string& text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Counts the bytes written to it and keeps none.
FILE* OpenCountingFile(std::uint64_t* count) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char*, size_t size) -> ssize_t {
        *static_cast<std::uint64_t*>(cookie) += size;
        return static_cast<ssize_t>(size);
    };
    return fopencookie(count, "w", io);
}

// The bytes the document takes in its file, as SaveLocked writes it.
std::uint64_t SavedSize(const TiXmlDocument& document) {
    std::uint64_t count = 0;
    FILE* file = OpenCountingFile(&count);
    if (file == nullptr) return UINT64_MAX;
    document.SaveFile(file);
    std::fclose(file);
    return count;
}

// The bytes a message element takes in the saved file: the line break before it and the
// element as printed at its depth (each level indents every line).
std::uint64_t SavedSizeInFile(const TiXmlElement& element) {
    int depth = 0;
    for (const TiXmlNode* up = element.Parent(); up != nullptr && up->ToDocument() == nullptr;
         up = up->Parent()) {
        ++depth;
    }
    std::uint64_t count = 0;
    FILE* file = OpenCountingFile(&count);
    if (file == nullptr) return 0;
    std::fputc('\n', file);
    element.Print(file, depth);
    std::fclose(file);
    return count;
}

const char* const kKindElements[] = {"System", "News", "Recommend", "Activity"};

std::string LocalTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string ChildText(const TiXmlElement* message, const char* name) {
    const TiXmlElement* child = message->FirstChildElement(name);
    const char* text = child != nullptr ? child->GetText() : nullptr;
    return text != nullptr ? text : "";
}

void AddTextChild(TiXmlElement& parent, const char* name, const std::string& value) {
    TiXmlElement child(name);
    child.InsertEndChild(TiXmlText(value));
    parent.InsertEndChild(child);
}

// The kind element asked for by the command handlers: 1..4, anything else none.
const char* AskedKindElement(int kind) {
    return kind >= kMessageNews && kind <= kMessageSystem ? MessageKindElement(kind) : nullptr;
}

enum class ReadResult { kRead, kMissing, kFailed };

ReadResult ReadWholeFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxMessageFileSize) {
        close(fd);
        return ReadResult::kFailed;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || static_cast<off_t>(text.size()) + got > kMaxMessageFileSize) {
            close(fd);
            return ReadResult::kFailed;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ReadResult::kRead;
}

}  // namespace

const char* MessageKindElement(int kind) {
    switch (kind) {
        case kMessageNews:
            return "News";
        case kMessageRecommend:
            return "Recommend";
        case kMessageActivity:
            return "Activity";
        default:
            return "System";
    }
}

const char* MessageKindType(int kind) {
    switch (kind) {
        case kMessageNews:
            return "news";
        case kMessageRecommend:
            return "recommend";
        case kMessageActivity:
            return "activity";
        default:
            return "system";
    }
}

void MessageStore::SetUser(const std::string& name) {
    std::lock_guard<UICriticalSection> hold(lock_);
    user_ = name;
}

void MessageStore::ClearDocument() {
    std::lock_guard<UICriticalSection> hold(lock_);
    document_.Clear();
}

std::string MessageStore::FilePath() {
    std::lock_guard<UICriticalSection> hold(lock_);
    if (!os::IsPlainPathComponent(user_)) return {};
    std::string files = GetUserFilesDir();
    if (files.empty()) return {};
    return files + "/" + user_ + "/" + kMessageFileName;
}

bool MessageStore::Open() {
    std::lock_guard<UICriticalSection> hold(lock_);
    return OpenLocked();
}

bool MessageStore::OpenLocked() {
    // Whatever happens below, no earlier content may be saved over the file.
    document_.Clear();
    path_.clear();
    if (!os::IsPlainPathComponent(user_)) return false;
    std::string files = GetUserFilesDir();
    if (files.empty()) return false;
    std::string folder = files + "/" + user_;
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
    path_ = folder + "/" + kMessageFileName;

    std::string text;
    switch (ReadWholeFile(path_, text)) {
        case ReadResult::kFailed:
            return false;
        case ReadResult::kMissing: {
            // Only a file that is not there is made anew; any other failure leaves the
            // user's messages alone.
            TiXmlElement root("Messages");
            for (const char* kind : kKindElements) root.InsertEndChild(TiXmlElement(kind));
            document_.InsertEndChild(root);
            if (SaveLocked()) return true;
            document_.Clear();
            return false;
        }
        case ReadResult::kRead:
            break;
    }
    document_.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document_.Error()) {
        document_.Clear();
        return false;
    }
    // A file past its bound (an earlier version kept every message) is cut back to the
    // newest messages at once, so that it neither grows on nor stops being read.
    if (text.size() > FileBound()) {
        text.clear();
        text.shrink_to_fit();
        DropOldestLocked(nullptr);
        if (!SaveLocked()) {
            document_.Clear();
            return false;
        }
    }
    return true;
}

bool MessageStore::SaveLocked() {
    // A new file beside the old one, renamed over it once complete: a crash or a full disk
    // mid-save leaves the old file as it was.
    std::string temp = path_ + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    bool written =
        document_.SaveFile(file) && std::fflush(file) == 0 && !std::ferror(file) && fsync(fd) == 0;
    written = std::fclose(file) == 0 && written;
    if (!written || rename(temp.c_str(), path_.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

TiXmlElement* MessageStore::KindElementLocked(int kind) {
    const char* name = AskedKindElement(kind);
    TiXmlElement* root = document_.RootElement();
    if (name == nullptr || root == nullptr) return nullptr;
    return root->FirstChildElement(name);
}

bool MessageStore::Add(int kind, const std::string& from, const std::string& title,
                       const std::string& content, const std::string& url) {
    std::lock_guard<UICriticalSection> hold(lock_);
    if (!OpenLocked()) return false;
    TiXmlElement* root = document_.RootElement();
    if (root == nullptr) return false;

    // One message holds at most the bound: the sender, title and address as far as they
    // fit, the content in what is left (an address that does not fit whole is dropped).
    const std::size_t max = static_cast<std::size_t>(
        std::min<std::uint64_t>(GetSettingNumber("message_max_bytes", kDefaultMessageMaxBytes),
                                kDefaultMessageFileMaxBytes));
    std::size_t left = max;
    const std::string kept_from = CutUtf8(from, left);
    left -= kept_from.size();
    const std::string kept_title = CutUtf8(title, left);
    left -= kept_title.size();
    const std::string kept_url = url.size() <= left ? url : std::string();
    left -= kept_url.size();
    const std::string kept_content = CutUtf8(content, left);

    TiXmlElement message("Message");
    AddTextChild(message, "Time", LocalTimeNow());
    AddTextChild(message, "From", kept_from);
    AddTextChild(message, "Title", kept_title);
    AddTextChild(message, "Content", kept_content);
    AddTextChild(message, "URL", kept_url);
    message.SetAttribute("type", MessageKindType(kind));

    TiXmlElement* parent = root->FirstChildElement(MessageKindElement(kind));
    if (parent == nullptr) return false;
    TiXmlElement* newest = parent->FirstChildElement("Message");
    TiXmlNode* added = newest != nullptr ? parent->InsertBeforeChild(newest, message)
                                         : parent->InsertEndChild(message);
    if (added == nullptr) return false;
    DropOldestLocked(added);
    return SaveLocked();
}

void MessageStore::DropOldestLocked(const TiXmlNode* keep) {
    const std::uint64_t bound = FileBound();
    std::uint64_t size = SavedSize(document_);
    TiXmlElement* root = document_.RootElement();
    if (size <= bound || root == nullptr) return;
    // Each kind's messages, newest first: the oldest message of a kind is its last.
    std::vector<std::vector<TiXmlElement*>> kinds;
    for (TiXmlElement* kind = root->FirstChildElement(); kind != nullptr;
         kind = kind->NextSiblingElement()) {
        std::vector<TiXmlElement*> messages;
        for (TiXmlElement* message = kind->FirstChildElement("Message"); message != nullptr;
             message = message->NextSiblingElement("Message")) {
            messages.push_back(message);
        }
        kinds.push_back(std::move(messages));
    }
    while (size > bound) {
        // Of the kinds' oldest messages, the one with the earliest time goes (times are
        // written so that their text sorts as the time does).
        std::vector<TiXmlElement*>* from = nullptr;
        std::string oldest_time;
        for (auto& messages : kinds) {
            if (messages.empty() || messages.back() == keep) continue;
            const std::string time = ChildText(messages.back(), "Time");
            if (from == nullptr || time < oldest_time) {
                from = &messages;
                oldest_time = time;
            }
        }
        if (from == nullptr) break;
        TiXmlElement* oldest = from->back();
        from->pop_back();
        const std::uint64_t dropped = SavedSizeInFile(*oldest);
        oldest->Parent()->RemoveChild(oldest);
        size = dropped < size ? size - dropped : 0;
    }
}

bool MessageStore::Remove(int kind, const std::string& time, const std::string& title) {
    std::lock_guard<UICriticalSection> hold(lock_);
    if (!OpenLocked()) return false;
    TiXmlElement* parent = KindElementLocked(kind);
    if (parent == nullptr) return false;
    for (TiXmlElement* message = parent->FirstChildElement("Message"); message != nullptr;
         message = message->NextSiblingElement("Message")) {
        if (ChildText(message, "Time") == time && ChildText(message, "Title") == title) {
            parent->RemoveChild(message);
            return SaveLocked();
        }
    }
    return false;
}

bool MessageStore::QueryKind(int kind, std::vector<MessageItem>& list) {
    std::lock_guard<UICriticalSection> hold(lock_);
    list.clear();
    if (!OpenLocked()) return false;
    TiXmlElement* parent = KindElementLocked(kind);
    if (parent == nullptr) return false;
    TiXmlElement* message = parent->FirstChildElement("Message");
    if (message == nullptr) return false;
    for (; message != nullptr; message = message->NextSiblingElement("Message")) {
        MessageItem item;
        item.kind = kind;
        item.From = ChildText(message, "From");
        item.Time = ChildText(message, "Time");
        item.Title = ChildText(message, "Title");
        item.Content = ChildText(message, "Content");
        item.URL = ChildText(message, "URL");
        list.push_back(std::move(item));
    }
    return true;
}
