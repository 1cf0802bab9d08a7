#include "client/download_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "browser/js_string.h"
#include "client/web_api.h"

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
    // The page is given the whole download's time at the current rate, not what is left.
    if (record.rate == 0) return -1;
    return static_cast<std::int64_t>(record.total / record.rate);
}

std::uint64_t DownloadedBytes(const std::string& folder) {
    namespace fs = std::filesystem;
    std::uint64_t bytes = 0;
    std::error_code error;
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

std::string SetGameInfoCall(GameRecord record) {
    // The service keeps no size for a finished download: it is what the download folder holds.
    if (record.is_completed != 0 && record.total == 0) {
        record.total = DownloadedBytes(RecordText(record.download_path));
        record.progress = 100;
    }
    // progress × total ÷ 100 without overflow for any 64-bit total.
    const std::uint64_t done =
        (record.total / 100) * record.progress + (record.total % 100) * record.progress / 100;
    const std::string uuid = RecordText(record.gd_uuid);
    std::string call = "SetGameInfo(";
    call += JsStringLiteral(uuid) + ",";
    call += std::to_string(record.progress) + ",";
    call += JsStringLiteral(FormatLocalTime(record.add_time)) + ",";
    call += JsStringLiteral(FormatDuration(DownloadSeconds(record))) + ",";
    call += JsStringLiteral(
                FormatProgressSize(static_cast<double>(done), static_cast<double>(record.total))) +
            ",";
    call += JsStringLiteral(std::to_string(record.rate / 1024) + "K/S") + ",";
    call += JsStringLiteral(FormatSizeMB(static_cast<double>(done))) + ",";
    call += JsStringLiteral(FormatSizeMB(static_cast<double>(record.total))) + ");";
    return call;
}

std::string DownloadCounterText(int downloading, int paused) {
    if (downloading <= 0 && paused <= 0) return {};
    std::string text;
    if (downloading >= 1) text += "  " + std::to_string(downloading) + "个任务下载中";
    if (paused >= 1) text += "  " + std::to_string(paused) + "个任务暂停中";
    return text + " ";
}

bool IsUsableDownloadKey(const std::string& key) {
    // "@" parts a key from its address in a page command; a blank (which a page's address
    // carries as "%20") has no place in a game's id.
    return key.size() <= sizeof(GameRecord::gd_uuid) - 1 && IsPlainPathComponent(key) &&
           key.find_first_of("@ ") == std::string::npos && key.find("%20") == std::string::npos;
}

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
    const std::int64_t value = static_cast<std::int64_t>(experience) * 100 / nextLevelExperience;
    if (value < 0) return 0;
    if (value > 100) return 100;
    return static_cast<int>(value);
}

std::string MessagePageLiteral(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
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

std::uint32_t GameRecordsBefore(const char* data, std::uint32_t length, bool emptyUuidEnds) {
    if (data == nullptr) return 0;
    const std::uint32_t whole = length / sizeof(GameRecord);
    for (std::uint32_t i = 0; i < whole; ++i) {
        const char* at = data + static_cast<std::size_t>(i) * sizeof(GameRecord);
        if (emptyUuidEnds) {
            if (at[offsetof(GameRecord, gd_uuid)] == '\0') return i;
        } else {
            std::uint32_t id = 0;
            std::memcpy(&id, at + offsetof(GameRecord, game_dlc_id), sizeof(id));
            if (id == 0) return i;
        }
    }
    return whole;
}
