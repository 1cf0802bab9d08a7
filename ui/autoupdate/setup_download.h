// The setup download shared by the updater and the launcher: the main setup program is
// fetched from the download server into the file-cache folder with resume across attempts
// and runs, and is run when its signature verifies. A resumed transfer must continue the
// same file: beside the partial file, "<partial>.info" keeps the whole file's size and the
// server's validators, sent back as If-Range and compared with every partial reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr char kSetupFileName[] = "qor_main_setup.exe";
inline constexpr char kPartialSuffix[] = ".dl_";
inline constexpr char kPartialInfoSuffix[] = ".info";
// Attempts in a row that add nothing to the partial file, or end too slow, before the
// download gives up.
inline constexpr int kMaxFruitlessAttempts = 10;

// The slowest an attempt may go: over every stretch of `floor_period` (reconnects and
// pauses between transfers included) at least `floor_bytes_per_second` on average must
// arrive, else the attempt ends as failed (kDownloadTooSlow). The programs use the defaults.
struct SetupDownloadLimits {
    long long floor_bytes_per_second = 1024;
    std::chrono::milliseconds floor_period{60000};
};

// Set to 1 by the cancel dialog or the progress window; never cleared.
extern std::atomic<std::uint8_t> CancelRequested;

// Result codes of one download attempt.
enum DownloadResult : int {
    kDownloadDone = 1,
    kDownloadAgain = 0,
    kDownloadFileError = -1,
    kDownloadInitFailed = -2,
    kDownloadNoMulti = -3,
    kDownloadNoEasy = -4,
    kDownloadTransferError = -5,
    kDownloadBadStatus = -6,
    kDownloadWaitFailed = -7,
    kDownloadNotConfigured = -8,
    kDownloadBadReply = -9,       // a reply that is not the part of the file that was asked for
    kDownloadUnsafeFolder = -10,  // others can write to the download folder
    kDownloadNotVerified = -11,   // the downloaded setup's signature does not verify
    kDownloadTooSlow = -12,       // the transfer stayed below the speed floor
    kDownloadTooLarge = -13,      // the file announced is larger than a setup may be
    kDownloadNoSpace = -14,       // the file announced does not fit the free space of the disk
    kDownloadCancelled = -99,
};

// One attempt's progress, handed to libcurl as the progress function's data.
struct DownloadProgressContext {
    double transferBytes = 0;  // what the current transfer reported so far
    double resumeOffset = 0;   // the partial file's size when the transfer started
    void (*hook)(double total, double done) = nullptr;
    std::atomic<std::uint8_t>* cancel = nullptr;
};

// Where the setup is downloaded: the installation's file-cache folder, or, on a machine
// without an installation, a private cache folder of the user's.
std::string SetupDownloadFolder();

// The settings a setup download needs that the installation lacks, by name, joined with
// ", "; empty when it has them all.
std::string MissingSetupSettings();

// The download thread: checks the folder, downloads, and runs the setup when it verifies; a
// setup that does not verify is fetched again from its first byte once. Whatever stops it
// is said in the progress window, which then stays open until the user closes it. Without
// limits, the defaults.
int DownloadThreadProc(const SetupDownloadLimits* limits = nullptr);
// Repeats DownloadSetupOnce until it is done or cancelled, waiting between attempts, and
// gives up after kMaxFruitlessAttempts attempts in a row that added nothing or ended too
// slow; *reason then says why the last one failed. A file too large for a setup or for the
// disk ends it at once.
int DownloadSetup(const std::string& folder, std::string* reason = nullptr,
                  const SetupDownloadLimits& limits = {});
// One attempt. The size the server announces is checked before the first byte is written:
// against the largest setup taken (the setting "max_setup_size" with the signature's room)
// and the free space of the folder's disk. A file too large for a setup is removed.
int DownloadSetupOnce(const std::string& folder, std::string* reason = nullptr,
                      const SetupDownloadLimits& limits = {});

// libcurl's header and write functions: a reply is judged against the request when its
// head is complete, and only the body of a reply that fits reaches the partial file.
std::size_t DownloadHeaderCallback(char* data, std::size_t size, std::size_t count, void* target);
std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* target);
int DownloadProgressCallback(void* context, double totalNow, double doneNow, double uploadTotal,
                             double uploadNow);
void OnDownloadProgress(double total, double done);

// Verifies the downloaded setup in folder and starts the verified copy through its open file,
// then removes the copy. kDownloadDone when it started; else kDownloadNotVerified or
// kDownloadFileError with *reason the text for the window.
int RunSetup(const std::string& folder, std::string* reason);

// Test knob: the pause between attempts and between transfers of one attempt (default one
// second).
void SetRetryPauseForTesting(std::chrono::milliseconds pause);
std::string SetupUrl();
