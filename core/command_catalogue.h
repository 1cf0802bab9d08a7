// The catalogue of commands between the service, the client and a running
// game: the code a sender names, the id that travels, who receives it and
// what its payload is; the fixed payload words; and the record-list senders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "core/records.h"

enum : CommandId {
    CmdLaunchGame = 3,
    CmdInstallGame = 4,
    CmdGameInstalled = 5,
    CmdOpenGameFolder = 6,
    CmdIgnored7 = 7,
    CmdSetGameExtra = 9,
    CmdIgnored10 = 10,
    CmdUnused11 = 11,
    CmdIgnored13 = 13,
    CmdUnused14 = 14,
    CmdFetchAvatar = 15,
    CmdAvatarReady = 16,
    CmdReportStat = 17,
    CmdSetOnlineSeconds = 18,
    CmdReportStatText = 19,
    CmdSaveGame = 21,
    CmdAddDownload = 22,
    CmdDeleteDownload = 23,
    CmdPauseDownload = 24,
    CmdUnused25 = 25,
    CmdResumeDownload = 26,
    CmdDownloadFinished = 27,
    CmdBrowseGameList = 28,
    CmdGameList = 29,
    CmdBrowseDownloadList = 30,
    CmdDownloadList = 31,
    CmdDownloadStatus = 32,
    CmdDownloadProgress = 33,
    CmdGameRunning = 34,
    CmdGameShutdown = 35,
    CmdDeviceLogin = 36,
    CmdLogout = 37,
    CmdOpenPage = 38,
    CmdShowLogin = 39,
    CmdSession = 40,
    CmdOpen = 41,
    CmdUpdateSettings = 42,
    CmdGetSettings = 43,
    CmdSettings = 44,
    CmdStartUpgrade = 45,
    CmdCheckVersion = 46,
    CmdVersion = 47,
    CmdQuit = 48,
    CmdForwardOptions = 49,
    CmdDeleteMessage = 50,
    CmdGetMessages = 51,
    CmdMessageList = 52,
    CmdShowPCDetect = 53,
    CmdInstallFailed = 54,
    CmdLocateGame = 55,
    CmdUpdateGame = 56,
    CmdGetLevel = 57,
    CmdLevel = 58,
    CmdShutdown = 59,
};

enum : CommandCode {
    CodeIgnored7 = 1,
    CodeLaunchGame = 2,
    CodeInstallGame = 3,
    CodeGameInstalled = 4,
    CodeOpenGameFolder = 5,
    CodeSetGameExtra = 6,
    CodeIgnored10 = 7,
    CodeUnused11 = 8,
    CodeIgnored13 = 9,
    CodeUnused14 = 10,
    CodeFetchAvatar = 11,
    CodeAvatarReady = 12,
    CodeReportStat = 13,
    CodeSetOnlineSeconds = 14,
    CodeReportStatText = 15,
    CodeShutdown = 16,  // service to client
    CodeBrowseGameList = 17,
    CodeGameList = 18,
    CodeBrowseDownloadList = 19,
    CodeDownloadList = 20,
    CodeDownloadStatus = 21,
    CodeDownloadProgress = 22,
    CodeSaveGame = 23,
    CodeAddDownload = 24,
    CodeDeleteDownload = 25,
    CodePauseDownload = 26,
    CodeUnused25 = 27,
    CodeResumeDownload = 28,
    CodeDownloadFinished = 29,
    CodeDeviceLogin = 30,
    CodeLogout = 31,
    CodeOpenPage = 32,
    CodeShowLogin = 33,
    CodeSession = 34,
    CodeOpen = 35,
    CodeGameShutdown = 36,
    CodeUpdateSettings = 37,
    CodeGetSettings = 38,
    CodeSettings = 39,
    CodeStartUpgrade = 40,
    CodeCheckVersion = 41,
    CodeVersion = 42,
    CodeQuit = 43,
    CodeForwardOptions = 44,
    CodeDeleteMessage = 45,
    CodeGetMessages = 46,
    CodeMessageList = 47,
    CodeShowPCDetect = 48,
    CodeInstallFailed = 49,
    CodeLocateGame = 50,
    CodeUpdateGame = 51,
    CodeGetLevel = 52,
    CodeLevel = 53,
    CodeShutdownGame = 54,  // service to a game's own queue
};

constexpr CommandCode kFirstCommandCode = 1;
constexpr CommandCode kLastCommandCode = 54;

// The id that travels for a code; 0 for a code outside 1..54.
CommandId CommandIdForCode(CommandCode code);

// Which program's queue a message goes to.
enum class CommandReceiver : uint8_t {
    kNone,     // no program has a row for it: dropped
    kService,  // "service_queue"
    kClient,   // "browser_queue"
    kGame,     // the queue a running game creates under its key
};

enum class PayloadKind : uint8_t {
    kText,        // a text and its NUL
    kWord,        // a fixed word (see `word` and `length`)
    kRecord,      // one fixed-size record
    kRecordList,  // records of one kind closed by an all-zero record
    kAny,         // not read by the receiver
};

struct CommandInfo {
    CommandCode code;  // 0 for an id that has no code
    CommandId id;
    const char* name;
    CommandReceiver receiver;
    PayloadKind payload;
    uint32_t recordSize;  // kRecord, kRecordList
    const char* word;     // kWord
    uint32_t length;      // kWord: bytes sent
};

// One row per code 1..54, in code order.
extern const CommandInfo CommandCodeTable[kLastCommandCode];
// Ids received without a code of their own (sent by no program of ours).
extern const CommandInfo kUncodedCommands[1];

const CommandInfo* FindCommandByCode(CommandCode code);

// The ids the programs' command tables hold, in table order.
constexpr CommandId kServiceCommandIds[] = {
    CmdLaunchGame,       CmdInstallGame,    CmdOpenGameFolder, CmdIgnored7,
    CmdSetGameExtra,     CmdDeviceLogin,    CmdLogout,         CmdOpen,
    CmdFetchAvatar,      CmdShutdown,       CmdIgnored10,      CmdIgnored13,
    CmdSetOnlineSeconds, CmdReportStatText, CmdBrowseGameList, CmdBrowseDownloadList,
    CmdDownloadStatus,   CmdSaveGame,       CmdAddDownload,    CmdPauseDownload,
    CmdResumeDownload,   CmdDeleteDownload, CmdReportStat,     CmdUpdateSettings,
    CmdGetSettings,      CmdStartUpgrade,   CmdCheckVersion,   CmdQuit,
    CmdForwardOptions,   CmdDeleteMessage,  CmdGetMessages,    CmdShowLogin,
    CmdUpdateGame,       CmdGetLevel,
};
static_assert(sizeof(kServiceCommandIds) / sizeof(CommandId) == 34);

constexpr CommandId kClientCommandIds[] = {
    CmdShutdown,     CmdLaunchGame,       CmdGameInstalled,    CmdGameRunning,  CmdGameList,
    CmdDownloadList, CmdDownloadProgress, CmdDownloadFinished, CmdAvatarReady,  CmdGameShutdown,
    CmdOpenPage,     CmdSettings,         CmdMessageList,      CmdShowPCDetect, CmdVersion,
    CmdSession,      CmdInstallFailed,    CmdLocateGame,       CmdLevel,
};
static_assert(sizeof(kClientCommandIds) / sizeof(CommandId) == 19);

// A game's queue takes only the shut-down notice.
constexpr CommandId kGameCommandIds[] = {CmdShutdown};

// Fixed payload words. Each is sent with its NUL, except "Browse download
// list", of which only the first 17 bytes travel.
inline constexpr char kWordAvatarReady[] = "OK";
inline constexpr char kWordBrowseGameList[] = "Browse game list";
inline constexpr char kWordBrowseDownloadList[] = "Browse download list";
constexpr uint32_t kBrowseDownloadListLength = 17;
inline constexpr char kWordStatus[] = "status";
inline constexpr char kWordGameShutdown[] = "Game Shutdown";
inline constexpr char kWordLogout[] = "logout";
inline constexpr char kWordLibrary[] = "library";
inline constexpr char kWordNeedLogin[] = "need-login";
inline constexpr char kWordOpen[] = "open";
inline constexpr char kWordSettings[] = "settings";
inline constexpr char kWordUpgrade[] = "upgrade";
inline constexpr char kWordQuit[] = "quit";
inline constexpr char kWordHistory[] = "history";
inline constexpr char kWordLevel[] = "level";
inline constexpr char kWordServiceShutdown[] = "service shutdown";

// Record lists travel in messages of at most this many records plus the
// closing zero record, so that no frame passes the reader's 51,200 bytes.
constexpr uint32_t kGameRecordsPerMessage = 14;
constexpr uint32_t kMessageRecordsPerMessage = 13;
static_assert((kGameRecordsPerMessage + 1) * sizeof(GameRecord) + kCommandFrameHeaderSize <=
              kQueueReceiveBuffer);
static_assert((kMessageRecordsPerMessage + 1) * sizeof(MessageRecord) + kCommandFrameHeaderSize <=
              kQueueReceiveBuffer);

// Sends `count` records (the caller's array needs no closing record; the
// messages get their own) with SendCommand(code, ...). False when a message
// could not be made.
bool SendGameRecordList(CommandCode code, const GameRecord* records, uint32_t count,
                        const char* queueName = kBrowserQueueName);
bool SendMessageRecordList(CommandCode code, const MessageRecord* records, uint32_t count,
                           const char* queueName = kBrowserQueueName);

// A text payload read with its bound: the bytes up to the first NUL or the
// payload's end.
std::string PayloadText(const char* data, uint32_t length);

// Copies a record out of a payload; false when the payload is too short.
template <class Record>
bool PayloadRecord(const char* data, uint32_t length, Record* out) {
    if (!data || !out || length < sizeof(Record)) return false;
    std::memcpy(out, data, sizeof(Record));
    return true;
}

// Whole records a list payload holds (the closing zero record included).
template <class Record>
uint32_t PayloadRecordCount(uint32_t length) {
    return static_cast<uint32_t>(length / sizeof(Record));
}
