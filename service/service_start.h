// The service's start: options, the single instance and the hand-over from a second
// instance, the start-up work of the first instance, and starting the client and the
// updater. Also the few context operations around a running game.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/queue_manager.h"

inline constexpr char ServiceMutexName[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";
inline constexpr char ClientMutexName[] = "3d789abb-8353-4a76-a9eb-1c03e0809cd4";
inline constexpr char UpdaterMutexName[] = "589BBC32-C44A-4463-B12F-9586DC0D1A4A";
inline constexpr char GameMutexName[] = "a91c2fba-2c88-4c39-9251-c3f33edb3bc4";

// The client's standard error, in the user files folder; the client before keeps its log as
// this name followed by ".1".
inline constexpr char kClientLogName[] = "qorclient.log";

// Results of StartService.
inline constexpr std::uint32_t kStartFirstInstance = 1;
inline constexpr std::uint32_t kStartSecondInstance = 2;
inline constexpr std::uint32_t kStartDatabaseFailed = 4;
inline constexpr std::uint32_t kStartBadOptions = 15;

// What the first instance starts besides its own state; later parts of the service fill
// these in. Without them, frames on "service_queue" are dropped and no ping thread runs.
struct ServiceStartHooks {
    QueueCallback on_service_frame;
    // Starts the ping thread; its thread id.
    std::function<std::uint32_t()> start_ping;
};

// Reads the options "Usg:t:G:" from the start: 1, or 15 for -U, -g or -t after -G.
std::uint32_t ParseServiceOptions(int argc, char* const argv[]);
// The context's option buffer, zero-filled, unless there is one.
void AllocOptionBuffer();
// 1 when this process is the only service (it now holds the name); 2 when another runs.
std::uint32_t CheckSingleInstance();
// Sends the option buffer (code 44) when -U was given with -g and -t texts.
void ForwardOptionsToService();
// Sends the -G game id (code 2) to the running service.
void ForwardLaunchGame();

// S1-S10 of the start: 1 first instance ready, 2 another instance runs (options
// forwarded), 15 bad options, 4 the database could not be opened.
std::uint32_t StartService(const std::string& program_folder, int argc, char* const argv[],
                           const ServiceStartHooks& hooks = {});

// Starts the client with the session (or hands a running client the session or the page).
// page: a channel word, or a channel word, a blank and a page address. False when a client
// should have been started and was not (the user was told).
bool StartClientProcess(const std::optional<std::string>& page);
// Starts the updater unless it runs. False when it could not be started (the user was told).
bool StartUpdaterProcess();

// The argv StartClientProcess starts the client with; nullopt for a user name that cannot
// travel (blanks or control bytes).
std::optional<std::vector<std::string>> ClientArguments(const std::string& client_path,
                                                        const std::string& user_name,
                                                        const std::optional<std::string>& page);

bool IsGameRunning();
bool IsClientRunning();

// The game told the service that it ended: the running game's play time is saved (only
// the first of two concurrent ends of one game saves it), its row cleared, and the client
// told in every case. The result is that of the send.
bool GameExited();
// The ping thread saw the recorded game end: as GameExited, but only when a game was
// recorded and this call took it; false otherwise and nothing is sent.
bool WatchedGameExited();
// The client is told that the game ended (code 36).
bool SendGameShutdown();
// True when the service may quit; asks the user when a game runs.
bool ConfirmExit();

// Builds the device serial text; always 1.
std::uint32_t InitDeviceSerial();
// The install source: setting "oem", else "source".
void ReadInstallSource();
std::string GetErrorText();

// Set by the program: stops and joins the threads that use the database. StopService calls
// it once the game and the client were told, before the database is closed.
void SetServiceThreadsStop(std::function<void()> stop);

// The stop work of the service: quit set, a running game's time saved and reported, the
// game and the client told, the service's threads stopped, the database closed. Always true.
bool StopService();
