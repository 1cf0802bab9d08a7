/*
 * Appends steps to a trace file and has the result window's picture saved, each only when its
 * variable is set.
 */
#include "tests/driver/pc_detect_trace.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "tests/driver/window_driver.h"

void TracePCDetectStep(const std::string& line) {
    static std::mutex mutex;
    const char* path = std::getenv("QOR_PCDETECT_TRACE");
    if (path == nullptr || *path == '\0') return;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

void SnapshotPCDetectResult(HWND hwnd) {
    const char* path = std::getenv("QOR_PCDETECT_SNAPSHOT");
    if (path == nullptr || *path == '\0') return;
    // Traced from the callback, so the step appears only after the picture has its final name.
    SaveWindowPictureLater(hwnd, path, 600, [] { TracePCDetectStep("snapshot"); });
}
