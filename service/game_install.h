// Installing a finished download (archive extracted on a thread of its own, the
// setup run and waited for) and starting games.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/records.h"
#include "platform/os/game_folder.h"

// A name from the portal as a path below a folder: relative, "\\" read as "/",
// no ".." and no empty result. Nothing when it cannot be one.
std::optional<std::string> RelativeGamePath(const std::string& name);

// The portal's detail of a game into a zero-filled record. False when the portal
// gives none, or a name it gives cannot safely become a path (key and archive name
// one plain component, install and program names relative without "..").
bool GetGameDetail(const std::string& key, GameRecord& record);

// The game's icon (from its logo) and its desktop entry; nothing when the game's name
// or key cannot be one file name, or there is no desktop folder.
void CreateGameShortcut(const GameRecord& record);

class ExtractJob {
public:
    using Callback = std::function<void(const GameRecord& record, bool success)>;
    ExtractJob(Callback callback, const GameRecord& record, std::string user);
    // Starts the extraction thread; the thread owns and frees the job.
    static void Start(std::unique_ptr<ExtractJob> job, std::string setup_program,
                      std::string setup_arguments);

    // Opens the game's folder (the record's download path) and checks it and the download
    // folder; the unpack and the setup then work only through the folder held open.
    bool OpenGameFolder();
    bool ExtractArchive();
    // Runs the setup (install_name below the game's folder, told `program` as its name) once
    // the folders from the download folder down to it are checked again.
    bool RunProcessAndWait(const std::string& program);
    GameRecord& record() { return record_; }
    const std::string& user() const { return user_; }

private:
    static void ExtractionThread(std::unique_ptr<ExtractJob> job);
    Callback callback_;
    GameRecord record_;
    std::string user_;
    std::string setup_program_;
    std::string setup_arguments_;
    os::GameFolder folder_;
    std::string refusal_;  // why the game's folder was refused, for the user
};

void OnExtractionDone(const std::string& user, const GameRecord& record, bool success);

// True while an installation of this key runs.
bool IsInstallRunning(const std::string& key);
// Waits until no installation runs (tests; bounded by the limit).
bool WaitForInstallsForTesting(int limit_ms);
// Shut-down: waits up to the limit for the installations and joins their threads; one
// still running then (a setup the user has not finished) is left. True when all ended.
bool JoinExtractionJobs(int limit_ms);
