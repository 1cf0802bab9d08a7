/*
 * Lets a test drive the download side of the client through files. A timer takes newly appended
 * whole lines from a control file; each can click a control in the frame or in one of its side
 * windows, save a picture or ask for a state write. The state write reads the controls back and
 * replaces a key=value file by rename. The confirm click count links the two halves: commands
 * raise it and the state file reports it.
 */
#include "tests/driver/download_control.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "client/client_frame.h"
#include "client/download_window.h"

namespace {
// Questions answered through "confirm-click".
std::atomic<int> confirmClicks{0};
}  // namespace

void NoteDownloadState(CClientFrameWnd* frame) {
    const char* path = std::getenv("QOR_CLIENT_DOWNLOAD_STATE_FILE");
    if (path == nullptr || *path == '\0' || frame == nullptr) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto visible = [&](const char* name) {
        DuiLib::CControlUI* control = frame->Control(name);
        return control != nullptr && control->IsVisible() ? 1 : 0;
    };
    auto text = [&](const char* name) {
        DuiLib::CControlUI* control = frame->Control(name);
        return control != nullptr ? std::string(control->GetText().GetData()) : std::string();
    };
    // -1 tells a reader that the frame has no progress bar of this name, which a value of 0 could
    // not.
    std::string bar = "-1";
    if (auto* progress = dynamic_cast<DuiLib::CProgressUI*>(frame->Control("jdt"))) {
        bar = std::to_string(progress->GetValue());
    }
    std::string avatar;
    RECT avatarPos{};
    // Without such a button the image stays empty and the position 0,0.
    if (auto* button = dynamic_cast<DuiLib::CButtonUI*>(frame->Control("avatar"))) {
        avatar = button->GetNormalImage().GetData();
        avatarPos = button->GetPos();
    }
    const std::string temp = std::string(path) + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "download_visible=" << visible("HorizontalLayoutUIdownload") << "\n"
            << "nodownload_visible=" << visible("HorizontalLayoutUINodownload") << "\n"
            << "downloadstatus=" << text("downloadstatus") << "\n"
            << "level_visible=" << visible("LevelLayout") << "\n"
            << "levellbl=" << text("levellbl") << "\n"
            << "explbl=" << text("explbl") << "\n"
            << "jdt=" << bar << "\n"
            << "avatar=" << avatar << "\n"
            << "avatar_x=" << avatarPos.left << "\n"
            << "avatar_y=" << avatarPos.top << "\n"
            << "downloader_open=" << (CDownloaderWnd::IsOpen() ? 1 : 0) << "\n"
            << "confirm_open=" << (OpenConfirmWindow() != nullptr ? 1 : 0) << "\n"
            << "confirm_clicks=" << confirmClicks.load() << "\n";
    }
    std::rename(temp.c_str(), path);
}

namespace {

// Sends the click notification straight to the window's manager, so no mouse position matters.
// False for a null window or an unknown name, which lets the caller count only clicks that were
// really sent.
bool ClickIn(DuiLib::WindowImplBase* window, const std::string& name) {
    if (window == nullptr) return false;
    DuiLib::CControlUI* control = window->m_PaintManager.FindControl(name.c_str());
    if (control == nullptr) return false;
    window->m_PaintManager.SendNotify(control, "click");
    return true;
}

void RunTestLine(CClientFrameWnd* frame, const std::string& line) {
    // A line without a blank is a verb alone: substr(0, npos) takes all of it and the argument
    // stays empty. Otherwise everything after the first blank is the argument, so a path may hold
    // blanks.
    const std::size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "click") {
        if (DuiLib::CControlUI* control = frame->Control(argument.c_str())) {
            frame->paintManager().SendNotify(control, "click");
        }
    } else if (verb == "downloader-click") {
        ClickIn(OpenDownloaderWindow(), argument);
    } else if (verb == "zip-click") {
        ClickIn(OpenZipErrorWindow(), argument);
    } else if (verb == "note") {
        NoteDownloadState(frame);
    } else if (verb == "confirm-click") {
        if (ClickIn(OpenConfirmWindow(), argument)) {
            // Raised before the state is written, so that same write already shows the new count.
            ++confirmClicks;
            NoteDownloadState(frame);
        }
    } else if (verb == "downloader-snapshot" || verb == "frame-snapshot") {
        DuiLib::WindowImplBase* window = OpenDownloaderWindow();
        HWND hwnd = verb == "frame-snapshot" ? frame->GetHWND()
                    : window != nullptr      ? window->GetHWND()
                                             : nullptr;
        QWidget* widget = hwnd ? DuiLib::WidgetFromHandle(hwnd) : nullptr;
        if (widget == nullptr) return;
        // QPixmap::save picks the format from the suffix, hence a temporary name ending in .png;
        // the rename then gives the finished picture its requested name, whatever suffix that has.
        widget->grab().save(QString::fromStdString(argument + ".tmp.png"));
        std::rename((argument + ".tmp.png").c_str(), argument.c_str());
    }
}

}  // namespace

void StartDownloadTestControl(CClientFrameWnd* frame) {
    const char* path = std::getenv("QOR_CLIENT_TEST_CONTROL");
    if (path == nullptr || *path == '\0' || frame == nullptr ||
        QCoreApplication::instance() == nullptr)
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    // Shared, so the position reached in the file outlives each tick.
    auto offset = std::make_shared<std::streamoff>(0);
    const std::string file = path;
    QObject::connect(timer, &QTimer::timeout, [frame, file, offset] {
        // From here on the frame pointer may no longer be used.
        if (MainFrame.load() != frame) return;  // the client is quitting
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        in.seekg(*offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only whole lines are taken. If "note\ncli" was read, end is 4, the offset moves on by 5,
        // and "cli" is read again next tick together with its remainder.
        const std::size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        *offset += static_cast<std::streamoff>(end + 1);
        std::size_t start = 0;
        // chunk[end] is a newline, so the find below succeeds on every turn; after the last line
        // start is end + 1 and the loop stops.
        while (start <= end) {
            const std::size_t newline = chunk.find('\n', start);
            RunTestLine(frame, chunk.substr(start, newline - start));
            start = newline + 1;
        }
    });
    timer->start(50);
}
