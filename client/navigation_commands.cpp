// The page commands of the session, the outside browser, the cart, the channels and the
// clipboard.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/frame_services.h"
#include "client/navigation_windows.h"
#include "client/page_command_handlers.h"
#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "core/single_instance.h"
#include "platform/duilib/shell_dialogs.h"
#include "platform/os/shell_open.h"

namespace {

// The argument after "client://<name>/", whatever the URL's own first characters are.
std::string PrefixArgument(const char* url, const char* name) {
    if (url == nullptr) return {};
    const std::size_t prefix = std::strlen("client://") + std::strlen(name) + 1;
    const std::size_t length = std::strlen(url);
    return length > prefix ? std::string(url + prefix, length - prefix) : std::string();
}

// Everything after the last "/"; false for a URL without one.
bool LastSlashArgument(const char* url, std::string* argument) {
    if (url == nullptr) return false;
    const char* slash = std::strrchr(url, '/');
    if (slash == nullptr) return false;
    *argument = slash + 1;
    return true;
}

// A decimal count as atoi reads it, held to the int range.
int DecimalCount(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool IsChannelWord(const std::string& word) {
    return word == "store" || word == "library" || word == "info" || word == "community";
}

}  // namespace

void HandleNeedLogin(const char* url) {
    if (url == nullptr) return;
    SendCommand(CodeOpen, "need-login", 11, kServiceQueueName);
}

void HandleLogout(const char* url) {
    if (url == nullptr || CurrentFrame() == nullptr) return;
    if (HWND frame = MainWindowHandle.load()) DuiLib::PostMessage(frame, WM_CONFIRM_LOGOUT, 0, 0);
}

void HandleOpenBrowser(const char* url) {
    const std::string target = PrefixArgument(url, "open-browser");
    // Only a web address goes to the desktop's browser: never a file or another scheme.
    if (os::IsWebUrl(target)) os::ShellOpen(target, os::kOpenWebUrl);
}

void HandleAddCart(const char* url) {
    std::string argument;
    if (!LastSlashArgument(url, &argument)) return;
    if (IFrameServices* frame = CurrentFrame()) frame->SetCartCount(DecimalCount(argument));
}

void HandleRedirectChannel(const char* url) {
    const std::string word = PrefixArgument(url, "redirect-channel");
    IFrameServices* frame = CurrentFrame();
    if (word.empty() || frame == nullptr || !IsChannelWord(word)) return;
    frame->OpenChannelPage(word);
}

void HandleChangeAvatar(const char* url) {
    if (url == nullptr) return;
    if (IFrameServices* frame = CurrentFrame()) frame->PostReloadUserInfo();
}

void HandleCopyToClipboard(const char* url) {
    const std::string text = PrefixArgument(url, "copy-to-clipboard");
    if (text.empty()) return;
    DuiLib::SetClipboardText(text.c_str());
}

void HandleCheckLogin(const char* url) {
    const std::string target = PrefixArgument(url, "check-login");
    IFrameServices* frame = CurrentFrame();
    if (target.empty() || frame == nullptr) return;
    // A script or local address would run in the frame with the asking page's rights.
    if (!os::IsWebUrl(target)) {
        DebugTrace("check-login: not a web address, refused: %s\n", target.c_str());
        return;
    }
    ClientProcessor().Post(new ShowLogonUrlCommand(frame, target));
}

void HandleGameDetail(const char* url) {
    const std::string gameId = PrefixArgument(url, "game-detail");
    IFrameServices* frame = CurrentFrame();
    if (gameId.empty() || frame == nullptr) return;
    {
        std::lock_guard guard(frame->lock());
        if (frame->IsChildOpen(ChildWindow::kDownloader))
            frame->CloseChild(ChildWindow::kDownloader, 1);
    }
    frame->OpenChannelPage(GameDetailRequest(gameId));
}
