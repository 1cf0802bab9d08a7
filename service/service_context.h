// The service's one process-wide state. Many threads share it: the UI thread, the command
// processor, the "service_queue" reader, the ping thread, the torrent monitor and the
// extraction and messaging threads. Texts and records live behind a small field lock and are
// read as copies; flags and numbers are atomics. `lock` keeps its own meaning: it is taken by
// the torrent monitor pass and the session reset, never just to read a field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "service/db/service_settings.h"

// The running game as one row, so that it is set and cleared as a whole.
struct RunningGame {
    std::string game_id;            // key of the game; also the name of its own queue
    std::string game_name;          // display name
    std::uint32_t game_row_id = 0;  // library row id; 0 = no game runs
    std::string game_extra;
    std::uint32_t online_seconds = 0;
    // The start as a date (seconds since 1970, low 32 bits): what the library shows.
    std::uint32_t game_start_time = 0;
    // The start on the monotonic clock: what play time is measured from.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    bool running() const { return game_row_id != 0 || !game_id.empty(); }
    // Whole seconds since the start. The wall clock set back or forward meanwhile changes
    // nothing: the time is never negative, nor more than the game ran.
    std::uint32_t PlayedSeconds() const;
};

class ServiceContext {
public:
    static ServiceContext& Instance();

    ServiceContext() = default;
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    // Texts, each read as a copy and replaced whole.
#define QOR_SERVICE_TEXT_FIELD(name)                \
    std::string name() const {                      \
        std::lock_guard<std::mutex> guard(fields_); \
        return name##_;                             \
    }                                               \
    void set_##name(std::string value) {            \
        std::lock_guard<std::mutex> guard(fields_); \
        name##_ = std::move(value);                 \
    }
    QOR_SERVICE_TEXT_FIELD(ssid)
    QOR_SERVICE_TEXT_FIELD(sid)
    QOR_SERVICE_TEXT_FIELD(user_name)
    QOR_SERVICE_TEXT_FIELD(error_text)
    QOR_SERVICE_TEXT_FIELD(install_source)
    QOR_SERVICE_TEXT_FIELD(disk_id_text)
#undef QOR_SERVICE_TEXT_FIELD

    // The running game's fields.
    RunningGame running_game() const;
    void set_running_game(RunningGame game);
    std::string game_id() const;
    std::string game_name() const;
    std::uint32_t game_row_id() const;
    void set_game_extra(std::string extra);
    void set_online_seconds(std::uint32_t seconds);
    // Takes the running game's row and clears it, in one step: of two threads noticing the
    // same end, only one gets the row.
    std::optional<RunningGame> TakeRunningGame();

    // The signed-in user's settings row.
    ServiceSettings settings() const;
    void set_settings(ServiceSettings settings);
    // Changes the settings in place under the field lock.
    void UpdateSettings(const std::function<void(ServiceSettings&)>& change);

    // The option buffer of -G, -g and -t; none until an option needs it.
    std::optional<OptionBuffer> option_buffer() const;
    void set_option_buffer(std::optional<OptionBuffer> buffer);

    // The message records last sent to the client.
    std::vector<MessageRecord> messages() const;
    void set_messages(std::vector<MessageRecord> messages);

    // Flags and numbers.
    std::atomic<bool> need_login{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> first_run{false};
    std::atomic<bool> logged_out{false};
    std::atomic<bool> forward_options{false};
    std::atomic<bool> forward_launch{false};
    std::atomic<bool> silent{false};
    std::atomic<std::uint32_t> ping_thread_id{0};
    std::atomic<std::int32_t> level{-1};
    std::atomic<std::int32_t> experience{0};
    std::atomic<std::int32_t> next_level_experience{0};

    // Guards the session between a torrent monitor pass and the session reset.
    std::mutex lock;

    // Every field back to its initial value (tests, and a process that starts over).
    void Reset();

private:
    mutable std::mutex fields_;
    std::string ssid_, sid_, user_name_, error_text_, install_source_, disk_id_text_;
    RunningGame game_;
    ServiceSettings settings_;
    std::optional<OptionBuffer> option_buffer_;
    std::vector<MessageRecord> messages_;
};
