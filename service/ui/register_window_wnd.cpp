#include "service/ui/register_window_wnd.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "browser/cef_web_browser.h"
#include "browser/client_scheme.h"
#include "browser/js_string.h"
#include "core/md5.h"
#include "core/server_address.h"
#include "core/settings_key.h"
#include "platform/os/path_component.h"
#include "service/db/user_data.h"
#include "service/service_context.h"
#include "service/service_start.h"
#include "service/service_ui.h"
#include "service/ui/frame_window_wnd.h"

using namespace DuiLib;

namespace {

// The account name of a page command becomes the session's user, the messaging login, a
// folder name and a piece of the client's command line: one plain path component without
// blanks, or nothing is done.
bool IsUsableAccountName(const std::string& name) {
    if (!os::IsPlainPathComponent(name)) return false;
    for (unsigned char c : name) {
        // Blanks, control characters and DEL are refused because the name ends up in a command
        // line: "bob" passes, "bob x" does not.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// The URL's text after the command's prefix; false when the URL is shorter.
bool Tail(const char* url, std::size_t prefix, std::string& tail) {
    if (url == nullptr) return false;
    const std::size_t length = std::strlen(url);
    // Only the length is compared, not the prefix text. A URL exactly as long as the prefix gives
    // an empty tail and true, so callers must judge the content themselves.
    if (length < prefix) return false;
    tail.assign(url + prefix, length - prefix);
    return true;
}

void NoteWindowGone(const CWindowWnd* window) {
    if (std::shared_ptr<CFrameWindowWnd> login = LoginWindow()) login->WindowGone(window);
}

// The rich edit control calls this repeatedly for the next piece. Returning 0 means carry on, and
// a read count of zero marks the end of the text.
DWORD ReadEulaFile(DWORD_PTR cookie, BYTE* buffer, LONG wanted, LONG* read) {
    auto* file = reinterpret_cast<std::FILE*>(cookie);
    *read = static_cast<LONG>(std::fread(buffer, 1, static_cast<std::size_t>(wanted), file));
    return 0;
}

}  // namespace

std::string RegisterPageUrl() {
    return ServerUrl("api_server", ServerScheme::kHttp, "/user/register.do");
}

std::string ActivationPageBaseUrl() {
    // The address ends in "ssid=", so callers complete it by appending the session id.
    return ServerUrl("api_server", ServerScheme::kHttp, "/user/activation/check.do?ssid=");
}

// --- agreement window ---

void CEULAWnd::OnFinalMessage(HWND hWnd) {
    // The login window must drop its pointer before the object is deleted, or CloseEULA could call
    // a window that no longer exists.
    NoteWindowGone(this);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CEULAWnd::InitWindow() {
    closeregbtn = m_PaintManager.FindControl("closeregbtn");
    eula = static_cast<CRichEditUI*>(m_PaintManager.FindControl("eula"));
    LoadEULA();
}

void CEULAWnd::LoadEULA() {
    // Each failure on the way, from a missing control to an empty file, just leaves the agreement
    // box without text; the window still opens.
    if (eula == nullptr) return;
    const std::string path = GetInstallDirTrimmed() + "/EULA.rtf";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return;
    // Moving to the end measures the file, and the rewind lets the callback read from the start. A
    // failed measurement gives -1 and is caught together with the empty file.
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return;
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    if (size <= 0) return;
    EDITSTREAM stream;
    stream.dwCookie = reinterpret_cast<DWORD_PTR>(file.get());
    stream.pfnCallback = &ReadEulaFile;
    // The file must stay open until this returns, because the callback reads from it while the
    // text is being streamed in.
    eula->StreamIn(SF_RTF, stream);
}

void CEULAWnd::OnClick(TNotifyUI& msg) {
    if (closeregbtn != nullptr && msg.pSender == closeregbtn) Close(1);
}

// --- registration window ---

CRegisterWindowWnd::CRegisterWindowWnd(std::string page, std::string session_id)
    : page_(std::move(page)), session_id_(std::move(session_id)) {}

void CRegisterWindowWnd::OnFinalMessage(HWND hWnd) {
    NoteWindowGone(this);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CRegisterWindowWnd::InitWindow() {
    closeregbtn = m_PaintManager.FindControl("closeregbtn");
    std::string url;
    BrowserClient::BrowserRect rect;
    {
        // LoadActivationPage may change both fields from another thread, so they are read together
        // under the lock. The browser is created from local copies after the lock is released.
        std::lock_guard<std::mutex> guard(page_lock_);
        // An empty page address, as opposed to a stored activation address, selects the
        // registration page and its taller area.
        if (page_.empty()) {
            url = RegisterPageUrl();
            rect = BrowserClient::BrowserRect(0, 5, 313, 570);
        } else {
            url = page_ + session_id_;
            rect = BrowserClient::BrowserRect(0, 5, 328, 315);
        }
    }
    GetWebBrowser()->Create(m_hWnd, rect, nullptr, &CRegisterWindowWnd::OnPageLoaded, nullptr,
                            url.c_str(), false);
}

void CRegisterWindowWnd::LoadActivationPage(const std::string& session_id) {
    {
        std::lock_guard<std::mutex> guard(page_lock_);
        // Stored before the browser is told to load: if the window has not reached InitWindow yet,
        // that function will find the activation page here instead of the registration one.
        page_ = ActivationPageBaseUrl();
        session_id_ = session_id;
    }
    GetWebBrowser()->LoadURL((ActivationPageBaseUrl() + session_id).c_str());
    ResizeClient(308, 315);
    CenterWindow();
    GetWebBrowser()->Resize(m_hWnd);
}

void CRegisterWindowWnd::OnPageLoaded() {
    const std::string page = RegisterPageUrl();
    // The callback runs for activation pages as well. Only an exact match with the registration
    // address gets the scripts, so another page does not receive the device digest.
    if (page.empty() || GetWebBrowser()->GetURL() != page) return;
    ServiceContext& context = ServiceContext::Instance();
    // The value is turned into a JavaScript string literal, so quotes or backslashes in it cannot
    // break the call.
    const std::string source = "setSource(" + JsStringLiteral(context.install_source()) + ");";
    GetWebBrowser()->ExecuteJavaScript(source.c_str());
    // The page receives an MD5 digest of the disk id, not the id itself.
    const std::string device =
        "setDevice(" + JsStringLiteral(Md5Digest(context.disk_id_text()).HexDigest()) + ");";
    GetWebBrowser()->ExecuteJavaScript(device.c_str());
}

void CRegisterWindowWnd::OnClick(TNotifyUI& msg) {
    if (closeregbtn == nullptr || msg.pSender != closeregbtn) return;
    // The page is closed before the window that hosts it.
    GetWebBrowser()->Close();
    Close(1);
}

// --- page commands ---

void OnRegisterSuccess(const char* url) {
    std::string tail;
    if (!Tail(url, std::strlen("client://register-success/"), tail)) return;
    // The tail reads session, name, password, split at the first two commas only, so a password
    // may contain commas: "s1,bob,p,w" gives "s1", "bob" and "p,w".
    const std::size_t first = tail.find(',');
    const std::string session = tail.substr(0, first);
    const std::string rest = first == std::string::npos ? tail : tail.substr(first + 1);
    const std::size_t second = rest.find(',');
    const std::string name = rest.substr(0, second);
    const std::string password = second == std::string::npos ? rest : rest.substr(second + 1);
    // Checked before anything changes, so a refused name leaves the session, the windows and the
    // cached credentials untouched.
    if (!IsUsableAccountName(name)) return;

    ServiceContext& context = ServiceContext::Instance();
    // A session id that is already set is kept; the page's id only fills an empty one.
    if (context.sid().empty()) context.set_sid(session);
    context.set_user_name(name);
    // Must precede ImLogin, because it logs the messaging module out and would otherwise end the
    // new login.
    CloseAllWindows();
    DeleteCachedCredentials();
    GetServiceUi().ImLogin(name, password);
    StartClientProcess(std::nullopt);
}

void OnActivationSuccess(const char* url) {
    std::string name;
    if (!Tail(url, std::strlen("client://activation-success/"), name)) return;
    if (!IsUsableAccountName(name)) return;
    ServiceContext& context = ServiceContext::Instance();
    // Activation turns the waiting session into the active one: the id stored by the sign-in as
    // ssid becomes the sid. The page sends only the account name, so no messaging login is made
    // here.
    if (context.sid().empty()) context.set_sid(context.ssid());
    context.set_user_name(name);
    CloseAllWindows();
    DeleteCachedCredentials();
    StartClientProcess(std::nullopt);
}

void OnGotoLogin(const char* url) {
    if (url != nullptr) BackToLogin();
}

void OnRegisterLicense(const char* url) {
    // Runs the agreement window's modal loop on this command's own thread, which holds up
    // no other page command.
    if (url != nullptr) ShowEULAWindow();
}

// Both title commands ask for no window drag.
void OnTitleMouse(const char*) {}

bool RegisterRegistrationPageCommands() {
    // "close-window" shares the handler of "goto-login", so closing the page brings the login
    // window back.
    const std::pair<const char*, SchemeCallback> commands[] = {
        {"register-success", &OnRegisterSuccess},
        {"activation-success", &OnActivationSuccess},
        {"goto-login", &OnGotoLogin},
        {"register-license", &OnRegisterLicense},
        {"close-window", &OnGotoLogin},
        {"title-mousedown", &OnTitleMouse},
        {"title-mouseup", &OnTitleMouse},
    };
    // The registration stands left of the && so that it runs for each command even after one has
    // failed; the result is true only if all succeeded.
    bool all = true;
    for (const auto& [name, callback] : commands)
        all = RegisterSchemeCallback(name, callback) && all;
    return all;
}
