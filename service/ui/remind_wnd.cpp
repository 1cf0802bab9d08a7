#include "service/ui/remind_wnd.h"

#include "platform/os/shell_open.h"
#include "service/remind_link.h"

using namespace DuiLib;

namespace {
constexpr DWORD kRemindStyle = 0x90880000;    // popup, visible, border, system menu
constexpr DWORD kRemindExStyle = 0x00000088;  // tool window, topmost
}  // namespace

CRemindWnd::CRemindWnd(StartClientHook start_client) : start_client_(std::move(start_client)) {}

CRemindWnd::~CRemindWnd() = default;

void CRemindWnd::OnFinalMessage(HWND hWnd) {
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CRemindWnd::InitWindow() {
    closebtn = static_cast<CButtonUI*>(m_PaintManager.FindControl("closebtn"));
    msgTitle = static_cast<CLabelUI*>(m_PaintManager.FindControl("msgTitle"));
    remindMsg = static_cast<CLabelUI*>(m_PaintManager.FindControl("remindMsg"));
    remindTitle = static_cast<CLabelUI*>(m_PaintManager.FindControl("remindTitle"));
    viewdetails = static_cast<CButtonUI*>(m_PaintManager.FindControl("viewdetails"));
    PlaceWindow();
}

void CRemindWnd::PlaceWindow() {
    RECT work{};
    if (!GetWorkArea(POINT{0, 0}, &work)) return;
    RECT own{};
    GetWindowRect(m_hWnd, &own);
    int w = own.right - own.left;
    int h = own.bottom - own.top;
    if (w <= 0 || h <= 0) {
        // During creation the frame may not have taken the layout's size yet.
        const SIZE init = m_PaintManager.GetInitSize();
        w = init.cx;
        h = init.cy;
    }
    const int width = work.right - work.left;
    const int height = work.bottom - work.top;
    SetWindowPos(m_hWnd, HWND_TOPMOST, width - w, height - h, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
}

void CRemindWnd::ShowMessage(const std::string&, const std::string& text, int kind,
                             const std::string& title, const std::string& content,
                             const std::string& link) {
    if (msgTitle == nullptr || remindMsg == nullptr || remindTitle == nullptr ||
        viewdetails == nullptr || text.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(link_lock_);
        link_ = link;
    }
    msgTitle->SetVisible(true);
    viewdetails->SetVisible(!link.empty());
    remindTitle->SetText(RemindCaption(kind));
    msgTitle->SetText(title.c_str());
    remindMsg->SetText(content.c_str());
    // Posted to the window's thread: the messaging thread never waits for the windows.
    ShowWindow(true, true);
}

void CRemindWnd::Hide() { ShowWindow(false, false); }

void CRemindWnd::Destroy() { DestroyWindow(m_hWnd); }

void CRemindWnd::Notify(TNotifyUI& msg) {
    if (msg.sType != DUI_MSGTYPE_CLICK) {
        WindowImplBase::Notify(msg);
        return;
    }
    const CDuiString name = msg.pSender != nullptr ? msg.pSender->GetName() : CDuiString();
    if (name == "closebtn") {
        Hide();
    } else if (name == "viewdetails") {
        Hide();
        OpenLink();
    }
}

void CRemindWnd::OpenLink() {
    std::string link;
    {
        std::lock_guard<std::mutex> hold(link_lock_);
        link = link_;
    }
    const RemindLinkAction action = DecideRemindLink(link);
    switch (action.kind) {
        case RemindLinkAction::kNothing:
            break;
        case RemindLinkAction::kOpenWebUrl:
            // Only an http or https address reaches the browser; a file, a program or any
            // other scheme is refused by the shell layer.
            os::ShellOpen(action.target, os::kOpenWebUrl);
            break;
        case RemindLinkAction::kOpenStore:
            if (start_client_) start_client_(action.target);
            break;
    }
}

IRemindPopup* RemindUi::CreatePopup() {
    auto* popup = new CRemindWnd(start_client_);
    // A window whose layout cannot be built is destroyed by the framework, and its final
    // message deletes the object.
    if (popup->Create(nullptr, "Brightvale", kRemindStyle, kRemindExStyle, 0, 0, 0, 0) == nullptr) {
        return nullptr;
    }
    popup->ShowWindow(false, false);
    return popup;
}

void RemindUi::ShowError(const std::string& text) {
    MessageBox(nullptr, text.c_str(), "Error", MB_OK | MB_ICONERROR);
}
