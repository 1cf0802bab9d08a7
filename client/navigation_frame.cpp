// The frame's channels, search box, history buttons and the about and feedback windows.
#include <atomic>
#include <cstring>
#include <filesystem>

#include "browser/cef_web_browser.h"
#include "client/client_state.h"
#include "client/frame_services.h"
#include "client/menu_actions.h"
#include "client/navigation_windows.h"
#include "core/settings_key.h"
#include "core/text.h"

using namespace DuiLib;

namespace {

// Shared by the about and feedback windows. ClaimAboutFeedbackFlag sets it before a window object
// is made. The CAboutWnd destructor clears it for both kinds, and ShowAbout clears it by hand when
// no object exists yet.
std::atomic<bool> AboutOrFeedbackOpen{false};
// Set by InitWindow and emptied by Forget. It does not own the window, which deletes itself in
// OnFinalMessage.
std::atomic<CAboutWnd*> AboutOrFeedbackWindow{nullptr};

constexpr char kStoreChannelImage[] = "file='channel_bg.png' dest='0,1,122,50'";
constexpr char kSearchImageIdle[] = "file='search_button.png' source='0,0,29,24'";
constexpr char kSearchImageFocused[] = "file='search_button.png' source='0,24,29,48'";

}  // namespace

std::string SearchUrlFor(const std::string& boxText) {
    // The placeholder is ordinary text of the box, so it is told apart by value. Someone who types
    // exactly that text searches for nothing.
    if (boxText.empty() || boxText == kSearchPlaceholder) return {};
    std::string text = boxText;
    for (char& c : text) {
        // These four become blanks before the encoding, so "a&b" turns into "a b" and is sent as
        // "a%20b".
        if (c == '#' || c == '&' || c == '?' || c == '$') c = ' ';
    }
    // The box holds UTF-8 already; every byte outside the unreserved set is encoded, so "+"
    // reaches the store as "+" and not as a blank.
    const std::string base = StoreWebUrl("/index/search?sk=");
    // Without a store address the result is empty, which Search takes as nothing to load, instead
    // of a bare escaped word.
    return base.empty() ? std::string() : base + PercentEncode(text, UrlKeep::kUnreserved);
}

std::string ComingSoonPageUrl() {
    std::string dir = GetInstallDirTrimmed();
    if (dir.empty()) return {};
    // std::filesystem takes a backslash for a separator only on Windows, so slashes are made
    // before the path is normalised.
    for (char& c : dir) {
        if (c == '\\') c = '/';
    }
    std::error_code error;
    // With the error_code argument a failure gives an empty address here instead of an exception.
    const std::filesystem::path absolute = std::filesystem::absolute(dir, error);
    if (error) return {};
    std::string path = absolute.lexically_normal().string();
    // lexically_normal keeps a final slash: "/opt/app/." becomes "/opt/app/". It is cut so that
    // the page name does not follow two slashes.
    if (!path.empty() && path.back() == '/') path.pop_back();
    return "file://" + PercentEncode(path + "/comingsoon.htm", UrlKeep::kUnreservedAndSlash);
}

bool IsStoreGamePage(const std::string& url) {
    const std::string prefix = StoreWebUrl("/game/show/id/");
    // An empty prefix would match every URL, hence the test before the comparison. A URL shorter
    // than the prefix compares unequal.
    return !prefix.empty() && url.compare(0, prefix.size(), prefix) == 0;
}

std::string GameDetailRequest(const std::string& gameId) {
    // The id goes into the query as one value; encoded it also holds no blank, which would
    // split the channel request.
    return "library " + UserWebUrl("/user/game/active.do") +
           "?game_id=" + PercentEncode(gameId, UrlKeep::kUnreserved);
}

// --- frame ---

void ClickActivateButton() {
    // Takes no argument because ClickActivateButtonAfterLoad hands it over as a plain function.
    // The frame is looked up when it runs, and may be gone or closing by then.
    IFrameServices* frame = CurrentFrame();
    if (frame != nullptr && !frame->closing()) {
        GetWebBrowser()->ExecuteJavaScript("$('div.activate').click();");
    }
}

void AttendInPage() {
    IFrameServices* frame = CurrentFrame();
    if (frame != nullptr && !frame->closing()) GetWebBrowser()->ExecuteJavaScript("Attend.show();");
}

void OpenComingSoonPage(IFrameServices& frame) {
    const std::string url = ComingSoonPageUrl();
    if (!url.empty()) frame.OpenPage(url);
}

void Search(IFrameServices& frame) {
    // The closing test, the reading of the box and the load all happen under one hold of the
    // frame's lock.
    std::lock_guard guard(frame.lock());
    if (frame.closing()) return;
    CControlUI* edit = frame.Control("searchEdit");
    if (edit == nullptr) return;
    const std::string url = SearchUrlFor(edit->GetText().GetData());
    if (!url.empty()) GetWebBrowser()->LoadURL(url.c_str());
}

void GoHistory(IFrameServices& frame, int direction) {
    std::lock_guard guard(frame.lock());
    if (frame.closing()) return;
    // -1 goes back and 1 goes forward; another value does nothing.
    if (direction == -1) {
        GetWebBrowser()->GoBack();
    } else if (direction == 1) {
        GetWebBrowser()->GoForward();
    }
}

void SelectStoreChannel(IFrameServices& frame) {
    std::lock_guard guard(frame.lock());
    auto* store = static_cast<COptionUI*>(frame.Control("store"));
    auto* library = static_cast<COptionUI*>(frame.Control("library"));
    // A store tab that is already selected ends it here, and the library tab is left as it is. No
    // page is opened and the current channel is not recorded: only the two tabs change.
    if (store == nullptr || store->IsSelected()) return;
    store->Selected(true);
    if (library != nullptr) library->Selected(false);
}

void UpdateHistoryButtons(IFrameServices& frame) {
    std::lock_guard guard(frame.lock());
    if (frame.closing()) return;
    if (CControlUI* prev = frame.Control("prev")) prev->SetEnabled(GetWebBrowser()->CanGoBack());
    // Asked a second time, so a frame found closing after the first button was updated does not
    // reach the browser again.
    if (frame.closing()) return;
    if (CControlUI* next = frame.Control("next")) {
        next->SetEnabled(GetWebBrowser()->CanGoForward());
    }
}

void FocusMain(IFrameServices& frame) {
    std::lock_guard guard(frame.lock());
    if (frame.closing()) return;
    if (CControlUI* main = frame.Control("main")) main->SetFocus();
}

// Takes no lock itself; Search and GoHistory take the frame's. The result false leaves the
// notification to the caller, which covers a missing sender and names not listed here.
bool HandleNavigationNotify(IFrameServices& frame, TNotifyUI& msg) {
    if (msg.pSender == nullptr) return false;
    const std::string type = msg.sType.GetData();
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "searchEdit") {
        if (type == "setfocus") {
            // Only the placeholder is cleared, so words typed earlier are still there when the box
            // gets the focus again.
            if (msg.pSender->GetText() == kSearchPlaceholder) msg.pSender->SetText("");
            msg.pSender->SetFocus();
            if (auto* button = static_cast<CButtonUI*>(frame.Control("searchBtn"))) {
                button->SetNormalImage(kSearchImageFocused);
            }
            return true;
        }
        if (type == "killfocus") {
            // A box left empty shows the placeholder again, which SearchUrlFor treats like an
            // empty box.
            if (msg.pSender->GetText().IsEmpty()) msg.pSender->SetText(kSearchPlaceholder);
            if (auto* button = static_cast<CButtonUI*>(frame.Control("searchBtn"))) {
                button->SetNormalImage(kSearchImageIdle);
            }
            return true;
        }
        if (type == "return") {
            Search(frame);
            return true;
        }
    }
    // Other notifications of the search box also come down to here. A click on it matches no name
    // below and ends as false.
    if (type != "click") return false;
    struct PageButton {
        const char* control;
        bool user;  // on the user web host, else the store's
        const char* path;
    };
    // Buttons that do nothing but open a page. The middle value picks the host: "mygame" opens
    // UserWebUrl("/user/game/active.do"), "home" opens StoreWebUrl("/").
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
            frame.OpenPage(page.user ? UserWebUrl(page.path) : StoreWebUrl(page.path));
            return true;
        }
    }
    if (name == "login" || name == "alias") {
        // Signed out, both ask the service for its login window.
        ClientProcessor().Post(new LogonCommand(&frame));
    } else if (name == "prev" || name == "next") {
        GoHistory(frame, name == "prev" ? -1 : 1);
    } else if (name == "reload") {
        // GoHistory and Search test for a closing frame themselves; the reload has no function of
        // its own, so the test stands here.
        if (!frame.closing()) GetWebBrowser()->Reload(false);
    } else if (name == "searchBtn") {
        Search(frame);
    } else if (name == "avatar") {
        ClientProcessor().Post(new ShowLogonUrlCommand(&frame, UserWebUrl("/user/my.do")));
    } else if (name == "cart" || name == "carttext") {
        ClientProcessor().Post(new ShowLogonUrlCommand(&frame, StoreWebUrl("/cart/show")));
    } else if (name == "store") {
        frame.ShowControl("StoreLayout", true);
        frame.ShowControl("InfoLayout", false);
        if (CControlUI* channel = frame.Control("ChannelLayout"))
            channel->SetBkImage(kStoreChannelImage);
        frame.OpenPage(StoreWebUrl("/"));
        frame.setCurrentChannel("store");
    } else if (name == "library") {
        std::string url;
        // An address offered for the channel wins. Without one, or with an empty one, the user's
        // game page is taken.
        if (!frame.TakeOfferedChannelUrl(&url) || url.empty())
            url = UserWebUrl("/user/game/active.do");
        ClientProcessor().Post(new LibraryCommand(&frame, url));
    } else if (name == "community" || name == "info") {
        frame.ShowControl("StoreLayout", false);
        frame.ShowControl("LibraryLayout", false);
        frame.ShowControl("InfoLayout", true);
        OpenComingSoonPage(frame);
        // Both channels show the same page and layouts, but each is recorded under its own name.
        frame.setCurrentChannel(name);
    } else {
        return false;
    }
    return true;
}

// --- about and feedback ---

bool ClaimAboutFeedbackFlag() {
    bool expected = false;
    // Test and set are one step, so of two callers at the same moment just one gets true.
    return AboutOrFeedbackOpen.compare_exchange_strong(expected, true);
}

bool AboutFeedbackOpen() { return AboutOrFeedbackOpen.load(); }

CAboutWnd* OpenAboutOrFeedbackWindow() { return AboutOrFeedbackWindow.load(); }

CAboutWnd::~CAboutWnd() {
    // The pointer goes before the flag: once the flag lets another window be claimed, the pointer
    // no longer names this one.
    Forget();
    AboutOrFeedbackOpen = false;
}

void CAboutWnd::Forget() {
    // A failed exchange writes the stored pointer into its first argument, so a copy of "this" is
    // passed. If another window is stored, it stays.
    CAboutWnd* self = this;
    AboutOrFeedbackWindow.compare_exchange_strong(self, nullptr);
}

void CAboutWnd::InitWindow() {
    m_pCloseBtn = m_PaintManager.FindControl("closebtn");
    AboutOrFeedbackWindow = this;
}

void CAboutWnd::OnClick(TNotifyUI& msg) {
    // Without the null test, a notification with no sender would equal a close button missing from
    // the skin.
    if (msg.pSender != nullptr && msg.pSender == m_pCloseBtn) Close(1);
}

// The deletion comes last because it ends the object; its destructor then clears the open flag. So
// the window must be made with new, and its creator must not delete it.
void CAboutWnd::OnFinalMessage(HWND hWnd) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kAbout);
    Forget();
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

// Calls WindowImplBase directly, past CAboutWnd's version, which would give back the frame's about
// slot.
void CFeedbackWnd::OnFinalMessage(HWND hWnd) {
    // Not one of the frame's remembered children.
    Forget();
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

// The menu items' way in, and the frame's.
void ShowAbout(IFrameServices* frame) {
    if (frame == nullptr) return;
    std::lock_guard guard(frame->lock());
    // Closing is tested first, so a closing frame does not take the flag. Once it is taken, each
    // way out has to give it back.
    if (frame->closing() || !ClaimAboutFeedbackFlag()) return;
    if (!frame->ClaimChild(ChildWindow::kAbout)) {
        // No window exists yet whose destructor could clear the flag.
        AboutOrFeedbackOpen = false;
        return;
    }
    auto* about = new CAboutWnd();
    if (!about->Create(frame->GetHWND(), "关于Brightvale", kChildWindowStyle, kChildWindowExStyle,
                       0, 0, 0, 0)) {
        frame->ReleaseChild(ChildWindow::kAbout);
        return;  // the window deleted itself and cleared the flag
    }
    frame->SetChildHandle(ChildWindow::kAbout, about->GetHWND());
    about->CenterWindow();
    about->ShowWindow(true);
}

void ShowFeedback(IFrameServices* frame) {
    if (frame == nullptr) return;
    std::lock_guard guard(frame->lock());
    // This window takes no child slot of the frame, so the shared flag alone keeps a second one
    // from opening.
    if (frame->closing() || !ClaimAboutFeedbackFlag()) return;
    auto* feedback = new CFeedbackWnd();
    if (!feedback->Create(frame->GetHWND(), "意见反馈", kChildWindowStyle, kChildWindowExStyle, 0,
                          0, 0, 0))
        return;
    feedback->CenterWindow();
    feedback->ShowWindow(true);
}

void ClickActivateButtonAfterLoad(IFrameServices* frame) {
    // Nothing is clicked now: the frame keeps the function as its after-load action.
    if (frame != nullptr) frame->SetAfterLoadAction(ClickActivateButton);
}
