/*
 * Holds the command table and builds the messages that carry record lists. A sender's code indexes
 * the table directly, and the row found gives the id that travels, the receiver and the payload's
 * form. Long lists are cut into several messages, each closed by its own zero record and passed to
 * SendCommand in order. PayloadText is the receiving side's bounded way to read a text.
 */
#include "core/command_catalogue.h"

#include <new>

namespace {

using R = CommandReceiver;
using P = PayloadKind;

// Size, word and length stay empty, since a text's length is known only when it is sent.
constexpr CommandInfo Text(CommandCode code, CommandId id, const char* name, R to) {
    return {code, id, name, to, P::kText, 0, nullptr, 0};
}
constexpr CommandInfo Any(CommandCode code, CommandId id, const char* name, R to) {
    return {code, id, name, to, P::kAny, 0, nullptr, 0};
}
// N is deduced from the array and counts the closing NUL, so "OK" gives length 3 and "status"
// gives 7. A word that must travel shorter than its array needs a row written out in braces, as
// the download list request has.
template <std::size_t N>
constexpr CommandInfo Word(CommandCode code, CommandId id, const char* name, R to,
                           const char (&word)[N]) {
    return {code, id, name, to, P::kWord, 0, word, static_cast<uint32_t>(N)};
}
// recordSize comes from the record type, so the row follows when the struct changes.
template <class Record>
constexpr CommandInfo One(CommandCode code, CommandId id, const char* name, R to) {
    return {code, id, name, to, P::kRecord, sizeof(Record), nullptr, 0};
}
// recordSize is the size of one element; the row does not hold a count, because that varies by
// message.
template <class Record>
constexpr CommandInfo List(CommandCode code, CommandId id, const char* name, R to) {
    return {code, id, name, to, P::kRecordList, sizeof(Record), nullptr, 0};
}

}  // namespace

// The position of a row is its code minus 1, so a new row must go in at its code's place; one out
// of order would make every lookup between the two places return the wrong command. Ids need not
// be unique: codes 16 and 54 both send CmdShutdown, to the client and to a game.
const CommandInfo CommandCodeTable[kLastCommandCode] = {
    Any(CodeIgnored7, CmdIgnored7, "CmdIgnored7", R::kService),
    Text(CodeLaunchGame, CmdLaunchGame, "CmdLaunchGame", R::kService),
    Text(CodeInstallGame, CmdInstallGame, "CmdInstallGame", R::kService),
    Text(CodeGameInstalled, CmdGameInstalled, "CmdGameInstalled", R::kClient),
    Text(CodeOpenGameFolder, CmdOpenGameFolder, "CmdOpenGameFolder", R::kService),
    Text(CodeSetGameExtra, CmdSetGameExtra, "CmdSetGameExtra", R::kService),
    Any(CodeIgnored10, CmdIgnored10, "CmdIgnored10", R::kService),
    Any(CodeUnused11, CmdUnused11, "-", R::kNone),
    Any(CodeIgnored13, CmdIgnored13, "CmdIgnored13", R::kService),
    Any(CodeUnused14, CmdUnused14, "-", R::kNone),
    Text(CodeFetchAvatar, CmdFetchAvatar, "CmdFetchAvatar", R::kService),
    Word(CodeAvatarReady, CmdAvatarReady, "CmdAvatarReady", R::kClient, kWordAvatarReady),
    // Bytes 0-99 are not read; a text follows.
    Any(CodeReportStat, CmdReportStat, "CmdReportStat", R::kService),
    // Bytes 0-99 are not read; a u32 follows.
    Any(CodeSetOnlineSeconds, CmdSetOnlineSeconds, "CmdSetOnlineSeconds", R::kService),
    // Bytes 0-103 are not read; a text follows.
    Any(CodeReportStatText, CmdReportStatText, "CmdReportStatText", R::kService),
    Text(CodeShutdown, CmdShutdown, "CmdShutdown", R::kClient),
    Word(CodeBrowseGameList, CmdBrowseGameList, "CmdBrowseGameList", R::kService,
         kWordBrowseGameList),
    List<GameRecord>(CodeGameList, CmdGameList, "CmdGameList", R::kClient),
    {CodeBrowseDownloadList, CmdBrowseDownloadList, "CmdBrowseDownloadList", R::kService, P::kWord,
     0, kWordBrowseDownloadList, kBrowseDownloadListLength},
    List<GameRecord>(CodeDownloadList, CmdDownloadList, "CmdDownloadList", R::kClient),
    Word(CodeDownloadStatus, CmdDownloadStatus, "CmdDownloadStatus", R::kService, kWordStatus),
    List<GameRecord>(CodeDownloadProgress, CmdDownloadProgress, "CmdDownloadProgress", R::kClient),
    One<GameRecord>(CodeSaveGame, CmdSaveGame, "CmdSaveGame", R::kService),
    One<GameRecord>(CodeAddDownload, CmdAddDownload, "CmdAddDownload", R::kService),
    One<GameRecord>(CodeDeleteDownload, CmdDeleteDownload, "CmdDeleteDownload", R::kService),
    One<GameRecord>(CodePauseDownload, CmdPauseDownload, "CmdPauseDownload", R::kService),
    Any(CodeUnused25, CmdUnused25, "-", R::kNone),
    One<GameRecord>(CodeResumeDownload, CmdResumeDownload, "CmdResumeDownload", R::kService),
    Text(CodeDownloadFinished, CmdDownloadFinished, "CmdDownloadFinished", R::kClient),
    One<LoginRecord>(CodeDeviceLogin, CmdDeviceLogin, "CmdDeviceLogin", R::kService),
    Word(CodeLogout, CmdLogout, "CmdLogout", R::kService, kWordLogout),
    Text(CodeOpenPage, CmdOpenPage, "CmdOpenPage", R::kClient),
    Word(CodeShowLogin, CmdShowLogin, "CmdShowLogin", R::kService, kWordNeedLogin),
    One<LoginRecord>(CodeSession, CmdSession, "CmdSession", R::kClient),
    Text(CodeOpen, CmdOpen, "CmdOpen", R::kService),
    Word(CodeGameShutdown, CmdGameShutdown, "CmdGameShutdown", R::kClient, kWordGameShutdown),
    One<SettingsRecord>(CodeUpdateSettings, CmdUpdateSettings, "CmdUpdateSettings", R::kService),
    Word(CodeGetSettings, CmdGetSettings, "CmdGetSettings", R::kService, kWordSettings),
    One<SettingsRecord>(CodeSettings, CmdSettings, "CmdSettings", R::kClient),
    Word(CodeStartUpgrade, CmdStartUpgrade, "CmdStartUpgrade", R::kService, kWordUpgrade),
    Word(CodeCheckVersion, CmdCheckVersion, "CmdCheckVersion", R::kService, kWordUpgrade),
    Text(CodeVersion, CmdVersion, "CmdVersion", R::kClient),
    Word(CodeQuit, CmdQuit, "CmdQuit", R::kService, kWordQuit),
    One<OptionBuffer>(CodeForwardOptions, CmdForwardOptions, "CmdForwardOptions", R::kService),
    One<MessageRecord>(CodeDeleteMessage, CmdDeleteMessage, "CmdDeleteMessage", R::kService),
    Word(CodeGetMessages, CmdGetMessages, "CmdGetMessages", R::kService, kWordHistory),
    List<MessageRecord>(CodeMessageList, CmdMessageList, "CmdMessageList", R::kClient),
    Any(CodeShowPCDetect, CmdShowPCDetect, "CmdShowPCDetect", R::kClient),
    Text(CodeInstallFailed, CmdInstallFailed, "CmdInstallFailed", R::kClient),
    One<GameRecord>(CodeLocateGame, CmdLocateGame, "CmdLocateGame", R::kClient),
    One<GameRecord>(CodeUpdateGame, CmdUpdateGame, "CmdUpdateGame", R::kService),
    Word(CodeGetLevel, CmdGetLevel, "CmdGetLevel", R::kService, kWordLevel),
    One<LevelRecord>(CodeLevel, CmdLevel, "CmdLevel", R::kClient),
    Text(CodeShutdownGame, CmdShutdown, "CmdShutdown", R::kGame),
};

// Code 0 lies below the range FindCommandByCode accepts, so this row cannot be reached through it.
const CommandInfo kUncodedCommands[1] = {
    Text(0, CmdGameRunning, "CmdGameRunning", R::kClient),
};

// Code 2 gives id 3, for example. The result 0 is free to mean "no such code" because the listed
// ids start at 3.
CommandId CommandIdForCode(CommandCode code) {
    const CommandInfo* info = FindCommandByCode(code);
    return info ? info->id : 0;
}

const CommandInfo* FindCommandByCode(CommandCode code) {
    // Both ends are checked before indexing: code 1 reads row 0, code 54 reads row 53, and 0 or 55
    // gives null.
    if (code < kFirstCommandCode || code > kLastCommandCode) return nullptr;
    return &CommandCodeTable[code - kFirstCommandCode];
}

namespace {

// With 14 per message, 30 records go out as 14, 14 and 2, and 28 as 14 and 14 with no extra
// message. perMessage must be above 0, or sent would never advance. Records are copied bytewise,
// so the type must be trivially copyable.
template <class Record>
bool SendRecordList(CommandCode code, const Record* records, uint32_t count, uint32_t perMessage,
                    const char* queueName) {
    // A null array is accepted when count is 0, as nothing is read from it then.
    if (count > 0 && !records) return false;
    bool ok = true;
    uint32_t sent = 0;
    // An empty list still goes out, as the closing record alone.
    do {
        // Comparing the remainder, not sent + perMessage, cannot overflow for a large count.
        const uint32_t n = count - sent < perMessage ? count - sent : perMessage;
        const uint32_t bytes = (n + 1) * static_cast<uint32_t>(sizeof(Record));
        // The closing parentheses zero the buffer, and the extra record at its end stays zero as
        // the closing one.
        char* buffer = new (std::nothrow) char[bytes]();
        // Messages sent in earlier rounds are not taken back, so false can also mean that part of
        // the list went out.
        if (!buffer) return false;
        if (n > 0) std::memcpy(buffer, records + sent, n * sizeof(Record));
        // SendCommand stands before "&& ok" so that later messages are still tried after one
        // fails; the failure stays in ok.
        ok = SendCommand(code, buffer, bytes, queueName) && ok;
        delete[] buffer;
        sent += n;
    } while (sent < count);
    return ok;
}

}  // namespace

bool SendGameRecordList(CommandCode code, const GameRecord* records, uint32_t count,
                        const char* queueName) {
    return SendRecordList(code, records, count, kGameRecordsPerMessage, queueName);
}

bool SendMessageRecordList(CommandCode code, const MessageRecord* records, uint32_t count,
                           const char* queueName) {
    return SendRecordList(code, records, count, kMessageRecordsPerMessage, queueName);
}

std::string PayloadText(const char* data, uint32_t length) {
    if (!data) return std::string();
    // The search stops at length, so the payload needs no NUL: "ab", NUL, "cd" with length 5 gives
    // "ab", and three bytes "abc" give "abc".
    const void* end = std::memchr(data, 0, length);
    return std::string(data, end ? static_cast<const char*>(end) - data : length);
}
