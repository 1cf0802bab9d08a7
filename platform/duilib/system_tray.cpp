/*
 * Puts a program's icon in the desktop's tray and turns clicks on it into messages for the owner
 * window. A click on the Qt icon passes a filter and the host's onActivate, which posts the
 * callback message; OnTrayNotification, given that message, looks up the menu registered under the
 * tray's own id and posts the choice as WM_COMMAND. The host is a Qt tray icon or an injected one,
 * picked once by the first Create. The tray's state sits in a shared block, so queued work can
 * tell whether the tray still exists.
 */
#include "platform/duilib/system_tray.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <map>
#include <string>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"

namespace DuiLib {
namespace {

std::mutex g_resMutex;
// Callers hold g_resMutex for as long as they use the returned reference.
std::map<UINT, std::vector<TrayMenuItem>>& Menus() {
    static std::map<UINT, std::vector<TrayMenuItem>> menus;
    return menus;
}

// Keeps at most max characters of a UTF-8 text.
CDuiString Truncate(const CDuiString& text, int max) {
    // The length is taken after decoding, not in bytes: 100 Chinese characters are 300 bytes in
    // UTF-8, yet pass a limit of 127 uncut.
    const QString s = QString::fromUtf8(text.GetData());
    if (s.size() <= max) return text;
    return s.left(max).toUtf8().toStdString();
}

class QtTrayHost : public ITrayHost {
public:
    bool Add(UINT iconId, const CDuiString& tip) override {
        // Made on the first Add and kept, so a later Add only changes picture and tip; the signal
        // stays connected once and the clock keeps running for the filter.
        if (!m_icon) {
            m_icon = new QSystemTrayIcon();
            QObject::connect(m_icon, &QSystemTrayIcon::activated,
                             [this](QSystemTrayIcon::ActivationReason reason) {
                                 const UINT message =
                                     m_filter.Take(Reason(reason), m_clock.elapsed());
                                 if (message != 0 && onActivate) onActivate(message);
                             });
            m_clock.start();
        }
        m_icon->setIcon(LoadIconResource(iconId));
        m_icon->setToolTip(QString::fromUtf8(tip.GetData()));
        // Shown as soon as a tray exists; the desktop may start one later.
        m_icon->show();
        return true;
    }
    void Remove() override {
        // Hidden rather than deleted, so the next Add can show the same icon again.
        if (m_icon) m_icon->hide();
    }
    bool ShowBalloon(const CDuiString& text, const CDuiString& title, DWORD icon,
                     UINT timeoutMs) override {
        if (!m_icon) return false;
        QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
        if (icon == NIIF_INFO) kind = QSystemTrayIcon::Information;
        if (icon == NIIF_WARNING) kind = QSystemTrayIcon::Warning;
        if (icon == NIIF_ERROR) kind = QSystemTrayIcon::Critical;
        m_icon->showMessage(QString::fromUtf8(title.GetData()), QString::fromUtf8(text.GetData()),
                            kind, static_cast<int>(timeoutMs));
        return true;
    }
    UINT TrackMenu(const std::vector<TrayMenuItem>& items, int defaultPos) override {
        QMenu menu;
        std::map<QAction*, UINT> ids;
        // Positions count separators too: in "Open, separator, Exit" a defaultPos of 2 marks Exit.
        // A position of -1 marks nothing.
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].separator) {
                menu.addSeparator();
                continue;
            }
            QAction* a = menu.addAction(QString::fromUtf8(items[i].text.GetData()));
            ids[a] = items[i].id;
            if (static_cast<int>(i) == defaultPos) {
                QFont f = a->font();
                f.setBold(true);
                a->setFont(f);
                menu.setDefaultAction(a);
            }
        }
        // Blocks until the menu closes. A dismissed menu gives a null action, which is not in ids,
        // so the result is 0; an item whose own id is 0 could not be told from that.
        QAction* chosen = menu.exec(QCursor::pos());
        auto it = ids.find(chosen);
        return it == ids.end() ? 0 : it->second;
    }
    ~QtTrayHost() override { delete m_icon; }

private:
    static TrayActivationFilter::Reason Reason(QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
            case QSystemTrayIcon::Context:
                return TrayActivationFilter::kContext;
            case QSystemTrayIcon::Trigger:
                return TrayActivationFilter::kClick;
            case QSystemTrayIcon::DoubleClick:
                return TrayActivationFilter::kDoubleClick;
            case QSystemTrayIcon::MiddleClick:
                return TrayActivationFilter::kMiddleClick;
            default:
                return TrayActivationFilter::kOther;
        }
    }
    QSystemTrayIcon* m_icon = nullptr;
    QElapsedTimer m_clock;
    // The interval is in milliseconds, as is the clock's elapsed time it is compared with.
    TrayActivationFilter m_filter{QApplication::doubleClickInterval()};
};

}  // namespace

// A single click already opens, and the rest of the same gesture is swallowed, so a double click
// does not open twice. With an interval of 400, a click at 1000 gives WM_LBUTTONDBLCLK, the double
// click at 1200 gives 0, and a click at 1700 opens again.
UINT TrayActivationFilter::Take(Reason reason, long long nowMs) {
    if (reason == kContext) return WM_RBUTTONUP;
    if (reason != kClick && reason != kDoubleClick) return 0;
    const bool sameGesture = m_opened && nowMs - m_lastOpen <= m_interval;
    // Moved on by swallowed clicks too: with an interval of 400, clicks at 1000, 1300 and 1600
    // count as one gesture.
    m_lastOpen = nowMs;
    m_opened = true;
    return sameGesture ? 0 : WM_LBUTTONDBLCLK;
}

// A second registration under the same id replaces the first. A tray finds its menu here by the
// uID passed to Create.
void RegisterMenuResource(UINT id, const std::vector<TrayMenuItem>& items) {
    std::lock_guard<std::mutex> guard(g_resMutex);
    Menus()[id] = items;
}

// Hands out a copy, so the caller can go on using it after the lock is released; items is
// untouched when the id is unknown.
bool LoadMenuResource(UINT id, std::vector<TrayMenuItem>& items) {
    std::lock_guard<std::mutex> guard(g_resMutex);
    auto it = Menus().find(id);
    if (it == Menus().end()) return false;
    items = it->second;
    return true;
}

UINT RegisterWindowMessage(LPCTSTR name) {
    static std::mutex m;
    static std::map<std::string, UINT> ids;
    std::lock_guard<std::mutex> guard(m);
    const std::string key = name ? name : "";
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    // The map's size serves as the next free number because no entry is ever erased: the first
    // name gets 0xC000, the second 0xC001, and a repeated name its earlier number.
    const UINT id = 0xC000 + static_cast<UINT>(ids.size());
    ids[key] = id;
    return id;
}

// --- CFakeTrayHost ---

bool CFakeTrayHost::Add(UINT iconId, const CDuiString& tip) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_adds;
    m_shown = true;
    m_tip = tip;
    m_iconId = iconId;
    return true;
}
void CFakeTrayHost::Remove() {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_removes;
    m_shown = false;
}
bool CFakeTrayHost::ShowBalloon(const CDuiString& text, const CDuiString& title, DWORD icon,
                                UINT timeoutMs) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_balloons.push_back(Balloon{text, title, icon, timeoutMs});
    return true;
}
// Returns at once with the command set by ChooseNext and uses it up: after ChooseNext(7) two calls
// give 7, then 0, as for a dismissed menu.
UINT CFakeTrayHost::TrackMenu(const std::vector<TrayMenuItem>& items, int defaultPos) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_menus;
    m_lastMenu = items;
    m_lastDefault = defaultPos;
    const UINT next = m_next;
    m_next = 0;
    return next;
}
void CFakeTrayHost::ChooseNext(UINT command) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_next = command;
}
// Goes straight to the callback, past the activation filter, on the calling thread. The mutex is
// not held, so the callback may call this host's other methods.
void CFakeTrayHost::Click(UINT mouseMessage) {
    if (onActivate) onActivate(mouseMessage);
}
int CFakeTrayHost::AddCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_adds;
}
int CFakeTrayHost::RemoveCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_removes;
}
bool CFakeTrayHost::IsShown() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_shown;
}
CDuiString CFakeTrayHost::Tip() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_tip;
}
UINT CFakeTrayHost::IconId() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_iconId;
}
std::vector<CFakeTrayHost::Balloon> CFakeTrayHost::Balloons() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_balloons;
}
std::vector<TrayMenuItem> CFakeTrayHost::LastMenu() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastMenu;
}
int CFakeTrayHost::LastMenuDefault() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastDefault;
}
int CFakeTrayHost::MenuCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_menus;
}

// --- CSystemTray ---

struct CSystemTray::Impl {
    // Not recursive, and held while the host adds, removes or shows a balloon, so a host must not
    // call back into the tray from those methods.
    std::mutex m;
    // Not owned: it must outlive the tray's use of it.
    ITrayHost* injected = nullptr;
    std::unique_ptr<ITrayHost> own;
    ITrayHost* host = nullptr;  // used on the GUI thread
    HWND owner = nullptr;
    UINT callbackMessage = 0;
    UINT id = 0;
    UINT iconId = 0;
    CDuiString tip;
    // Set by Create even when the icon is hidden or could not be added, and not cleared
    // afterwards.
    bool created = false;
    bool added = false;
    // Hidden can be undone by ShowIcon; removed holds until the next Create.
    bool hidden = false;
    bool removed = false;
    // A position or a command id, depending on defaultByPos; at first it means the menu's first
    // entry.
    UINT defaultItem = 0;
    bool defaultByPos = true;
    // Ends the exit hook's connection with the object (made on the GUI thread).
    QObject* quitGuard = nullptr;
    bool exited = false;
};

CSystemTray::CSystemTray() : m_impl(std::make_shared<Impl>()) {}

CSystemTray::~CSystemTray() {
    Impl& d = *m_impl;
    if (!d.exited && QCoreApplication::instance() && IsGuiThread()) {
        if (d.host && d.added) d.host->Remove();
        // An injected host lives on, so it must not keep a callback that posts for a tray that is
        // gone.
        if (d.host) d.host->onActivate = nullptr;
        delete d.quitGuard;
        d.own.reset();
        return;
    }
    // A static tray goes after the message loop ended (the icon went then)
    // and after Qt's own statics, so nothing of Qt is touched here.
    (void)d.own.release();
}

// Has an effect only before the first Create, which settles the host for good.
void CSystemTray::SetHost(ITrayHost* host) {
    std::lock_guard<std::mutex> guard(m_impl->m);
    m_impl->injected = host;
}

BOOL CSystemTray::Create(HINSTANCE, HWND hParent, UINT uCallbackMessage, LPCTSTR szTip, HICON icon,
                         UINT uID, BOOL bHidden, LPCTSTR szBalloonTip, LPCTSTR szBalloonTitle,
                         DWORD dwBalloonIcon, UINT uBalloonTimeout) {
    if (!EnsureApplication()) return FALSE;
    BOOL ok = FALSE;
    RunOnGui([&] {
        Impl& d = *m_impl;
        std::lock_guard<std::mutex> guard(d.m);
        if (!d.host) {
            if (d.injected) {
                d.host = d.injected;
            } else {
                d.own = std::make_unique<QtTrayHost>();
                d.host = d.own.get();
            }
            // At exit (the end of the message loop) the icon is removed.
            std::weak_ptr<Impl> weak = m_impl;
            // Serves as the connection's context object: deleting it in the destructor cuts the
            // exit hook off.
            d.quitGuard = new QObject();
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                             d.quitGuard, [weak] {
                                 auto impl = weak.lock();
                                 if (!impl) return;
                                 std::lock_guard<std::mutex> g(impl->m);
                                 if (impl->host && impl->added) impl->host->Remove();
                                 impl->added = false;
                                 impl->removed = true;
                                 impl->exited = true;
                                 // The Qt icon has to go while the application still exists. An
                                 // injected host belongs to its caller and is left alone.
                                 if (impl->own) {
                                     impl->host = nullptr;
                                     impl->own.reset();
                                 }
                             });
        }
        d.owner = hParent;
        d.callbackMessage = uCallbackMessage;
        d.id = uID;
        // The handle carries a resource number, not a pointer; the Qt host passes it to
        // LoadIconResource.
        d.iconId = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(icon));
        d.tip = Truncate(szTip ? szTip : "", 127);
        d.hidden = bHidden != FALSE;
        d.removed = false;
        // The callback holds copies, so it needs neither the lock nor the tray's state; each
        // Create therefore installs a new one.
        const HWND owner = d.owner;
        const UINT message = d.callbackMessage;
        const UINT id = d.id;
        d.host->onActivate = [owner, message, id](UINT mouseMessage) {
            PostMessage(owner, message, id, static_cast<LPARAM>(mouseMessage));
        };
        d.created = true;
        if (d.hidden) {
            ok = TRUE;
            return;
        }
        d.added = d.host->Add(d.iconId, d.tip);
        ok = d.added ? TRUE : FALSE;
    });
    // Outside the block above because ShowBalloon takes the same mutex. For a hidden icon it
    // returns FALSE, which leaves Create's result as it is.
    if (ok && szBalloonTip && *szBalloonTip) {
        ShowBalloon(szBalloonTip, szBalloonTitle, dwBalloonIcon, uBalloonTimeout);
    }
    return ok;
}

// Only stored here; whether the item exists is checked against the menu at each notification.
BOOL CSystemTray::SetMenuDefaultItem(UINT uItem, BOOL bByPos) {
    std::lock_guard<std::mutex> guard(m_impl->m);
    m_impl->defaultItem = uItem;
    m_impl->defaultByPos = bByPos != FALSE;
    return TRUE;
}

LRESULT CSystemTray::OnTrayNotification(WPARAM wParam, LPARAM lParam) {
    HWND owner = nullptr;
    UINT id = 0;
    UINT defaultItem = 0;
    bool byPos = true;
    ITrayHost* host = nullptr;
    {
        // The state is copied and the lock released before the menu opens, since the menu waits
        // for the person and other calls need the lock meanwhile.
        std::lock_guard<std::mutex> guard(m_impl->m);
        if (!m_impl->created || wParam != m_impl->id) return 0;
        owner = m_impl->owner;
        id = m_impl->id;
        defaultItem = m_impl->defaultItem;
        byPos = m_impl->defaultByPos;
        host = m_impl->host;
    }
    const UINT mouse = LOWORD(static_cast<std::uintptr_t>(lParam));
    if (mouse != WM_RBUTTONUP && mouse != WM_LBUTTONDBLCLK) return 1;
    std::vector<TrayMenuItem> items;
    if (!LoadMenuResource(id, items) || items.empty()) return 0;
    int defaultPos = -1;
    if (byPos) {
        defaultPos = static_cast<int>(defaultItem);
    } else {
        for (size_t i = 0; i < items.size(); ++i) {
            if (!items[i].separator && items[i].id == defaultItem) defaultPos = static_cast<int>(i);
        }
    }
    // In a menu of three entries with a separator at 1, defaults of 1 and 3 become -1, meaning
    // none, while 2 stays.
    if (defaultPos >= static_cast<int>(items.size()) ||
        (defaultPos >= 0 && items[static_cast<size_t>(defaultPos)].separator)) {
        defaultPos = -1;
    }
    if (mouse == WM_RBUTTONUP) {
        // Foreground first, then the menu, then an empty message is the customary Windows order
        // for tray menus.
        SetForegroundWindow(owner);
        UINT command = 0;
        RunOnGui([&] { command = host ? host->TrackMenu(items, defaultPos) : 0; });
        if (command) PostMessage(owner, WM_COMMAND, command, 0);
        PostMessage(owner, WM_NULL, 0, 0);
    } else {
        SetForegroundWindow(owner);
        if (defaultPos >= 0) {
            PostMessage(owner, WM_COMMAND, items[static_cast<size_t>(defaultPos)].id, 0);
        }
    }
    return 1;
}

// TRUE means the balloon was queued, not that it was seen.
BOOL CSystemTray::ShowBalloon(LPCTSTR szText, LPCTSTR szTitle, DWORD dwIcon, UINT uTimeout) {
    {
        std::lock_guard<std::mutex> guard(m_impl->m);
        if (!m_impl->added || !m_impl->host) return FALSE;
    }
    const CDuiString text = Truncate(szText ? szText : "", 255);
    const CDuiString title = Truncate(szTitle ? szTitle : "", 63);
    const UINT ms = uTimeout * 1000;
    std::weak_ptr<Impl> weak = m_impl;
    // Runs later, so it takes copies of the texts and a weak pointer, and checks again that the
    // icon is still there.
    PostToGui([weak, text, title, dwIcon, ms] {
        auto d = weak.lock();
        if (!d) return;
        std::lock_guard<std::mutex> guard(d->m);
        if (d->added && d->host) d->host->ShowBalloon(text, title, dwIcon, ms);
    });
    return TRUE;
}

// Removes the icon in the same way for both callers; only the flag differs, and it decides whether
// ShowIcon may bring the icon back.
void CSystemTray::TakeDown(bool remove) {
    RunOnGui([&] {
        std::lock_guard<std::mutex> guard(m_impl->m);
        if (m_impl->host && m_impl->added) m_impl->host->Remove();
        m_impl->added = false;
        (remove ? m_impl->removed : m_impl->hidden) = true;
    });
}

void CSystemTray::RemoveIcon() { TakeDown(true); }
void CSystemTray::HideIcon() { TakeDown(false); }

void CSystemTray::ShowIcon() {
    RunOnGui([&] {
        std::lock_guard<std::mutex> guard(m_impl->m);
        if (!m_impl->host || m_impl->removed) return;
        m_impl->hidden = false;
        // An Add that failed leaves added false, so the next ShowIcon tries again.
        if (!m_impl->added) m_impl->added = m_impl->host->Add(m_impl->iconId, m_impl->tip);
    });
}

void CSystemTray::OnTaskbarCreated() {
    RunOnGui([&] {
        std::lock_guard<std::mutex> guard(m_impl->m);
        if (!m_impl->host || !m_impl->created || m_impl->removed || m_impl->hidden) return;
        // Adds without looking at added, because a new taskbar no longer has the icon the flag
        // speaks of.
        m_impl->added = m_impl->host->Add(m_impl->iconId, m_impl->tip);
    });
}

bool CSystemTray::IsCreated() const {
    std::lock_guard<std::mutex> guard(m_impl->m);
    return m_impl->created;
}

}  // namespace DuiLib
