/*
 * Carries the service's UI requests to the real windows. Message boxes and balloons are turned
 * into Windows flags and defaults here, login-window calls pass to free functions of the same
 * names, and ImLogin goes to the messaging module. The class holds no state of its own.
 */
#include "service/ui/window_service_ui.h"

#include <string>

#include "platform/duilib/driver_hook.h"
#include "platform/duilib/duilib.h"
#include "service/db/user_data.h"
#include "service/im_module.h"
#include "service/ui/frame_window_wnd.h"
#include "service/ui/service_tray.h"

using namespace DuiLib;

namespace {

UINT BoxType(const MessageBoxRequest& request) {
    UINT type = request.buttons == MessageBoxButtons::kOkCancel ? MB_OKCANCEL : MB_OK;
    // Both kinds share one Windows icon; any other value shows none.
    if (request.icon == MessageBoxIcon::kExclamation || request.icon == MessageBoxIcon::kWarning) {
        type |= MB_ICONEXCLAMATION;
    }
    if (request.system_modal) type |= MB_SYSTEMMODAL;
    if (request.foreground) type |= MB_SETFOREGROUND;
    return type;
}

}  // namespace

WindowServiceUi::WindowServiceUi() { TellDriver(DriverMoment::kServiceWindowsMade); }
WindowServiceUi::~WindowServiceUi() = default;

MessageBoxAnswer WindowServiceUi::ShowMessageBox(const MessageBoxRequest& request) {
    HWND owner = nullptr;
    if (std::shared_ptr<CFrameWindowWnd> login = LoginWindow()) owner = login->GetHWND();
    // With a null caption Windows supplies its own default title, whereas an empty string would
    // leave the title blank.
    const char* caption = request.caption.empty() ? nullptr : request.caption.c_str();
    const int answer = MessageBox(owner, request.text.c_str(), caption, BoxType(request));
    // Only IDCANCEL counts as a refusal; every other result becomes kOk.
    return answer == IDCANCEL ? MessageBoxAnswer::kCancel : MessageBoxAnswer::kOk;
}

void WindowServiceUi::ShowBalloon(const std::string& text, const std::string& title, int seconds) {
    // Zero or negative seconds fall back to 10.
    ServiceTray().ShowBalloon(text.c_str(), title.c_str(), NIIF_NONE,
                              static_cast<UINT>(seconds > 0 ? seconds : 10));
}

void WindowServiceUi::ShowLoginWindow(const std::string& reason) {
    // The handlers forget the cached credentials before they show the form after a
    // logout; a form without them is cleared, so no old password stays in it.
    std::string name, password;
    // Only the result matters here; the loaded name and password are dropped on return.
    const bool cached = LoadCachedCredentials(name, password) == kDbOk;
    ::ShowLoginWindow(!cached, reason);
}

// The leading :: picks the free function; without it each of these methods would call itself.
void WindowServiceUi::BackToLogin() { ::BackToLogin(); }
void WindowServiceUi::CloseAllWindows() { ::CloseAllWindows(); }
void WindowServiceUi::CloseLoginFrame() { ::CloseLoginFrame(); }

void WindowServiceUi::ImLogin(const std::string& user_name, const std::string& password) {
    ImModule::Instance().Login(user_name, password);
}
