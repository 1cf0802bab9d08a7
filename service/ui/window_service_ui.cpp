#include "service/ui/window_service_ui.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/duilib/duilib.h"
#include "service/db/user_data.h"
#include "service/im_module.h"
#include "service/ui/frame_window_wnd.h"
#include "service/ui/service_tray.h"

using namespace DuiLib;

namespace {

// The test hook of the file comment in window_service_ui.h: boxes are written to a file
// and answered at once, so a run without a person still gets past them.
class MessageBoxLog : public IMessageBoxHost {
public:
    MessageBoxLog(std::string path, bool cancel) : path_(std::move(path)), cancel_(cancel) {}

    int Show(HWND, const CDuiString& text, const CDuiString& caption, UINT type) override {
        const UINT buttons = type & 0x0F;
        const bool has_cancel = buttons == MB_OKCANCEL;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
                std::fprintf(file, "%s\t%s\t%s\n", OneLine(caption.Str()).c_str(),
                             OneLine(text.Str()).c_str(), has_cancel ? "okcancel" : "ok");
                std::fclose(file);
            }
        }
        return cancel_ && has_cancel ? IDCANCEL : IDOK;
    }

private:
    // Tabs and line ends inside a text would break the one-line record.
    static std::string OneLine(const std::string& text) {
        std::string line = text;
        for (char& c : line) {
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        }
        return line;
    }

    std::mutex mutex_;
    std::string path_;
    bool cancel_;
};

UINT BoxType(const MessageBoxRequest& request) {
    UINT type = request.buttons == MessageBoxButtons::kOkCancel ? MB_OKCANCEL : MB_OK;
    if (request.icon == MessageBoxIcon::kExclamation || request.icon == MessageBoxIcon::kWarning) {
        type |= MB_ICONEXCLAMATION;
    }
    if (request.system_modal) type |= MB_SYSTEMMODAL;
    if (request.foreground) type |= MB_SETFOREGROUND;
    return type;
}

}  // namespace

std::unique_ptr<IMessageBoxHost> MakeMessageBoxLog(const std::string& path, bool answer_cancel) {
    return std::make_unique<MessageBoxLog>(path, answer_cancel);
}

bool InstallMessageBoxLogFromEnvironment() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        const char* path = std::getenv("QOR_MESSAGE_BOX_LOG");
        if (path == nullptr || *path == '\0') return;
        const char* answer = std::getenv("QOR_MESSAGE_BOX_ANSWER");
        const bool cancel = answer != nullptr && std::string(answer) == "cancel";
        // Lives as long as the process: any thread may show a box until the end.
        static std::unique_ptr<IMessageBoxHost> log = MakeMessageBoxLog(path, cancel);
        SetMessageBoxHost(log.get());
        installed = true;
    });
    return installed;
}

WindowServiceUi::WindowServiceUi() { InstallMessageBoxLogFromEnvironment(); }
WindowServiceUi::~WindowServiceUi() = default;

MessageBoxAnswer WindowServiceUi::ShowMessageBox(const MessageBoxRequest& request) {
    HWND owner = nullptr;
    if (std::shared_ptr<CFrameWindowWnd> login = LoginWindow()) owner = login->GetHWND();
    const char* caption = request.caption.empty() ? nullptr : request.caption.c_str();
    const int answer = MessageBox(owner, request.text.c_str(), caption, BoxType(request));
    return answer == IDCANCEL ? MessageBoxAnswer::kCancel : MessageBoxAnswer::kOk;
}

void WindowServiceUi::ShowBalloon(const std::string& text, const std::string& title, int seconds) {
    ServiceTray().ShowBalloon(text.c_str(), title.c_str(), NIIF_NONE,
                              static_cast<UINT>(seconds > 0 ? seconds : 10));
}

void WindowServiceUi::ShowLoginWindow() {
    // The handlers forget the cached credentials before they show the form after a
    // logout; a form without them is cleared, so no old password stays in it.
    std::string name, password;
    const bool cached = LoadCachedCredentials(name, password) == kDbOk;
    ::ShowLoginWindow(!cached);
}

void WindowServiceUi::BackToLogin() { ::BackToLogin(); }
void WindowServiceUi::CloseAllWindows() { ::CloseAllWindows(); }
void WindowServiceUi::CloseLoginFrame() { ::CloseLoginFrame(); }

void WindowServiceUi::ImLogin(const std::string& user_name, const std::string& password) {
    ImModule::Instance().Login(user_name, password);
}
