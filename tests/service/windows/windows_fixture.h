// A service window test's world: the service test's installation and local portal, the
// real window-backed UI (message boxes go to a recorder), the service skin, the command
// processor, and a stand-in client in the install folder that records how it was started.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_key.h"
#include "platform/duilib/duilib.h"
#include "service/ui/frame_window_wnd.h"
#include "service/ui/service_processor.h"
#include "service/ui/window_service_ui.h"
#include "service_fixture.h"
#include "tests/core/foundation_env.h"

namespace windows_test {

namespace fs = std::filesystem;

// Keeps the GUI thread working until the condition holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void Settle(std::chrono::milliseconds time) {
    PumpUntil([] { return false; }, time);
}

// The real UI with the messaging login recorded (the messaging server is another test's).
class TestWindowUi : public WindowServiceUi {
public:
    void ImLogin(const std::string& user_name, const std::string& password) override {
        std::lock_guard<std::mutex> guard(mutex_);
        im_logins_.push_back(user_name + "/" + password);
    }
    std::vector<std::string> im_logins() {
        std::lock_guard<std::mutex> guard(mutex_);
        return im_logins_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> im_logins_;
};

// Holds a program's single-instance object (a game's, the client's) while it lives.
class MutexHolder {
public:
    explicit MutexHolder(const char* name) {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<foundation_test::Child>(
            std::vector<std::string>{QOR_MUTEX_HOLDER, name}, fds_[0]);
        close(fds_[0]);
        held_ = child_->ReadLine() == "held";
    }
    ~MutexHolder() {
        close(fds_[1]);
        if (child_) child_->Wait();
    }
    bool held() const { return held_; }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<foundation_test::Child> child_;
    bool held_ = false;
};

class WindowsTest : public service_test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        SetServiceUi(&window_ui_);
        previous_boxes_ = DuiLib::SetMessageBoxHost(&boxes_);
        // The stand-in client and updater.
        fs::copy_file(QOR_FAKE_CLIENT, install() / "qorclient");
        fs::copy_file(QOR_FAKE_CLIENT, install() / "qorupdate");
        ASSERT_TRUE(SetSettingValue("browser", "qorclient"));
        record_ = install() / "started.txt";
        SetEnv("QOR_FAKE_CLIENT_RECORD", record_.string());
        ServiceProcessor().Start();
    }

    void TearDown() override {
        ReleaseLoginWindow();
        ServiceProcessor().StopWithin(10000);
        PumpUntil([] { return false; }, std::chrono::milliseconds(30));
        DrainQuit();
        DuiLib::SetMessageBoxHost(previous_boxes_);
        ServiceTest::TearDown();
    }

    // A window's end posts the quit of the message loop; it is taken here so that it ends
    // no later test's modal loop.
    static void DrainQuit() {
        DuiLib::PostQuitMessage(0);
        DuiLib::CPaintManagerUI::MessageLoop();
    }

    // The stand-in client's record of its start (its environment's session id, then its
    // arguments), once it has been written; empty when it was not started in time.
    std::vector<std::string> ClientStart(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::vector<std::string> lines;
        PumpUntil([&] { return fs::exists(record_); }, timeout);
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool ClientStarted() { return fs::exists(record_); }
    void ForgetClientStart() { fs::remove(record_); }

    // Saves the window as build/tests/screens/<name>.png for a person to look at.
    static bool SaveScreenshot(HWND hwnd, const std::string& name) {
        // Control views follow their model on the GUI thread: let them catch up first.
        Settle(std::chrono::milliseconds(150));
        QWidget* widget = DuiLib::WidgetFromHandle(hwnd);
        if (widget == nullptr) return false;
        const fs::path dir = fs::path(QOR_TEST_OUTPUT_DIR) / "screens";
        std::error_code ignored;
        fs::create_directories(dir, ignored);
        const QImage shot = widget->grab().toImage();
        return !shot.isNull() &&
               shot.save(QString::fromStdString((dir / (name + ".png")).string()));
    }

    TestWindowUi window_ui_;
    DuiLib::CMessageBoxRecorder boxes_;
    DuiLib::IMessageBoxHost* previous_boxes_ = nullptr;
    fs::path record_;
};

}  // namespace windows_test
