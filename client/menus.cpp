/*
 * Builds the pop-up menus as layout XML, shows them as self-deleting windows and carries out the
 * chosen item. A click or hover reaches HandleMenuNotify, which picks an opener; OpenMenu then
 * places a CMenuWnd at the control, provided that menu's open flag is clear. A chosen item travels
 * back as a notification whose type is the item's name, "menu_" plus a word, sent in the name of
 * the owner control. HandleMenuNotify strips the prefix and DispatchMenuItem acts on the rest. The
 * category layout is fetched outside the frame lock and kept for later openings.
 */
#include "client/menus.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "client/menu_actions.h"
#include "core/server_address.h"
#include "platform/os/shell_open.h"

using namespace DuiLib;

namespace {

// One flag for each menu: CMenuWnd::Show sets it and the window's final message clears it. They
// are atomic because IsCategoryMenuOpen reads its flag without taking the frame lock.
std::atomic<bool> CategoryMenuOpen{false};
std::atomic<bool> SettingsMenuOpen{false};
std::atomic<bool> UserMenuOpen{false};
std::atomic<bool> AddGameMenuOpen{false};

// Guards categoryLayout alone. It is released while the store is asked, so it is held just for
// copies of the string.
std::mutex categoryLayoutMutex;
std::string categoryLayout;  // built once per run

// The word becomes the element name after "menu_" and must match a lower-case comparison in
// DispatchMenuItem; the text is what the user sees.
struct Item {
    const char* word;
    const char* text;
};

// Word and text go into the XML unescaped, which works because the callers pass literals from
// FixedMenuLayout. Text from elsewhere needs EscapeLayoutText, as in BuildCategoryMenuLayout. A
// null inset leaves the attribute out.
std::string ItemXml(const Item& item, const char* inset = "10,0,0,0") {
    std::string xml =
        std::string(R"(<ListContainerElement name="menu_)") + item.word + R"(" height="22")";
    if (inset != nullptr) xml += std::string(R"( inset=")") + inset + "\"";
    xml += std::string(R"(><Label textcolor="#FF3C3C3C" font="1" mouse="false" text=")") +
           item.text + R"(" /></ListContainerElement>)";
    return xml;
}

// A height of 0 leaves the attribute out. A given height has to hold 22 pixels for an item plus
// the list's 8-pixel insets above and below: five items need 5 * 22 + 16 = 126. With inset false,
// both the list and its items lose their insets, for a layout that supplies its own margin.
std::string ListXml(std::initializer_list<Item> items, int height = 0, bool inset = true) {
    std::string xml = R"(<List header="hidden")";
    if (inset) xml += R"( inset="8,8,8,8")";
    if (height > 0) xml += R"( height=")" + std::to_string(height) + "\"";
    xml +=
        R"( itemhotimage="file='menu_hot_bk.png' corner='2,2,2,2'" itemdisabledbkcolor="#FFFFFFFF">)";
    for (const Item& item : items) xml += ItemXml(item, inset ? "10,0,0,0" : nullptr);
    return xml + "</List>";
}

// A line one pixel high; a null name leaves that name attribute out.
std::string Separator(const char* layout = nullptr, const char* container = nullptr) {
    std::string xml = "<HorizontalLayout";
    if (layout) xml += std::string(R"( name=")") + layout + "\"";
    xml += R"( height="1"><Container)";
    if (container) xml += std::string(R"( name=")") + container + "\"";
    return xml + R"( bkcolor="#FF909090" /></HorizontalLayout>)";
}

// The menus' face: the desktop's Chinese face. Its size is the one the layout names, except
// where the menu's width cannot hold its widest text at that size: the settings menu's 100
// pixels leave 72 for "关于Brightvale" after the list's and the item's insets.
std::string MenuHeader(const char* size, int fontPixels = 12) {
    const std::string font = R"(<Font name="Noto Sans CJK SC" size=")" +
                             std::to_string(fontPixels) + R"(" bold="false" />)";
    // The font is written twice so that index 1, which the labels from ItemXml ask for, exists
    // beside index 0.
    return std::string(R"(<Window bktrans="true" size=")") + size + R"(">)" + font + font;
}

// A backward search that starts at position 0 can match only there, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of UTF-8 text would give where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The anchor: a point of the control's rectangle moved by (dx, dy), on the screen.
bool Anchor(IFrameServices* frame, const char* control, bool bottom, int dx, int dy, POINT* at) {
    CControlUI* c = frame->Control(control);
    if (c == nullptr) return false;
    const RECT rc = c->GetPos();
    // The x offset counts from the left edge, the y offset from the bottom or top edge. With left
    // 500, bottom 40 and offsets -80 and -5, the client point is (420, 35), which is then
    // converted to screen coordinates.
    POINT pt{rc.left + dx, (bottom ? rc.bottom : rc.top) + dy};
    if (!ClientToScreen(frame->GetHWND(), &pt)) return false;
    *at = pt;
    return true;
}

void OpenMenu(IFrameServices* frame, std::atomic<bool>* flag, const char* control, bool bottom,
              int dx, int dy, const std::string& layout) {
    // The frame lock covers the checks and the showing, so two threads cannot both find the flag
    // clear and open the same menu twice. The position is worked out before the window is
    // allocated, so a missing control leaves nothing to free.
    std::lock_guard guard(frame->lock());
    POINT at{};
    if (frame->closing() || flag->load() || !Anchor(frame, control, bottom, dx, dy, &at)) return;
    auto* menu = new CMenuWnd(flag);
    // The menu owns itself from here and may already be deleted when Show returns, so the pointer
    // must not be used afterwards.
    menu->Show(frame->Control(control), layout, at.x, at.y);
}

}  // namespace

// --- the menu window ---

void CMenuWnd::Show(CControlUI* owner, const std::string& layout, int x, int y) {
    // Without an owner no window is created and so no final message would free the object; it
    // deletes itself here. The open flag has not been set yet.
    if (owner == nullptr || owner->GetManager() == nullptr) {
        delete this;
        return;
    }
    // Owner, position and layout are stored before Create, because WM_CREATE reads the position
    // and layout while Create is still running.
    m_owner = owner;
    m_at = POINT{x, y};
    m_layout = layout;
    const HWND parent = owner->GetManager()->GetPaintWindow();
    // The shadow has to exist before the menu, since the menu's WM_SIZE and WM_MOVE give it its
    // size and place. It starts at zero size, and a menu whose shadow could not be created works
    // without one.
    if (m_shadow == nullptr) {
        m_shadow = new CShadowWnd();
        if (!m_shadow->Create(parent, "", 0x94000000, 0x80, 0, 0, 0, 0)) m_shadow = nullptr;
    }
    *m_openFlag = true;
    // The flag is set before this call so that the final message of a failed creation clears it
    // again; set afterwards, it would stay true and block this menu for good. The object is gone
    // at this return.
    if (!Create(parent, nullptr, 0x96000000, 0x80, 0, 0, 0, 0)) return;  // final message ran
    ShowWindow(true, true);
    // The frame's caption stays active while its menu has the focus.
    DuiLib::SendMessage(GetAncestor(parent, GA_ROOT), WM_NCACTIVATE, TRUE, 0);
}

LRESULT CMenuWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_CREATE: {
            m_pm.Init(m_hWnd);
            CDialogBuilder builder;
            CControlUI* root = builder.Create(m_layout.c_str(), nullptr, nullptr, &m_pm);
            // A layout that does not parse ends the creation: -1 from WM_CREATE makes the window's
            // creation fail.
            if (root == nullptr) return -1;
            m_pm.AttachDialog(root);
            m_pm.AddNotifier(this);
            // The size comes from the layout's Window element, so it is known only after the
            // build, and the clamping below depends on it.
            const SIZE size = m_pm.GetInitSize();
            ResizeClient(size.cx, size.cy);
            // Kept inside the work area of the monitor that holds the menu.
            int x = m_at.x, y = m_at.y;
            RECT work{};
            if (GetWorkArea(m_at, &work)) {
                // A menu that would cross the bottom edge is moved up to end on it: 107 pixels
                // high at y 1000 in a work area from 0 to 1040 moves to 933. One that does not fit
                // the work area's height goes to 0. The x direction follows the same rule.
                if (y + size.cy > work.bottom) {
                    y = size.cy < work.bottom - work.top ? work.bottom - size.cy : 0;
                }
                if (x + size.cx > work.right) {
                    x = size.cx < work.right - work.left ? work.right - size.cx : 0;
                }
            }
            SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_MOVE:
            // Keeps the shadow at the menu's top left corner without activating it or changing its
            // place in the window order.
            if (m_shadow) {
                RECT rc{};
                GetWindowRect(m_hWnd, &rc);
                SetWindowPos(m_shadow->GetHWND(), nullptr, rc.left, rc.top, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            break;
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) {
                const int cx = LOWORD(lParam), cy = HIWORD(lParam);
                // Cuts the outer 8 pixels off the menu's visible region; a 100 by 107 window keeps
                // the rectangle from (8, 8) to (92, 99). The shadow takes the full size, so it
                // shows around the menu.
                SetWindowRectRegion(m_hWnd, RECT{8, 8, cx - 8, cy - 8});
                if (m_shadow) {
                    SetWindowPos(m_shadow->GetHWND(), nullptr, 0, 0, cx, cy,
                                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
                }
            }
            break;
        case WM_KILLFOCUS: {
            // For WM_KILLFOCUS, wParam names the window that receives the focus.
            const HWND to = reinterpret_cast<HWND>(wParam);
            if (to == m_hWnd) return 0;
            // Focus that moves to the menu's own shadow does not count as leaving: the menu shows
            // itself again and takes the focus back. A move to another window closes it.
            if (m_shadow && to == m_shadow->GetHWND()) {
                CWindowWnd::HandleMessage(uMsg, wParam, lParam);
                ShowWindow(true, true);
                return 0;
            }
            Close(1);
            return 0;
        }
        case WM_CLOSE:
            // Clearing the pointer keeps OnFinalMessage from closing the shadow a second time,
            // when the shadow may already have deleted itself.
            if (m_shadow) m_shadow->Close(1);
            m_shadow = nullptr;
            break;
        case WM_KEYDOWN:
            // Escape closes the menu; other keys are swallowed here and do not reach the paint
            // manager.
            if (wParam == VK_ESCAPE) Close(1);
            return 0;
        case WM_MOUSEWHEEL:
            return 0;
        default:
            break;
    }
    LRESULT result = 0;
    // The paint manager sees the remaining messages first, and the window's default handling gets
    // what it does not consume.
    if (m_pm.MessageHandler(uMsg, wParam, lParam, result)) return result;
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CMenuWnd::OnFinalMessage(HWND) {
    // Covers a window that ends without WM_CLOSE, such as one whose creation failed; otherwise the
    // shadow would outlive its menu.
    if (m_shadow) m_shadow->Close(1);
    *m_openFlag = false;
    delete this;
}

void CMenuWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == DUI_MSGTYPE_ITEMSELECT) {
        // Selecting an item only closes the menu; its action comes from the click notification
        // below.
        Close(1);
    } else if (msg.sType == DUI_MSGTYPE_ITEMCLICK && msg.pSender != nullptr) {
        const std::string name = msg.pSender->GetName().GetData();
        if (StartsWith(name, "menu_") && m_owner != nullptr && m_owner->GetManager() != nullptr) {
            // The item's name is sent as the notification type, with the owner control as sender,
            // so it arrives at the frame's manager rather than the menu's. The last argument
            // queues it, so the action does not run inside this handler.
            m_owner->GetManager()->SendNotify(m_owner, name.c_str(), 0, 0, true);
        }
    }
}

// --- layouts ---

std::string FixedMenuLayout(FixedMenu menu) {
    switch (menu) {
        case FixedMenu::kSettings:
            // Four items of 22 pixels and the list's insets take 4 * 22 + 16 = 104 of the 107
            // pixels.
            return MenuHeader("100,107", 10) +
                   R"(<HorizontalLayout bkcolor="#FFFFFFFF" bordercolor="#FF000000" bordersize="1">)" +
                   ListXml({{"syssettings", "系统设置"},
                            {"help", "帮助中心"},
                            {"checkversion", "检查更新"},
                            {"about", "关于Brightvale"}}) +
                   "</HorizontalLayout></Window>";
        case FixedMenu::kUserLoggedIn:
            // The lists and lines stack to 126 + 60 + 60 + 38 + 3 * 1 = 287 of the 289 pixels.
            // Adding an item means raising both its list's height and the window's.
            return MenuHeader("120,289") +
                   R"(<VerticalLayout bkcolor="#FFFFFFFF" bordercolor="#FF000000" bordersize="2">)" +
                   ListXml({{"order", "我的订单"},
                            {"mykey", "我的CD-KEY"},
                            {"payment", "我的交易日志"},
                            {"coupon", "我的优惠券"},
                            {"msghistory", "消息中心"}},
                           126) +
                   Separator("ContainerUI1", "ContainerUI2") +
                   ListXml({{"userinfo", "个人资料编辑"}, {"myavatar", "头像编辑"}}, 60) +
                   Separator("ContainerUI21", "ContainerUI22") +
                   ListXml({{"changepwd", "修改密码"}, {"changeemail", "修改邮箱"}}, 60) +
                   Separator("ContainerUI31", "ContainerUI32") +
                   ListXml({{"logout", "更改用户"}}, 38) + "</VerticalLayout></Window>";
        case FixedMenu::kUserLoggedOut:
            return MenuHeader("120,40") +
                   R"(<VerticalLayout bkcolor="#FFFFFFFF" bordercolor="#FF000000" bordersize="2">)" +
                   ListXml({{"login", "登陆"}}, 40) + "</VerticalLayout></Window>";
        case FixedMenu::kAddGame:
            // The frame's 9-pixel insets leave 66 - 18 = 48 pixels, enough for two items of 22.
            // The lists get no inset of their own here, and leading spaces indent the labels.
            return MenuHeader("162,66") +
                   R"(<HorizontalLayout inset="9,9,9,9" bkcolor="#FF666666" width="162" height="66">)"
                   // The white body fills the grey frame's inset, so the frame's one visible pixel
                   // shows on every side inside the window's 8-pixel margin.
                   R"(<HorizontalLayout bkcolor="#FFFFFFFF">)" +
                   ListXml({{"addlocal", "     添加本地游戏"}, {"addcoupon", "     添加优惠券"}}, 0,
                           false) +
                   "</HorizontalLayout></HorizontalLayout></Window>";
    }
    return {};
}

std::string BuildCategoryMenuLayout(const CategoryList& categories) {
    const std::size_t n = categories.size();
    // Ten categories fill a column: 22 pixels each plus 20 gives 86 for three and 240 for ten, and
    // from eleven on the height stays at 240. The width grows by 120 per started column, so 10
    // categories need 120 and 12 need 240.
    const int height = n >= 11 ? 240 : n == 0 ? 64 : static_cast<int>(22 * n + 20);
    const int width = n == 0 ? 120 : static_cast<int>(120 * ((n + 9) / 10));
    std::string xml =
        R"(<Window bktrans="true" size=")" + std::to_string(width) + "," + std::to_string(height) +
        R"("><Font name="宋体" size="13" bold="false" /><Font name="宋体" size="12" />)"
        R"(<HorizontalLayout bkimage="file='menu_bg.png' " hole="false">)";
    const std::string listStart =
        R"(<List header="hidden" inset="8,8,8,8" itemhotimage="file='menu_hot_bk.png' corner='2,2,2,2'" itemdisabledbkcolor="#20000000">)";
    auto item = [](const std::string& id, const std::string& name, const char* inset) {
        // Store data stays text: escaped for the layout, so a quote or "<" cannot end the
        // attribute or open an element.
        return R"(<ListContainerElement name="menu_)" + std::string(EscapeLayoutText(id.c_str())) +
               R"(" height="22" inset=")" + inset + R"("><Label textcolor="#FFC5C5C5" text=")" +
               std::string(EscapeLayoutText(name.c_str())) +
               R"(" mouse="false" /></ListContainerElement>)";
    };
    if (n == 0) {
        xml +=
            listStart + item("3", "奇幻", "10,0,0,0") + item("4", "灵异", "40,0,0,0") + "</List>";
    } else {
        // Counting from 1 makes k % 10 == 1 true at 1, 11 and 21, where a column begins. From the
        // second column on, the previous list is closed and a dividing line added first; the last
        // list is closed after the loop.
        for (std::size_t k = 1; k <= n; ++k) {
            if (k % 10 == 1) {
                if (k > 1) {
                    xml +=
                        R"(</List><HorizontalLayout name="ContainerUI1" width="1" height="220" padding="0,10,0,10">)"
                        R"(<Container name="ContainerUI2" bkcolor="#FFC5C5C5" padding="0,10,0,10" /></HorizontalLayout>)";
                }
                xml += listStart;
            }
            const auto& category = categories[k - 1];
            const auto id = category.find("id");
            const auto name = category.find("name");
            // A category without an id or a name still takes its row, with empty text in that
            // place, so the size worked out from n stays right.
            xml += item(id == category.end() ? "" : id->second,
                        name == category.end() ? "" : name->second, "10,0,0,0");
        }
        xml += "</List>";
    }
    return xml + "</HorizontalLayout></Window>";
}

// --- openers ---

void ShowSettingsMenu(IFrameServices* frame) {
    // The menu starts 80 pixels left of the button's left edge and 5 pixels above its bottom edge.
    OpenMenu(frame, &SettingsMenuOpen, "settingbtn", true, -80, -5,
             FixedMenuLayout(FixedMenu::kSettings));
}

void ShowUserMenu(IFrameServices* frame) {
    // The form is chosen at each opening, so a login or logout shows in the next menu opened, not
    // in one already on screen.
    const bool session = !frame->sessionId().empty();
    OpenMenu(frame, &UserMenuOpen, "usermenu", true, -80, 0,
             FixedMenuLayout(session ? FixedMenu::kUserLoggedIn : FixedMenu::kUserLoggedOut));
}

void ShowAddGameMenu(IFrameServices* frame) {
    // Below the button, like the other menus: the menu's drawn part (inside its 8-pixel
    // margin) starts at the button's left and bottom rather than covering the title bar.
    OpenMenu(frame, &AddGameMenuOpen, "addgame", true, -8, -8,
             FixedMenuLayout(FixedMenu::kAddGame));
}

bool IsCategoryMenuOpen() { return CategoryMenuOpen.load(); }

void BuildCategoryMenuXml(IFrameServices* frame) {
    std::string layout;
    {
        std::lock_guard lock(categoryLayoutMutex);
        layout = categoryLayout;
    }
    if (layout.empty()) {
        // The store is asked without the frame lock: a slow store must not hold up the
        // threads that wait for the frame.
        layout = BuildCategoryMenuLayout(FetchCategories());
        std::lock_guard lock(categoryLayoutMutex);
        // Several threads may have asked the store at once, since no lock is held meanwhile. The
        // first result stored wins and the others show that one too.
        if (categoryLayout.empty()) categoryLayout = layout;
        layout = categoryLayout;
    }
    OpenMenu(frame, &CategoryMenuOpen, "category", true, 1, -2, layout);
}

// --- items ---

void DispatchMenuItem(IFrameServices* frame, const std::string& word) {
    if (frame == nullptr || frame->closing()) return;
    // The lower-case copy serves the comparisons only; a category id is passed on in its original
    // case.
    const std::string w = Lower(word);
    // Pages of the user site open inside the frame, while the help and passport pages go through
    // ShellOpen.
    auto user = [&](const char* path) { frame->OpenPage(UserWebUrl(path)); };
    if (w == "about") {
        ShowAbout(frame);
    } else if (w == "feedback") {
        ShowFeedback(frame);
    } else if (w == "syssettings") {
        // Posted rather than called, so the window opens from the frame's message loop after this
        // handler has returned.
        DuiLib::PostMessage(frame->GetHWND(), WM_SHOW_SYS_SETTINGS, 0, 0);
    } else if (w == "checkversion") {
        DuiLib::PostMessage(frame->GetHWND(), WM_SHOW_VERSION_CHECK, 0, 0);
    } else if (w == "help") {
        std::lock_guard guard(frame->lock());
        os::ShellOpen(ServerUrl("main_web_host", ServerScheme::kHttp, "/faq.php"), os::kOpenWebUrl);
    } else if (w == "order") {
        user("/user/order/list.do");
    } else if (w == "coupon") {
        user("/user/order/coupon.do");
    } else if (w == "msghistory") {
        user("/user/message.do");
    } else if (w == "mykey") {
        user("/user/game/cd_key_list.do");
    } else if (w == "payment") {
        user("/user/order/log_list.do");
    } else if (w == "userinfo") {
        user("/user/setting.do");
    } else if (w == "myavatar") {
        user("/user/avatar.do");
    } else if (w == "changepwd" || w == "changeemail") {
        os::ShellOpen(ServerUrl("passport_web_host", ServerScheme::kHttps, "/"), os::kOpenWebUrl);
    } else if (w == "login") {
        DuiLib::PostMessage(frame->GetHWND(), WM_SHOW_LOGON, 0, 0);
    } else if (w == "logout") {
        DuiLib::PostMessage(frame->GetHWND(), WM_CONFIRM_LOGOUT, 0, 0);
    } else if (w == "addlocal") {
        DuiLib::PostMessage(frame->GetHWND(), WM_SHOW_ADD_LOCAL_GAME, 0, 0);
    } else if (w == "addcoupon") {
        // The same page as "coupon", followed by a request to click its activation button.
        user("/user/order/coupon.do");
        ClickActivateButtonAfterLoad(frame);
    } else {
        // A category id; one equal to a word above acts as that word.
        frame->OpenPage(StoreWebUrl("/game/list/category/") + PercentEncode(word));
    }
}

bool HandleMenuNotify(IFrameServices* frame, TNotifyUI& msg) {
    if (frame == nullptr || msg.pSender == nullptr) return false;
    const std::string type = msg.sType.GetData();
    const std::string name = msg.pSender->GetName().GetData();
    // A chosen item is recognised by the notification type, not by the sender's name, which is
    // that of the button that opened the menu. "menu_" has five characters, so "menu_help" gives
    // "help".
    if (StartsWith(type, "menu_")) {
        DispatchMenuItem(frame, type.substr(5));
        return true;
    }
    if (type == DUI_MSGTYPE_CLICK) {
        if (name == "settingbtn") {
            ShowSettingsMenu(frame);
        } else if (name == "usermenu") {
            ShowUserMenu(frame);
        } else if (name == "addgame") {
            ShowAddGameMenu(frame);
        } else if (name == "category") {
            BuildCategoryMenuXml(frame);
        } else {
            // Clicks on other controls are reported as not handled, leaving them to the caller.
            return false;
        }
        return true;
    }
    // The flag is checked first so that moving the pointer over the button again does not rebuild
    // an open menu. A click while it is open passes through to OpenMenu, which ignores it.
    if (type == DUI_MSGTYPE_MOUSEENTER && name == "category" && !IsCategoryMenuOpen()) {
        BuildCategoryMenuXml(frame);
        return true;
    }
    return false;
}
