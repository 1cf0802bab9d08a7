// The frame's channels, search box, history buttons and the about and feedback windows.
#include <atomic>
#include <cstring>
#include <filesystem>

#include "browser/cef_web_browser.h"
#include "client/client_frame.h"
#include "client/menu_actions.h"
#include "client/navigation_windows.h"
#include "core/settings_key.h"
#include "core/text.h"

using namespace DuiLib;

namespace {

std::atomic<bool> AboutOrFeedbackOpen{false};
std::atomic<CAboutWnd*> AboutOrFeedbackWindow{nullptr};

constexpr char kStoreChannelImage[] = "file='channel_bg.png' dest='0,1,122,50'";
constexpr char kSearchImageIdle[] = "file='search_button.png' source='0,0,29,24'";
constexpr char kSearchImageFocused[] = "file='search_button.png' source='0,24,29,48'";

}  // namespace

std::string SearchUrlFor(const std::string& boxText) {
    if (boxText.empty() || boxText == kSearchPlaceholder) return {};
    std::string text = boxText;
    for (char& c : text) {
        if (c == '#' || c == '&' || c == '?' || c == '$') c = ' ';
    }
    // The box holds UTF-8 already; every byte outside the unreserved set is encoded, so "+"
    // reaches the store as "+" and not as a blank.
    const std::string base = StoreWebUrl("/index/search?sk=");
    return base.empty() ? std::string() : base + PercentEncode(text, UrlKeep::kUnreserved);
}

std::string ComingSoonPageUrl() {
    std::string dir = GetInstallDirTrimmed();
    if (dir.empty()) return {};
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, error);
    if (error) return {};
    std::string path = absolute.lexically_normal().string();
    if (!path.empty() && path.back() == '/') path.pop_back();
    return "file://" + PercentEncode(path + "/comingsoon.htm", UrlKeep::kUnreservedAndSlash);
}

bool IsStoreGamePage(const std::string& url) {
    const std::string prefix = StoreWebUrl("/game/show/id/");
    return !prefix.empty() && url.compare(0, prefix.size(), prefix) == 0;
}

std::string GameDetailRequest(const std::string& gameId) {
    // The id goes into the query as one value; encoded it also holds no blank, which would
    // split the channel request.
    return "library " + UserWebUrl("/user/game/active.do") +
           "?game_id=" + PercentEncode(gameId, UrlKeep::kUnreserved);
}

// --- frame ---

void CClientFrameWnd::OfferChannelUrl(const std::string& url) {
    std::lock_guard guard(m_lock);
    m_offeredChannelUrl = url;
    m_channelUrlOffered = true;
}

bool CClientFrameWnd::TakeOfferedChannelUrl(std::string* url) {
    std::lock_guard guard(m_lock);
    if (!m_channelUrlOffered) return false;
    *url = std::move(m_offeredChannelUrl);
    m_offeredChannelUrl.clear();
    m_channelUrlOffered = false;
    return true;
}

void CClientFrameWnd::SetAfterLoadAction(void (*action)()) {
    std::lock_guard guard(m_lock);
    m_afterLoad = action;
}

void CClientFrameWnd::RunAfterLoadAction() {
    void (*action)() = nullptr;
    {
        std::lock_guard guard(m_lock);
        std::swap(action, m_afterLoad);
    }
    if (action != nullptr) action();
}

void ClickActivateButton() {
    CClientFrameWnd* frame = MainFrame.load();
    if (frame != nullptr && !frame->closing()) {
        GetWebBrowser()->ExecuteJavaScript("$('div.activate').click();");
    }
}

void CClientFrameWnd::OpenChannelPage(const std::string& request) {
    std::lock_guard guard(m_lock);
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : request + " ") {
        if (c == ' ') {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (pieces.empty()) return;
    m_startChannel = pieces[0];
    if (pieces.size() > 1) m_startUrl = pieces[1];
    PostInitChannel();
}

void CClientFrameWnd::OpenComingSoonPage() {
    const std::string url = ComingSoonPageUrl();
    if (!url.empty()) OpenPage(url);
}

void CClientFrameWnd::Search() {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load()) return;
    CControlUI* edit = Control("searchEdit");
    if (edit == nullptr) return;
    const std::string url = SearchUrlFor(edit->GetText().GetData());
    if (!url.empty()) GetWebBrowser()->LoadURL(url.c_str());
}

void CClientFrameWnd::GoHistory(int direction) {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load()) return;
    if (direction == -1) {
        GetWebBrowser()->GoBack();
    } else if (direction == 1) {
        GetWebBrowser()->GoForward();
    }
}

void CClientFrameWnd::SelectStoreChannel() {
    std::lock_guard guard(m_lock);
    auto* store = static_cast<COptionUI*>(Control("store"));
    auto* library = static_cast<COptionUI*>(Control("library"));
    if (store == nullptr || store->IsSelected()) return;
    store->Selected(true);
    if (library != nullptr) library->Selected(false);
}

void CClientFrameWnd::UpdateHistoryButtons() {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load()) return;
    if (CControlUI* prev = Control("prev")) prev->SetEnabled(GetWebBrowser()->CanGoBack());
    if (m_bClosing.load()) return;
    if (CControlUI* next = Control("next")) next->SetEnabled(GetWebBrowser()->CanGoForward());
}

void CClientFrameWnd::FocusMain() {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load()) return;
    if (CControlUI* main = Control("main")) main->SetFocus();
}

bool CClientFrameWnd::NavigationNotify(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return false;
    const std::string type = msg.sType.GetData();
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "searchEdit") {
        if (type == "setfocus") {
            if (msg.pSender->GetText() == kSearchPlaceholder) msg.pSender->SetText("");
            msg.pSender->SetFocus();
            if (auto* button = static_cast<CButtonUI*>(Control("searchBtn"))) {
                button->SetNormalImage(kSearchImageFocused);
            }
            return true;
        }
        if (type == "killfocus") {
            if (msg.pSender->GetText().IsEmpty()) msg.pSender->SetText(kSearchPlaceholder);
            if (auto* button = static_cast<CButtonUI*>(Control("searchBtn"))) {
                button->SetNormalImage(kSearchImageIdle);
            }
            return true;
        }
        if (type == "return") {
            Search();
            return true;
        }
    }
    if (type != "click") return false;
    struct PageButton {
        const char* control;
        bool user;  // on the user web host, else the store's
        const char* path;
    };
    static const PageButton kPages[] = {
        {"accountinfo", true, "/user/order/list.do"},
        {"register", true, "/user/register.do"},
        {"home", false, "/"},
        {"recommend", false, "/game/list/status/recommend"},
        {"provider", false, "/provider"},
        {"demo", false, "/game/list/sort/view"},
        {"mygame", true, "/user/game/active.do"},
    };
    for (const PageButton& page : kPages) {
        if (name == page.control) {
            OpenPage(page.user ? UserWebUrl(page.path) : StoreWebUrl(page.path));
            return true;
        }
    }
    if (name == "login" || name == "alias") {
        // Signed out, both ask the service for its login window.
        ClientProcessor().Post(new LogonCommand(this));
    } else if (name == "prev" || name == "next") {
        GoHistory(name == "prev" ? -1 : 1);
    } else if (name == "reload") {
        if (!m_bClosing.load()) GetWebBrowser()->Reload(false);
    } else if (name == "searchBtn") {
        Search();
    } else if (name == "avatar") {
        ClientProcessor().Post(new ShowLogonUrlCommand(this, UserWebUrl("/user/my.do")));
    } else if (name == "cart" || name == "carttext") {
        ClientProcessor().Post(new ShowLogonUrlCommand(this, StoreWebUrl("/cart/show")));
    } else if (name == "store") {
        ShowControl("StoreLayout", true);
        ShowControl("InfoLayout", false);
        if (CControlUI* channel = Control("ChannelLayout")) channel->SetBkImage(kStoreChannelImage);
        OpenPage(StoreWebUrl("/"));
        setCurrentChannel("store");
    } else if (name == "library") {
        std::string url;
        if (!TakeOfferedChannelUrl(&url) || url.empty()) url = UserWebUrl("/user/game/active.do");
        ClientProcessor().Post(new LibraryCommand(this, url));
    } else if (name == "community" || name == "info") {
        ShowControl("StoreLayout", false);
        ShowControl("LibraryLayout", false);
        ShowControl("InfoLayout", true);
        OpenComingSoonPage();
        setCurrentChannel(name);
    } else {
        return false;
    }
    return true;
}

void CClientFrameWnd::CloseChild(ChildWindow which, UINT code) {
    HWND hwnd = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (m_childOpen[static_cast<int>(which)]) hwnd = m_children[static_cast<int>(which)];
    }
    if (hwnd != nullptr) DuiLib::PostMessage(hwnd, WM_CLOSE, code, 0);
}

// --- about and feedback ---

bool ClaimAboutFeedbackFlag() {
    bool expected = false;
    return AboutOrFeedbackOpen.compare_exchange_strong(expected, true);
}

bool AboutFeedbackOpen() { return AboutOrFeedbackOpen.load(); }

CAboutWnd* OpenAboutOrFeedbackWindow() { return AboutOrFeedbackWindow.load(); }

CAboutWnd::~CAboutWnd() {
    Forget();
    AboutOrFeedbackOpen = false;
}

void CAboutWnd::Forget() {
    CAboutWnd* self = this;
    AboutOrFeedbackWindow.compare_exchange_strong(self, nullptr);
}

void CAboutWnd::InitWindow() {
    m_pCloseBtn = m_PaintManager.FindControl("closebtn");
    AboutOrFeedbackWindow = this;
}

void CAboutWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender != nullptr && msg.pSender == m_pCloseBtn) Close(1);
}

void CAboutWnd::OnFinalMessage(HWND hWnd) {
    if (CClientFrameWnd* frame = MainFrame.load()) frame->ReleaseChild(ChildWindow::kAbout);
    Forget();
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CFeedbackWnd::OnFinalMessage(HWND hWnd) {
    // Not one of the frame's remembered children.
    Forget();
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void CClientFrameWnd::ShowAbout() {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load() || !ClaimAboutFeedbackFlag()) return;
    if (!ClaimChild(ChildWindow::kAbout)) {
        AboutOrFeedbackOpen = false;
        return;
    }
    auto* about = new CAboutWnd();
    if (!about->Create(m_hWnd, "关于Brightvale", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0,
                       0)) {
        ReleaseChild(ChildWindow::kAbout);
        return;  // the window deleted itself and cleared the flag
    }
    SetChildHandle(ChildWindow::kAbout, about->GetHWND());
    about->CenterWindow();
    about->ShowWindow(true);
}

void CClientFrameWnd::ShowFeedback() {
    std::lock_guard guard(m_lock);
    if (m_bClosing.load() || !ClaimAboutFeedbackFlag()) return;
    auto* feedback = new CFeedbackWnd();
    if (!feedback->Create(m_hWnd, "意见反馈", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0))
        return;
    feedback->CenterWindow();
    feedback->ShowWindow(true);
}

// The menu items' way in.
void ShowAbout(CClientFrameWnd* frame) {
    if (frame != nullptr) frame->ShowAbout();
}

void ShowFeedback(CClientFrameWnd* frame) {
    if (frame != nullptr) frame->ShowFeedback();
}

void ClickActivateButtonAfterLoad(CClientFrameWnd* frame) {
    if (frame != nullptr) frame->SetAfterLoadAction(ClickActivateButton);
}
