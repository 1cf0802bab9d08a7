// The user's message file, user_files/<user>/MyMessage.xml below the installation: the
// portal's messages by kind, newest first. The client's message centre reads it through
// the service's command handlers; messages arrive on the messaging library's thread, so
// every operation runs under the store's lock.
#pragma once

#include <tinyxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/command_processor.h"

inline constexpr char kMessageFileName[] = "MyMessage.xml";
// The sender written for every message that comes through the messaging library.
inline constexpr char kSystemSenderText[] = "系统管理员";

// One stored message as the command handlers hand it on.
struct MessageItem {
    std::int32_t kind = 0;  // the kind asked for
    std::string From;
    std::string Time;
    std::string Title;
    std::string Content;
    std::string URL;
};

// Kinds of message: 1 news, 2 recommendation, 3 activity, anything else a system notice
// (4 names the system notices when a kind is asked for).
inline constexpr int kMessageNews = 1;
inline constexpr int kMessageRecommend = 2;
inline constexpr int kMessageActivity = 3;
inline constexpr int kMessageSystem = 4;

// The element ("News", ...) and type attribute ("news", ...) of a message of that kind.
const char* MessageKindElement(int kind);
const char* MessageKindType(int kind);

class MessageStore {
public:
    MessageStore() = default;
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    // The user whose file the next operation works on. A name that is not one plain
    // path component makes every operation fail without writing anything.
    void SetUser(const std::string& name);
    // Forgets the loaded document; the file is untouched.
    void ClearDocument();

    // Loads the user's file, or makes it with the four empty kind elements when it does not
    // exist. False when the file exists but cannot be read or parsed (it is then left as it
    // is and the document stays empty), or when a new file cannot be saved.
    bool Open();
    // Adds a message at the head of its kind's element, stamped with the local time now.
    // Its texts are cut to the bound of one message, and the oldest messages are dropped
    // while the file would pass its bound, so the newest are always kept.
    // False when the file could not be loaded or saved, or the kind element is missing.
    bool Add(int kind, const std::string& from, const std::string& title,
             const std::string& content, const std::string& url);
    // Removes the first message of kind (1..4) with that Time and Title text.
    bool Remove(int kind, const std::string& time, const std::string& title);
    // The messages of kind (1..4) in file order, newest first. False (list empty) when
    // there are none or the file cannot be read.
    bool QueryKind(int kind, std::vector<MessageItem>& list);

    // The file of the current user; empty when the user or the installation is unusable.
    std::string FilePath();

private:
    bool OpenLocked();
    bool SaveLocked();
    TiXmlElement* KindElementLocked(int kind);
    void DropOldestLocked(const TiXmlNode* keep);

    TiXmlDocument document_;
    std::string path_;
    std::string user_;
    UICriticalSection lock_;
};
