// The setup download shared by the updater and the launcher: the main setup program is
// fetched from the download server into the file-cache folder with resume across attempts
// and runs, and is run when its signature verifies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr char kSetupFileName[] = "qor_main_setup.exe";
inline constexpr char kPartialSuffix[] = ".dl_";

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
    kDownloadCancelled = -99,
};

// One attempt's progress, handed to libcurl as the progress function's data.
struct DownloadProgressContext {
    double transferBytes = 0;  // what the current transfer reported so far
    double resumeOffset = 0;   // the partial file's size when the transfer started
    void (*hook)(double total, double done) = nullptr;
    std::atomic<std::uint8_t>* cancel = nullptr;
};

// The write function's data: the partial file, and what is known of the reply.
struct DownloadWriteTarget {
    std::FILE* file = nullptr;
    void* easy = nullptr;  // the transfer's CURL handle, to read the reply's status
    bool checked = false;  // the status was looked at for this transfer
    bool discard = false;  // the reply is not the file: its body is dropped
};

// Where the setup is downloaded: the installation's file-cache folder, or, on a machine
// without an installation, a private cache folder of the user's.
std::string SetupDownloadFolder();

// The settings a setup download needs that the installation lacks, by name, joined with
// ", "; empty when it has them all.
std::string MissingSetupSettings();

int DownloadThreadProc(void* parameter);
// Repeats DownloadSetupOnce until it is done or cancelled, waiting between attempts.
int DownloadSetup(const std::string& folder);
int DownloadSetupOnce(const std::string& folder);

std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* target);
int DownloadProgressCallback(void* context, double totalNow, double doneNow, double uploadTotal,
                             double uploadNow);
void OnDownloadProgress(double total, double done);

// Verifies the downloaded setup and runs the verified copy, then closes the windows.
void RunSetupAndExit();

// Test knobs: the address of the setup (default: the download server's), and the pause
// between attempts and between transfers of one attempt (default one second).
void SetSetupUrlForTesting(std::string url);
void SetRetryPauseForTesting(std::chrono::milliseconds pause);
std::string SetupUrl();
