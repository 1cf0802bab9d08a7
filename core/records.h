// Fixed-size records exchanged between the service and the client over the
// queues. Little-endian, zero-filled before they are filled; a text field of
// n bytes carries at most n - 1 characters and its NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Natural alignment gives exactly the wire layout; the asserts below hold it.
struct GameRecord {
    uint32_t game_dlc_id;
    char gd_uuid[100];
    uint32_t gd_type;
    uint32_t is_local;
    char install_name[260];
    char zip_name[260];
    char gd_exe[260];
    char gd_exe_param[260];
    char gd_logo[260];
    char gd_name[100];
    char gd_alias[100];
    uint32_t last_play_time;
    char parent_uuid[100];
    uint32_t progress;
    uint64_t total;
    uint32_t rate;
    uint32_t is_completed;
    uint32_t purge;
    uint32_t is_paused;
    uint32_t is_delete;
    uint32_t is_installed;
    uint32_t archive_format;
    // In the service's progress list only: what keeps the download from going on (one of
    // kTrouble... below); 0 everywhere else.
    uint32_t trouble;
    uint32_t add_time;
    char file_name[260];
    char http_url[1024];
    char download_path[260];
    uint32_t reserved2;

    // Records are the same game when their keys are the same text (case-sensitive).
    bool operator==(const GameRecord& other) const {
        return std::strncmp(gd_uuid, other.gd_uuid, sizeof(gd_uuid)) == 0;
    }
};

// GameRecord::trouble: what keeps a download (or an installation) from going on.
inline constexpr uint32_t kTroubleNone = 0;
inline constexpr uint32_t kTroubleWaitingForServer = 1;  // a source failed; tried again by itself
inline constexpr uint32_t kTroubleServerSilent = 2;      // no data for long: told, still tried
inline constexpr uint32_t kTroubleDiskFull = 3;          // the disk of its folder is full
inline constexpr uint32_t kTroubleWriteFailed = 4;       // its folder cannot be written

// The word after the key in the install-failed notice when the disk was full.
inline constexpr char kInstallFailedDiskFull[] = "disk-full";

struct MessageRecord {
    uint32_t id;
    uint32_t type_code;
    char type[100];
    char From[100];
    char Time[100];
    char Title[100];
    char Content[2048];
    char URL[1024];
};

struct SettingsRecord {
    uint32_t auto_run;
    uint32_t auto_login;
    char download_path[260];
    uint32_t pcconfig_upload;
};

struct LoginRecord {
    char user_name[100];
    char sid[100];
};

struct LevelRecord {
    int32_t level;
    int32_t experience;
    int32_t next_level_experience;
};

struct OptionBuffer {
    char game_id[100];  // -G
    char g_text[100];   // -g
    char t_text[100];   // -t
};

static_assert(sizeof(GameRecord) == 3312);
static_assert(offsetof(GameRecord, game_dlc_id) == 0);
static_assert(offsetof(GameRecord, gd_uuid) == 4);
static_assert(offsetof(GameRecord, gd_type) == 104);
static_assert(offsetof(GameRecord, is_local) == 108);
static_assert(offsetof(GameRecord, install_name) == 112);
static_assert(offsetof(GameRecord, zip_name) == 372);
static_assert(offsetof(GameRecord, gd_exe) == 632);
static_assert(offsetof(GameRecord, gd_exe_param) == 892);
static_assert(offsetof(GameRecord, gd_logo) == 1152);
static_assert(offsetof(GameRecord, gd_name) == 1412);
static_assert(offsetof(GameRecord, gd_alias) == 1512);
static_assert(offsetof(GameRecord, last_play_time) == 1612);
static_assert(offsetof(GameRecord, parent_uuid) == 1616);
static_assert(offsetof(GameRecord, progress) == 1716);
static_assert(offsetof(GameRecord, total) == 1720);
static_assert(offsetof(GameRecord, rate) == 1728);
static_assert(offsetof(GameRecord, is_completed) == 1732);
static_assert(offsetof(GameRecord, purge) == 1736);
static_assert(offsetof(GameRecord, is_paused) == 1740);
static_assert(offsetof(GameRecord, is_delete) == 1744);
static_assert(offsetof(GameRecord, is_installed) == 1748);
static_assert(offsetof(GameRecord, archive_format) == 1752);
static_assert(offsetof(GameRecord, trouble) == 1756);
static_assert(offsetof(GameRecord, add_time) == 1760);
static_assert(offsetof(GameRecord, file_name) == 1764);
static_assert(offsetof(GameRecord, http_url) == 2024);
static_assert(offsetof(GameRecord, download_path) == 3048);
static_assert(offsetof(GameRecord, reserved2) == 3308);

static_assert(sizeof(MessageRecord) == 3480);
static_assert(offsetof(MessageRecord, id) == 0);
static_assert(offsetof(MessageRecord, type_code) == 4);
static_assert(offsetof(MessageRecord, type) == 8);
static_assert(offsetof(MessageRecord, From) == 108);
static_assert(offsetof(MessageRecord, Time) == 208);
static_assert(offsetof(MessageRecord, Title) == 308);
static_assert(offsetof(MessageRecord, Content) == 408);
static_assert(offsetof(MessageRecord, URL) == 2456);

static_assert(sizeof(SettingsRecord) == 272);
static_assert(offsetof(SettingsRecord, auto_run) == 0);
static_assert(offsetof(SettingsRecord, auto_login) == 4);
static_assert(offsetof(SettingsRecord, download_path) == 8);
static_assert(offsetof(SettingsRecord, pcconfig_upload) == 268);

static_assert(sizeof(LoginRecord) == 200);
static_assert(offsetof(LoginRecord, user_name) == 0);
static_assert(offsetof(LoginRecord, sid) == 100);

static_assert(sizeof(LevelRecord) == 12);
static_assert(offsetof(LevelRecord, level) == 0);
static_assert(offsetof(LevelRecord, experience) == 4);
static_assert(offsetof(LevelRecord, next_level_experience) == 8);

static_assert(sizeof(OptionBuffer) == 300);
static_assert(offsetof(OptionBuffer, game_id) == 0);
static_assert(offsetof(OptionBuffer, g_text) == 100);
static_assert(offsetof(OptionBuffer, t_text) == 200);

// Writes text into a fixed field: cut to N - 1 characters, NUL-padded to the end.
template <std::size_t N>
inline void SetRecordText(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n != 0) std::memcpy(field, text.data(), n);  // data() may be null when empty
    std::memset(field + n, 0, N - n);
}

// Reads a fixed field that may lack its NUL (it came from another process).
template <std::size_t N>
inline std::string RecordText(const char (&field)[N]) {
    const void* end = std::memchr(field, 0, N);
    std::size_t n = end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : N;
    return std::string(field, n);
}
