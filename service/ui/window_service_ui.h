// What the service shows, through its real windows: message boxes, the tray's balloons, the
// login window's free functions and the messaging login.
#pragma once

#include <memory>
#include <string>

#include "platform/duilib/message_box.h"
#include "service/service_ui.h"

class WindowServiceUi : public ServiceUi {
public:
    // Tells a test build's driver that the service's windows are in place.
    WindowServiceUi();
    ~WindowServiceUi() override;

    MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
    void ShowBalloon(const std::string& text, const std::string& title, int seconds) override;
    void ShowLoginWindow(const std::string& reason) override;
    void BackToLogin() override;
    void CloseAllWindows() override;
    void CloseLoginFrame() override;
    void ImLogin(const std::string& user_name, const std::string& password) override;
};
