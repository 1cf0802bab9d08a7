/*
 * Hands the process's threads consistent snapshots of the shared state and applies their changes
 * under one mutex. Getters copy while holding it, so a caller's copy goes stale as soon as another
 * thread writes. Two separate getter calls may straddle a change of game; fields that must match
 * come from one running_game() copy. The mutex is not recursive, so no method here calls another
 * locking one while holding it.
 */
#include "service/service_context.h"

#include <algorithm>
#include <cstdint>

ServiceContext& ServiceContext::Instance() {
    static ServiceContext context;
    return context;
}

std::uint32_t RunningGame::PlayedSeconds() const {
    // The cast drops fractions, so 59.9 seconds count as 59; the clamp keeps the narrowing below
    // from wrapping.
    const auto played =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(played, 0, UINT32_MAX));
}

RunningGame ServiceContext::running_game() const {
    std::lock_guard<std::mutex> guard(fields_);
    return game_;
}

void ServiceContext::set_running_game(RunningGame game) {
    std::lock_guard<std::mutex> guard(fields_);
    game_ = std::move(game);
}

std::string ServiceContext::game_id() const {
    std::lock_guard<std::mutex> guard(fields_);
    return game_.game_id;
}

std::string ServiceContext::game_name() const {
    std::lock_guard<std::mutex> guard(fields_);
    return game_.game_name;
}

std::uint32_t ServiceContext::game_row_id() const {
    std::lock_guard<std::mutex> guard(fields_);
    return game_.game_row_id;
}

void ServiceContext::set_game_extra(std::string extra) {
    std::lock_guard<std::mutex> guard(fields_);
    game_.game_extra = std::move(extra);
}

// Writes even when no game runs; the next set_running_game replaces the value with the whole row.
void ServiceContext::set_online_seconds(std::uint32_t seconds) {
    std::lock_guard<std::mutex> guard(fields_);
    game_.online_seconds = seconds;
}

std::optional<RunningGame> ServiceContext::TakeRunningGame() {
    std::lock_guard<std::mutex> guard(fields_);
    if (!game_.running()) return std::nullopt;
    // Moved-from strings have unspecified contents, so the fresh row assigned next is what makes
    // running() false and a second call return nullopt.
    RunningGame taken = std::move(game_);
    // The start time and online seconds stay: they belong to the last game until the next.
    game_ = RunningGame{};
    game_.online_seconds = taken.online_seconds;
    game_.game_start_time = taken.game_start_time;
    game_.started = taken.started;
    return taken;
}

ServiceSettings ServiceContext::settings() const {
    std::lock_guard<std::mutex> guard(fields_);
    return settings_;
}

void ServiceContext::set_settings(ServiceSettings settings) {
    std::lock_guard<std::mutex> guard(fields_);
    settings_ = std::move(settings);
}

// Prevents the lost update that settings() followed by set_settings() allows when another thread
// writes in between. The callback runs with fields_ held: calling a locking member of this context
// from it would deadlock.
void ServiceContext::UpdateSettings(const std::function<void(ServiceSettings&)>& change) {
    std::lock_guard<std::mutex> guard(fields_);
    change(settings_);
}

std::optional<OptionBuffer> ServiceContext::option_buffer() const {
    std::lock_guard<std::mutex> guard(fields_);
    return option_buffer_;
}

void ServiceContext::set_option_buffer(std::optional<OptionBuffer> buffer) {
    std::lock_guard<std::mutex> guard(fields_);
    option_buffer_ = buffer;
}

std::vector<MessageRecord> ServiceContext::messages() const {
    std::lock_guard<std::mutex> guard(fields_);
    return messages_;
}

void ServiceContext::set_messages(std::vector<MessageRecord> messages) {
    std::lock_guard<std::mutex> guard(fields_);
    messages_ = std::move(messages);
}

// The atomics are reset after fields_ is released, so a concurrent reader can see cleared texts
// beside old flags. The session mutex is not taken here.
void ServiceContext::Reset() {
    {
        std::lock_guard<std::mutex> guard(fields_);
        ssid_.clear();
        sid_.clear();
        user_name_.clear();
        error_text_.clear();
        install_source_.clear();
        disk_id_text_.clear();
        game_ = RunningGame{};
        settings_ = ServiceSettings{};
        option_buffer_.reset();
        messages_.clear();
    }
    need_login = false;
    quit = false;
    first_run = false;
    logged_out = false;
    forward_options = false;
    forward_launch = false;
    silent = false;
    ping_thread_id = 0;
    level = -1;
    experience = 0;
    next_level_experience = 0;
}
