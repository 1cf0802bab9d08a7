// The texts the download list, the level bar and the message page put into pages and
// controls, kept apart from the windows so they can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"

// "-" for -1; otherwise hours "小时", minutes "分" and seconds "秒", each only when the rest
// is above its unit (so 3600 gives "60分" and 60 gives "60秒").
std::string FormatDuration(std::int64_t seconds);
// "%.02f" of the bytes in MiB, then "MB".
std::string FormatSizeMB(double bytes);
// "<done>MB/<total>MB" in MiB with two decimals.
std::string FormatProgressSize(double done, double total);

// Seconds left as the page shows it: the bytes still missing at the current rate, rounded up;
// -1 without a rate, while paused and once finished.
std::int64_t DownloadSeconds(const GameRecord& record);
// The bytes there: progress (at most 100) percent of the total.
std::uint64_t DoneBytes(const GameRecord& record);
// The page's speed text: the rate in K/S, or what keeps the download from going on
// (GameRecord::trouble).
std::string DownloadSpeedText(const GameRecord& record);
// Bytes of the regular files below the folder, links not followed; 0 when it is missing.
std::uint64_t DownloadedBytes(const std::string& folder);
// The page call that shows one download's progress: SetGameInfo with its eight arguments,
// every text as an escaped string literal. A finished download without a total shows the
// size of its download folder, all of it done, until it is installed.
std::string SetGameInfoCall(GameRecord record);
// An unfinished download that the engine stopped (a full disk, a folder that cannot be
// written): it waits for the person, not for its server, so the game page offers no
// "downloading" for it.
bool DownloadStopped(const GameRecord& record);
// The title bar's counter text: "  N个任务下载中" and "  N个任务暂停中" for the unfinished
// downloads, then one blank; empty when none is unfinished.
std::string DownloadCounterText(int downloading, int paused);

// A key a page hands in becomes the download's folder name and travels to the service, which
// deletes that folder with the download: only one plain path component of at most 99 bytes,
// without "@" or a blank.
bool IsUsableDownloadKey(const std::string& key);

// "download-action": the word before the separator, compared whole, and the key after it.
enum class DownloadAction { kNone, kStart, kDelete, kPause, kPauseAll, kStartAll };
struct DownloadActionRequest {
    DownloadAction action = DownloadAction::kNone;
    std::string key;
};
DownloadActionRequest ParseDownloadAction(std::string_view argument);

// The level bar: experience * 100 / next-level experience in 64 bits, 0 when the next level
// needs no experience, kept within 0..100.
int LevelBarValue(std::int32_t experience, std::int32_t nextLevelExperience);

// A message text for the message page: every run of CR, LF and backslashes becomes one line
// break; the result is an escaped string literal, so a quote (or U+2028) cannot end it.
std::string MessagePageLiteral(std::string_view text);
// The page call for one message record: AddMessage(id, type, Time, Title, Content, URL).
std::string AddMessageCall(const MessageRecord& record);

// Records of a list payload that may be read: bounded by the payload's size, ending before
// the end record (game lists: game_dlc_id 0 or an empty gd_uuid, as `emptyUuidEnds` says).
std::uint32_t GameRecordsBefore(const char* data, std::uint32_t length, bool emptyUuidEnds);
