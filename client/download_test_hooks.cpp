/*
 * Takes a snapshot of what the named frame controls show and leaves it at the path the environment
 * variable gives. Without that path, or without a frame, the call does nothing.
 */
#include "client/download_test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "client/client_frame.h"
#include "client/download_window.h"

void NoteDownloadState(CClientFrameWnd* frame) {
    const char* path = std::getenv("QOR_CLIENT_DOWNLOAD_STATE_FILE");
    if (path == nullptr || *path == '\0' || frame == nullptr) return;
    // Callers share one temporary file name, so two at once would mix their lines.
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
    // -1 marks a missing bar, so a bar that stands at 0 can be told from it.
    std::string bar = "-1";
    if (auto* progress = dynamic_cast<DuiLib::CProgressUI*>(frame->Control("jdt"))) {
        bar = std::to_string(progress->GetValue());
    }
    std::string avatar;
    if (auto* button = dynamic_cast<DuiLib::CButtonUI*>(frame->Control("avatar"))) {
        avatar = button->GetNormalImage().GetData();
    }
    const std::string temp = std::string(path) + ".tmp";
    {
        // The block closes the stream, so the text is flushed before the rename.
        std::ofstream out(temp, std::ios::trunc);
        out << "download_visible=" << visible("HorizontalLayoutUIdownload") << "\n"
            << "nodownload_visible=" << visible("HorizontalLayoutUINodownload") << "\n"
            << "downloadstatus=" << text("downloadstatus") << "\n"
            << "level_visible=" << visible("LevelLayout") << "\n"
            << "levellbl=" << text("levellbl") << "\n"
            << "explbl=" << text("explbl") << "\n"
            << "jdt=" << bar << "\n"
            << "avatar=" << avatar << "\n"
            << "downloader_open=" << (CDownloaderWnd::IsOpen() ? 1 : 0) << "\n";
    }
    // On POSIX a rename replaces the target in one step: a reader finds the former snapshot or the
    // new one.
    std::rename(temp.c_str(), path);
}
