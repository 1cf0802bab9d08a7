// The popup's tests: the application object, the service's skin, the window's controls,
// and a recording xdg-open first in PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/duilib/duilib.h"
#include "service/ui/remind_wnd.h"
#include "tests/service/message_test_support.h"

namespace popuptest {

namespace fs = std::filesystem;

// Runs the calling thread's Qt events until the condition holds, and returns false on timeout. The
// condition is tested first, so one that already holds returns without processing an event. A
// condition that is constantly false turns the call into a timed pump.
inline bool PumpUntil(const std::function<bool()>& cond, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// The marker for an absent control keeps a wrong name from passing as an empty text.
inline std::string Text(CRemindWnd* w, const char* name) {
    DuiLib::CControlUI* c = w->m_PaintManager.FindControl(name);
    return c != nullptr ? c->GetText().Str() : "<missing>";
}

// False means hidden or not found; the two cannot be told apart here.
inline bool Visible(CRemindWnd* w, const char* name) {
    DuiLib::CControlUI* c = w->m_PaintManager.FindControl(name);
    return c != nullptr && c->IsVisible();
}

// Pages handed to the client.
class PageRecorder {
public:
    // The hook captures this, so the recorder must outlive whatever holds the hook. The lock lets
    // it be called from another thread.
    StartClientHook Hook() {
        return [this](const std::string& page) {
            std::lock_guard<std::mutex> hold(lock_);
            pages_.push_back(page);
        };
    }
    std::vector<std::string> pages() {
        std::lock_guard<std::mutex> hold(lock_);
        return pages_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> pages_;
};

// A stand-in xdg-open first in PATH that writes each argument on a line of its record.
class RecordingOpener {
public:
    // Changes PATH for the whole process, so programs started while this object lives find the
    // script first. A PATH of "/usr/bin" becomes "<folder>/bin:/usr/bin".
    explicit RecordingOpener(const fs::path& folder) : record_(folder / "opened.txt") {
        fs::create_directories(folder / "bin");
        const fs::path script = folder / "bin" / "xdg-open";
        // The script appends, so several openings add up in one record and an unexpected one stays
        // visible.
        msgtest::WriteFile(script,
                           "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                               record_.string() + "'\n");
        chmod(script.c_str(), 0755);
        saved_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
        setenv("PATH", ((folder / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    ~RecordingOpener() { setenv("PATH", saved_path_.c_str(), 1); }
    std::string record() const { return msgtest::ReadFile(record_); }

private:
    fs::path record_;
    std::string saved_path_;
};

// Clears the paint manager's instance and points it at the service's skin. Derived fixtures call
// this SetUp before they create a window, which needs the skin path.
class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        DuiLib::CPaintManagerUI::SetInstance(nullptr);
        DuiLib::CPaintManagerUI::SetResourcePath(QOR_SERVICE_SKIN_DIR);
    }
};

}  // namespace popuptest
