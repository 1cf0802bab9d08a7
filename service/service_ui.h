// What the service shows, behind one small interface: message boxes, tray balloons, the
// login window's free functions and the messaging login. The program wires it to its
// windows; tests put a recorder in its place. Nothing here needs a window system.
#pragma once

#include <string>

enum class MessageBoxButtons { kOk, kOkCancel };
enum class MessageBoxIcon { kNone, kExclamation, kWarning };
enum class MessageBoxAnswer { kOk, kCancel };

struct MessageBoxRequest {
    std::string text;
    std::string caption;  // empty: the system's default caption
    MessageBoxButtons buttons = MessageBoxButtons::kOk;
    MessageBoxIcon icon = MessageBoxIcon::kNone;
    bool system_modal = false;
    bool foreground = false;
};

class ServiceUi {
public:
    virtual ~ServiceUi() = default;

    // Shows a modal message box and waits for its answer.
    virtual MessageBoxAnswer ShowMessageBox(const MessageBoxRequest& request) = 0;
    // A balloon on the tray icon, shown for the given seconds.
    virtual void ShowBalloon(const std::string& text, const std::string& title, int seconds) = 0;

    // The login window's free functions. The login window shows with the reason in its form
    // (none when empty). A reason is given only when the service lost the session by itself:
    // the window then comes up without taking the focus, and signs in again by itself while
    // the reason may pass.
    virtual void ShowLoginWindow(const std::string& reason) = 0;
    virtual void BackToLogin() = 0;
    virtual void CloseAllWindows() = 0;
    virtual void CloseLoginFrame() = 0;

    // Signs the user in to instant messaging.
    virtual void ImLogin(const std::string& user_name, const std::string& sid) = 0;
};

// The interface in use; until a program sets one, a quiet one that answers OK to every box
// and writes its text to the standard error stream.
ServiceUi& GetServiceUi();
// Sets the interface (nullptr puts the quiet one back). The object must outlive its use.
void SetServiceUi(ServiceUi* ui);

// Shorthand for the boxes of the service: text, caption and icon, one OK button.
MessageBoxAnswer ShowServiceMessage(const std::string& text, const std::string& caption,
                                    MessageBoxIcon icon);
