// What the service shows, through its real windows: message boxes, the tray's balloons, the
// login window's free functions and the messaging login.
//
// Test hook: when the environment variable QOR_MESSAGE_BOX_LOG names a file, no box is
// shown; each box (these and every other box of the process) appends one line to that file,
// "caption<TAB>text<TAB>buttons" (buttons "ok" or "okcancel"), and is answered at once: OK,
// or what QOR_MESSAGE_BOX_ANSWER names ("ok" or "cancel").
#pragma once

#include <memory>
#include <string>

#include "platform/duilib/message_box.h"
#include "service/service_ui.h"

class WindowServiceUi : public ServiceUi {
public:
    // Reads the test hook's environment.
    WindowServiceUi();
    ~WindowServiceUi() override;

    MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
    void ShowBalloon(const std::string& text, const std::string& title, int seconds) override;
    void ShowLoginWindow() override;
    void BackToLogin() override;
    void CloseAllWindows() override;
    void CloseLoginFrame() override;
    void ImLogin(const std::string& user_name, const std::string& password) override;
};

// The box log of the test hook over the given file, answering Cancel where a box has it when
// answer_cancel is set.
std::unique_ptr<DuiLib::IMessageBoxHost> MakeMessageBoxLog(const std::string& path,
                                                           bool answer_cancel);

// Puts the box log of the test hook in place when the environment asks for it; true when
// it did. WindowServiceUi calls it; a program without one may call it itself.
bool InstallMessageBoxLogFromEnvironment();
