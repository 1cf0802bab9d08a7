/*
 * Turns download, level and message records into the texts and numbers that pages and controls
 * show, and reads page commands and list payloads coming the other way. SetGameInfoCall joins the
 * download helpers: DoneBytes gives the bytes, DownloadSeconds builds on it, and the Format
 * functions make the text. The functions keep no state between calls; DownloadedBytes reads the
 * disk. Texts bound for a page pass through JsStringLiteral, directly or by way of
 * MessagePageLiteral.
 */
#include "client/download_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "browser/js_string.h"
#include "client/web_api.h"

// 3725 gives "1小时2分5秒", while 3660 gives "1小时60秒" because the 60 left over is not above a minute.
// 0, or a negative other than -1, gives an empty text.
std::string FormatDuration(std::int64_t seconds) {
    if (seconds == -1) return "-";
    std::string text;
    if (seconds > 3600) {
        text += std::to_string(seconds / 3600) + "小时";
        seconds %= 3600;
    }
    if (seconds > 60) {
        text += std::to_string(seconds / 60) + "分";
        seconds %= 60;
    }
    if (seconds > 0) text += std::to_string(seconds) + "秒";
    return text;
}

// The factor is 1 / 1048576, exact in a double: 1572864 bytes give "1.50MB".
std::string FormatSizeMB(double bytes) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.02fMB", bytes * 9.5367431640625e-7);
    return text;
}

std::string FormatProgressSize(double done, double total) {
    char text[128];
    std::snprintf(text, sizeof(text), "%.02fMB/%.02fMB", done * 9.5367431640625e-7,
                  total * 9.5367431640625e-7);
    return text;
}

std::int64_t DownloadSeconds(const GameRecord& record) {
    // What is left at the current rate; a paused or stalled download has none.
    if (record.rate == 0 || record.is_paused != 0 || record.is_completed != 0) return -1;
    const std::uint64_t done = DoneBytes(record);
    const std::uint64_t left = record.total > done ? record.total - done : 0;
    // Rounds up, so 1001 bytes at 1000 a second take 2 seconds and 0 appears only when nothing is
    // left.
    return static_cast<std::int64_t>((left + record.rate - 1) / record.rate);
}

std::uint64_t DoneBytes(const GameRecord& record) {
    // progress × total ÷ 100 without overflow for any 64-bit total.
    const std::uint64_t progress = std::min<std::uint32_t>(record.progress, 100);
    // Hundreds and remainder are scaled apart: a total of 250 at 50 percent is 2 * 50 + 50 * 50 /
    // 100 = 125. At 100 percent the sum is the exact total.
    return (record.total / 100) * progress + (record.total % 100) * progress / 100;
}

std::string DownloadSpeedText(const GameRecord& record) {
    // A trouble named here hides the rate; otherwise the division drops the fraction, so 1535
    // bytes a second show as "1K/S".
    switch (record.trouble) {
        case kTroubleWaitingForServer:
            return "等待下载服务器…";
        case kTroubleServerSilent:
            return "下载服务器无响应，正在自动重试…";
        case kTroubleDiskFull:
            return "磁盘已满";
        case kTroubleWriteFailed:
            return "无法写入下载文件夹";
        default:
            return std::to_string(record.rate / 1024) + "K/S";
    }
}

std::uint64_t DownloadedBytes(const std::string& folder) {
    namespace fs = std::filesystem;
    std::uint64_t bytes = 0;
    std::error_code error;
    // symlink_status does not follow a link, so a folder that is itself a link counts as 0.
    if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, error))) return 0;
    // Links are not followed: only what the download itself wrote counts.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored))
            bytes += it->file_size(ignored);
    }
    return bytes;
}

// The record is a copy: the total and progress set here do not reach the caller's.
std::string SetGameInfoCall(GameRecord record) {
    // A finished download the engine no longer holds has no size from the service: until it is
    // installed it is what the download folder holds (once installed, the folder holds the
    // game too, and no size is better than a wrong one).
    if (record.is_completed != 0 && record.total == 0 && record.is_installed == 0)
        record.total = DownloadedBytes(RecordText(record.download_path));
    // Set before DoneBytes is asked, so the done size equals the total for a finished download.
    if (record.is_completed != 0) record.progress = 100;
    const std::uint64_t done = DoneBytes(record);
    const std::string uuid = RecordText(record.gd_uuid);
    std::string call = "SetGameInfo(";
    call += JsStringLiteral(uuid) + ",";
    call += std::to_string(record.progress) + ",";
    call += JsStringLiteral(FormatLocalTime(record.add_time)) + ",";
    call += JsStringLiteral(FormatDuration(DownloadSeconds(record))) + ",";
    call += JsStringLiteral(
                FormatProgressSize(static_cast<double>(done), static_cast<double>(record.total))) +
            ",";
    call += JsStringLiteral(DownloadSpeedText(record)) + ",";
    call += JsStringLiteral(FormatSizeMB(static_cast<double>(done))) + ",";
    call += JsStringLiteral(FormatSizeMB(static_cast<double>(record.total))) + ");";
    return call;
}

bool DownloadStopped(const GameRecord& record) {
    return record.is_completed == 0 && record.is_paused != 0 &&
           (record.trouble == kTroubleDiskFull || record.trouble == kTroubleWriteFailed);
}

std::string DownloadCounterText(int downloading, int paused) {
    if (downloading <= 0 && paused <= 0) return {};
    std::string text;
    if (downloading >= 1) text += "  " + std::to_string(downloading) + "个任务下载中";
    if (paused >= 1) text += "  " + std::to_string(paused) + "个任务暂停中";
    return text + " ";
}

// The size limit leaves room for the terminating zero in gd_uuid, so a record holds the key uncut.
bool IsUsableDownloadKey(const std::string& key) {
    // "@" parts a key from its address in a page command; a blank (which a page's address
    // carries as "%20") has no place in a game's id.
    return key.size() <= sizeof(GameRecord::gd_uuid) - 1 && IsPlainPathComponent(key) &&
           key.find_first_of("@ ") == std::string::npos && key.find("%20") == std::string::npos;
}

// Splits "start@g1" into kStart and "g1". "restart@g1", or "start" with nothing after it, matches
// no word and returns kNone with an empty key. The key is handed on unchecked.
DownloadActionRequest ParseDownloadAction(std::string_view argument) {
    DownloadActionRequest request;
    // The word is the text before the separator, compared whole: a key that merely holds
    // "start" or "pause" never picks the action.
    const auto isSeparator = [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) && c != '\0';
    };
    const auto wordAt = [&](std::string_view word) {
        return argument.size() > word.size() && argument.substr(0, word.size()) == word &&
               isSeparator(argument[word.size()]);
    };
    // The longer words go first, because "-" is a separator too: "start-all" would otherwise read
    // as kStart with the key "all".
    for (const auto& [word, action] :
         {std::pair<std::string_view, DownloadAction>{"start-all", DownloadAction::kStartAll},
          {"pause-all", DownloadAction::kPauseAll}}) {
        if (argument == word || wordAt(word)) {
            request.action = action;
            return request;
        }
    }
    for (const auto& [word, action] :
         {std::pair<std::string_view, DownloadAction>{"start", DownloadAction::kStart},
          {"delete", DownloadAction::kDelete},
          {"pause", DownloadAction::kPause}}) {
        if (wordAt(word)) {
            request.action = action;
            request.key = std::string(argument.substr(word.size() + 1));
            return request;
        }
    }
    return request;
}

int LevelBarValue(std::int32_t experience, std::int32_t nextLevelExperience) {
    if (nextLevelExperience <= 0) return 0;
    // 150 of 400 gives 37, the fraction dropped. In 32 bits the product would overflow from an
    // experience of 21474837 on.
    const std::int64_t value = static_cast<std::int64_t>(experience) * 100 / nextLevelExperience;
    if (value < 0) return 0;
    if (value > 100) return 100;
    return static_cast<int>(value);
}

std::string MessagePageLiteral(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    // Stays true through a run, so CR, LF and a backslash between two letters give one line break;
    // the next ordinary character ends the run.
    bool inBreak = false;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '\\') {
            if (!inBreak) plain += '\n';
            inBreak = true;
            continue;
        }
        inBreak = false;
        plain += c;
    }
    return JsStringLiteral(plain);
}

std::string AddMessageCall(const MessageRecord& record) {
    return "AddMessage(" + std::to_string(record.id) + ", " +
           MessagePageLiteral(RecordText(record.type)) + "," +
           MessagePageLiteral(RecordText(record.Time)) + "," +
           MessagePageLiteral(RecordText(record.Title)) + "," +
           MessagePageLiteral(RecordText(record.Content)) + "," +
           MessagePageLiteral(RecordText(record.URL)) + ");";
}

// Returns the index of the end record, which is the count before it: three records with the third
// empty give 2.
std::uint32_t GameRecordsBefore(const char* data, std::uint32_t length, bool emptyUuidEnds) {
    if (data == nullptr) return 0;
    // The division drops a record cut off at the payload's end.
    const std::uint32_t whole = length / sizeof(GameRecord);
    for (std::uint32_t i = 0; i < whole; ++i) {
        const char* at = data + static_cast<std::size_t>(i) * sizeof(GameRecord);
        if (emptyUuidEnds) {
            if (at[offsetof(GameRecord, gd_uuid)] == '\0') return i;
        } else {
            std::uint32_t id = 0;
            // Copied out, as the payload bytes need not be aligned for a direct 32-bit read.
            std::memcpy(&id, at + offsetof(GameRecord, game_dlc_id), sizeof(id));
            if (id == 0) return i;
        }
    }
    return whole;
}
