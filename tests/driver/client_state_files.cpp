/*
 * Writes the client's session facts as key=value lines and asks for a picture of the main frame,
 * each only when its environment variable names a file. A state write gathers the frame's flags
 * and control visibility under one lock, fills a sibling .tmp file and renames it over the target,
 * so a reader meets the old state or the new one, whole. The picture is left to
 * SaveWindowPictureLater, which takes it on the GUI thread.
 */
#include "tests/driver/client_state_files.h"

#include <sys/time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "client/client_frame.h"
#include "tests/driver/window_driver.h"

namespace {

std::mutex stateMutex;

// Milliseconds since the process started (from /proc/self/stat's start time).
long long MillisecondsSinceStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, field 2, stands in parentheses and may itself hold blanks or a ')', so
    // counting starts after the last one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::size_t pos = close + 2;
    // pos begins at field 3 and each turn steps past one blank, so 19 turns end at field 22, the
    // start time in clock ticks since boot.
    for (int field = 3; field < 22; ++field) pos = text.find(' ', pos) + 1;
    const long long ticks = std::atoll(text.c_str() + pos);
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    // Both figures count from boot: at 100 ticks a second, an uptime of 50.0 s and 4800 ticks give
    // 50000 - 48000 = 2000 ms.
    return static_cast<long long>(up * 1000.0) - ticks * 1000 / sysconf(_SC_CLK_TCK);
}

}  // namespace

void NoteClientState(CClientFrameWnd* frame) {
    const char* path = std::getenv("QOR_CLIENT_STATE_FILE");
    if (path == nullptr || *path == '\0' || frame == nullptr) return;
    std::lock_guard lock(stateMutex);
    // Set once, by the first call that finds the first page loaded; until then the file says -1.
    static long long splashClosedMs = -1;
    if (splashClosedMs < 0 && frame->firstPageLoaded()) splashClosedMs = MillisecondsSinceStart();
    auto visible = [&](const char* name) {
        DuiLib::CControlUI* control = frame->Control(name);
        return control != nullptr && control->IsVisible() ? 1 : 0;
    };
    const std::string temp = std::string(path) + ".tmp";
    {
        // The enclosing block closes the stream, so everything is flushed before the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << "logged_in=" << (frame->loggedIn() ? 1 : 0) << "\n"
            << "logout_pending=" << (frame->logoutPending() ? 1 : 0) << "\n"
            << "cart=" << frame->cartCount() << "\n"
            << "first_page=" << (frame->firstPageLoaded() ? 1 : 0) << "\n"
            << "splash_closed_ms=" << splashClosedMs << "\n"
            << "small_screen=" << (frame->smallScreen() ? 1 : 0) << "\n"
            << "login_visible=" << visible("login") << "\n"
            << "logout_visible=" << visible("logout") << "\n"
            << "cart_visible=" << visible("cart") << "\n"
            << "alias="
            << (frame->Control("alias") ? frame->Control("alias")->GetText().GetData() : "")
            << "\n";
    }
    std::rename(temp.c_str(), path);
}

void SnapshotClientFrame(CClientFrameWnd* frame) {
    const char* path = std::getenv("QOR_CLIENT_SNAPSHOT");
    if (path == nullptr || *path == '\0' || frame == nullptr ||
        QCoreApplication::instance() == nullptr)
        return;
    // Load ends come on an engine thread; the picture is taken on the GUI thread once the
    // page had time to paint.
    SaveWindowPictureLater(frame->GetHWND(), path, 1500);
}
