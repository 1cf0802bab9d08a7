/*
 * Turns a window's messages into events for one tree of controls and keeps that tree laid out,
 * painted and supplied with fonts, images and timers. Init ties the manager to a window and comes
 * first: without a window, SetTimer fails and no refresh is posted. AttachDialog then takes
 * ownership of the tree. Changes from any thread go through RequestRefresh, which posts a single
 * Refresh to the GUI thread; input runs from MessageHandler through DispatchMouse or the focus
 * control. Shared state sits in Impl under the model lock, which these methods release before
 * calling controls, notifiers or filters.
 */
#include "platform/duilib/ui_manager.h"

#include <QApplication>
#include <QDateTime>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window.h"

namespace DuiLib {

// Held by shared_ptr so that posted callbacks and timers can keep a weak_ptr and find out whether
// the manager is still there before they use it.
struct CPaintManagerUI::Impl {
    // Cleared by the destructor. A weak_ptr that still locks is not proof enough that the manager
    // exists, since DeliverNotify holds a strong reference that can outlive it; callbacks
    // therefore test this flag too.
    bool alive = true;
    HWND hwnd = nullptr;
    CDuiString name;
    // Owned: deleted by the destructor, or by AttachDialog when another root takes its place. The
    // other control pointers here are borrowed, and ReapObjects drops them.
    CControlUI* root = nullptr;
    std::vector<INotifyUI*> notifiers;
    // Notifiers being called now, and on which thread.
    std::vector<std::pair<INotifyUI*, std::thread::id>> notifying;
    // The _any variant is needed because the model lock is a recursive mutex; a plain
    // condition_variable waits only on std::mutex.
    std::condition_variable_any notifyDone;
    std::vector<IMessageFilterUI*> preFilters;
    std::vector<IMessageFilterUI*> filters;
    CControlUI* focus = nullptr;
    // The control last found under the pointer; a change of it produces the leave and enter
    // events.
    CControlUI* hot = nullptr;
    // The control the left button went down on. It receives the moves and the button-up until
    // release, wherever the pointer is.
    CControlUI* eventClick = nullptr;
    POINT mouse{};
    bool captured = false;
    SIZE initSize{};
    SIZE minInfo{};
    SIZE maxInfo{};
    SIZE roundCorner{};
    RECT caption{};
    RECT sizeBox{};
    std::vector<TFontInfo> fonts;
    TFontInfo defaultFont;
    bool hasDefaultFont = false;
    DWORD defaultFontColor = 0xFF000000;
    DWORD defaultDisabledColor = 0xFFA7A6AA;
    // A null image is a valid entry: it records that loading failed, so GetImage does not try
    // again at each paint.
    std::map<std::string, QImage> images;
    std::map<std::string, std::string> defaultAttrs;
    std::map<std::string, std::vector<CControlUI*>> optionGroups;
    // One running or pending timer. The serial tells apart two timers set one after the other with
    // the same control and id.
    struct Timer {
        CControlUI* control;
        UINT id;
        unsigned serial;
        // Null until the start step has run on the GUI thread, so code that kills timers has to
        // test it.
        QTimer* timer;
    };
    std::vector<Timer> timers;
    unsigned timerSerial = 0;
    std::vector<TNotifyUI> asyncNotify;
    // True while a Refresh is waiting in the GUI queue; further requests then join that one.
    bool refreshPosted = false;
    bool layoutNeeded = true;
    bool windowInitSent = false;
    // No host has a size of -1 by -1, so the first Refresh lays out whatever the size is.
    SIZE laidOutSize{-1, -1};
};

namespace {

// The FindBy functions are callbacks for CControlUI::FindControl: a non-null return is the match,
// null lets the search go on. What data points to differs with each of them.
CControlUI* FindByName(CControlUI* c, void* data) {
    return c->GetName() == static_cast<const char*>(data) ? c : nullptr;
}

CControlUI* FindByPoint(CControlUI* c, void* data) {
    const POINT pt = *static_cast<POINT*>(data);
    const CDuiRect rc = c->GetPos();
    return rc.Contains(pt) ? c : nullptr;
}

// Compares addresses and never reads through data, so it can be asked about a control that may
// already have been deleted.
CControlUI* FindByPointer(CControlUI* c, void* data) { return c == data ? c : nullptr; }

// Keeps the low 32 bits of the millisecond clock, which wrap about every 49.7 days (4294967296
// ms). Compare two stamps by unsigned subtraction, not by which is larger.
DWORD Now() { return static_cast<DWORD>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFF); }

}  // namespace

CPaintManagerUI::CPaintManagerUI() : m_impl(std::make_shared<Impl>()) {}

CPaintManagerUI::~CPaintManagerUI() {
    const HWND hwnd = m_impl->hwnd;
    // The order matters: timers stop first so none fires into a tree being deleted, and the flag
    // is cleared last, under the same lock that callbacks take to read it.
    auto teardown = [this, hwnd] {
        RemoveAllTimers();
        if (hwnd) BindWindowManager(hwnd, nullptr, this);
        ModelGuard guard(ModelLock());
        CControlUI* root = m_impl->root;
        // Cleared before the delete, so that a lookup made while the controls are being destroyed
        // finds no tree instead of a half-deleted one.
        m_impl->root = nullptr;
        delete root;
        m_impl->alive = false;
        m_impl->notifiers.clear();
        m_impl->asyncNotify.clear();
    };
    // While the window exists, teardown belongs on the GUI thread, where the timers and widgets
    // live. The closure uses this, so it must have finished before the destructor returns.
    if (hwnd && IsWindow(hwnd) && !IsGuiThread()) {
        RunOnGui(teardown);
    } else {
        teardown();
    }
}

// Stores the handle before binding, so a message that arrives as soon as the window is bound
// already finds it. A null name is stored as an empty one.
void CPaintManagerUI::Init(HWND hWnd, LPCTSTR pstrName) {
    {
        ModelGuard guard(ModelLock());
        m_impl->hwnd = hWnd;
        m_impl->name = pstrName ? pstrName : "";
    }
    BindWindowManager(hWnd, this, nullptr);
}

HWND CPaintManagerUI::GetPaintWindow() const {
    ModelGuard guard(ModelLock());
    return m_impl->hwnd;
}

CDuiString CPaintManagerUI::GetName() const {
    ModelGuard guard(ModelLock());
    return m_impl->name;
}

QWidget* CPaintManagerUI::GetHostWidget() const { return WidgetFromHandle(GetPaintWindow()); }

bool CPaintManagerUI::IsUpdateNeeded() const {
    ModelGuard guard(ModelLock());
    return m_impl->layoutNeeded;
}

// NeedUpdate asks for a new layout as well as a repaint; the Invalidate pair asks for a repaint
// only. The rectangle is ignored, as Refresh updates the whole host.
void CPaintManagerUI::NeedUpdate() { RequestRefresh(true); }
void CPaintManagerUI::Invalidate() { RequestRefresh(false); }
void CPaintManagerUI::Invalidate(const RECT&) { RequestRefresh(false); }

POINT CPaintManagerUI::GetMousePos() const {
    ModelGuard guard(ModelLock());
    return m_impl->mouse;
}

SIZE CPaintManagerUI::GetClientSize() const {
    RECT rc{};
    GetClientRect(GetPaintWindow(), &rc);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

SIZE CPaintManagerUI::GetInitSize() const {
    ModelGuard guard(ModelLock());
    return m_impl->initSize;
}

// Resizes the window only while no tree is attached. After AttachDialog the size is merely
// recorded for GetInitSize, so a late call does not undo a size the user has chosen.
void CPaintManagerUI::SetInitSize(int cx, int cy) {
    cx = ClampExtent(cx);
    cy = ClampExtent(cy);
    HWND hwnd = nullptr;
    bool apply = false;
    {
        ModelGuard guard(ModelLock());
        m_impl->initSize = SIZE{cx, cy};
        hwnd = m_impl->hwnd;
        apply = m_impl->root == nullptr;
    }
    if (apply && hwnd && cx > 0 && cy > 0) {
        std::weak_ptr<Impl> weak = m_impl;
        auto resize = [weak, hwnd, cx, cy] {
            // The resize may run later than this call; if the manager has gone by then, the window
            // is left alone.
            if (weak.lock()) {
                if (QWidget* w = WidgetFromHandle(hwnd)) w->resize(cx, cy);
            }
        };
        RunOnGuiOrPost(resize);
    }
}

RECT CPaintManagerUI::GetSizeBox() const {
    ModelGuard guard(ModelLock());
    return m_impl->sizeBox;
}
void CPaintManagerUI::SetSizeBox(const RECT& rc) {
    ModelGuard guard(ModelLock());
    m_impl->sizeBox = rc;
}
RECT CPaintManagerUI::GetCaptionRect() const {
    ModelGuard guard(ModelLock());
    return m_impl->caption;
}
void CPaintManagerUI::SetCaptionRect(const RECT& rc) {
    ModelGuard guard(ModelLock());
    m_impl->caption = rc;
}
SIZE CPaintManagerUI::GetRoundCorner() const {
    ModelGuard guard(ModelLock());
    return m_impl->roundCorner;
}
void CPaintManagerUI::SetRoundCorner(int cx, int cy) {
    ModelGuard guard(ModelLock());
    m_impl->roundCorner = SIZE{cx, cy};
}
SIZE CPaintManagerUI::GetMinInfo() const {
    ModelGuard guard(ModelLock());
    return m_impl->minInfo;
}

// The limit is recorded even without a window but reaches a widget only if one is bound now. Zero
// is passed on and lifts the minimum, unlike in SetMaxInfo.
void CPaintManagerUI::SetMinInfo(int cx, int cy) {
    cx = ClampExtent(cx);
    cy = ClampExtent(cy);
    HWND hwnd = nullptr;
    {
        ModelGuard guard(ModelLock());
        m_impl->minInfo = SIZE{cx, cy};
        hwnd = m_impl->hwnd;
    }
    if (!hwnd) return;
    auto apply = [hwnd, cx, cy] {
        if (QWidget* w = WidgetFromHandle(hwnd))
            w->setMinimumSize(std::max(cx, 0), std::max(cy, 0));
    };
    RunOnGuiOrPost(apply);
}

SIZE CPaintManagerUI::GetMaxInfo() const {
    ModelGuard guard(ModelLock());
    return m_impl->maxInfo;
}

void CPaintManagerUI::SetMaxInfo(int cx, int cy) {
    cx = ClampExtent(cx);
    cy = ClampExtent(cy);
    HWND hwnd = nullptr;
    {
        ModelGuard guard(ModelLock());
        m_impl->maxInfo = SIZE{cx, cy};
        hwnd = m_impl->hwnd;
    }
    // A zero or negative extent is recorded but not applied: as a maximum size it would squeeze
    // the widget to nothing. A limit set earlier therefore stays on the widget.
    if (!hwnd || cx <= 0 || cy <= 0) return;
    auto apply = [hwnd, cx, cy] {
        if (QWidget* w = WidgetFromHandle(hwnd)) w->setMaximumSize(cx, cy);
    };
    RunOnGuiOrPost(apply);
}

// Returns the index that GetFont takes. Fonts are only ever appended, so an index stays good for
// the manager's life; adding the same font twice gives two indexes.
int CPaintManagerUI::AddFont(const TFontInfo& info) {
    ModelGuard guard(ModelLock());
    m_impl->fonts.push_back(info);
    return static_cast<int>(m_impl->fonts.size()) - 1;
}

void CPaintManagerUI::SetDefaultFont(const TFontInfo& info) {
    ModelGuard guard(ModelLock());
    m_impl->defaultFont = info;
    m_impl->hasDefaultFont = true;
}

// Falls back in steps: the indexed font, then the default font, then the application's font. With
// two fonts added, indexes 0 and 1 pick them, while -1 or 2 gives the default.
QFont CPaintManagerUI::GetFont(int index) const {
    ModelGuard guard(ModelLock());
    const TFontInfo* info = nullptr;
    if (index >= 0 && index < static_cast<int>(m_impl->fonts.size())) {
        info = &m_impl->fonts[static_cast<size_t>(index)];
    } else if (m_impl->hasDefaultFont) {
        info = &m_impl->defaultFont;
    }
    QFont font = QApplication::font();
    if (!info) return font;
    if (!info->sFontName.IsEmpty()) {
        // Keep the application's font as fallback for characters the named
        // family lacks (Chinese text in a Latin face).
        font.setFamilies({QString::fromUtf8(info->sFontName.GetData()), font.family()});
    }
    // The size is in pixels, not points. Zero or less keeps the size of the application's font.
    if (info->iSize > 0) font.setPixelSize(info->iSize);
    font.setBold(info->bBold);
    font.setUnderline(info->bUnderline);
    font.setItalic(info->bItalic);
    return font;
}

DWORD CPaintManagerUI::GetDefaultFontColor() const {
    ModelGuard guard(ModelLock());
    return m_impl->defaultFontColor;
}
void CPaintManagerUI::SetDefaultFontColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_impl->defaultFontColor = c;
}
DWORD CPaintManagerUI::GetDefaultDisabledColor() const {
    ModelGuard guard(ModelLock());
    return m_impl->defaultDisabledColor;
}
void CPaintManagerUI::SetDefaultDisabledColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_impl->defaultDisabledColor = c;
}

// Looks in the cache first, then loads and decodes the resource with the lock released, so a slow
// load does not hold up other threads. Returns false, with a null image, when there is no usable
// picture.
bool CPaintManagerUI::GetImage(const CDuiString& name, QImage& image) {
    {
        ModelGuard guard(ModelLock());
        auto it = m_impl->images.find(name.Str());
        if (it != m_impl->images.end()) {
            image = it->second;
            return !image.isNull();
        }
    }
    std::string data;
    QImage loaded;
    if (LoadResource(name, data)) {
        loaded.loadFromData(reinterpret_cast<const uchar*>(data.data()),
                            static_cast<int>(data.size()));
    }
    ModelGuard guard(ModelLock());
    // Stored even when loading failed. After that the name keeps giving false until AddImage
    // replaces the entry or RemoveImage drops it.
    m_impl->images[name.Str()] = loaded;
    image = loaded;
    return !image.isNull();
}

// Replaces an image already held under the name and asks for a repaint, so controls that draw it
// pick up the new picture. The lock is released first.
void CPaintManagerUI::AddImage(const CDuiString& name, const QImage& image) {
    {
        ModelGuard guard(ModelLock());
        m_impl->images[name.Str()] = image;
    }
    Invalidate();
}

// Drops the cached copy only: the next GetImage for the name loads the resource again. No repaint
// is requested here.
void CPaintManagerUI::RemoveImage(LPCTSTR name) {
    ModelGuard guard(ModelLock());
    m_impl->images.erase(name ? name : "");
}

void CPaintManagerUI::RemoveAllImages() {
    ModelGuard guard(ModelLock());
    m_impl->images.clear();
}

// One list per control class name; a second call replaces the first list, it does not add to it.
void CPaintManagerUI::AddDefaultAttributeList(LPCTSTR ctrl, LPCTSTR list) {
    ModelGuard guard(ModelLock());
    m_impl->defaultAttrs[ctrl ? ctrl : ""] = list ? list : "";
}

CDuiString CPaintManagerUI::GetDefaultAttributeList(LPCTSTR ctrl) const {
    ModelGuard guard(ModelLock());
    auto it = m_impl->defaultAttrs.find(ctrl ? ctrl : "");
    return it == m_impl->defaultAttrs.end() ? CDuiString() : CDuiString(it->second);
}

// Makes pControl the root and takes ownership of it. An earlier root is deleted, unless it is the
// same control; attaching that one again still forces a layout and a new window-init notification.
bool CPaintManagerUI::AttachDialog(CControlUI* pControl) {
    if (!pControl) return false;
    {
        ModelGuard guard(ModelLock());
        CControlUI* old = m_impl->root;
        if (old && old != pControl) {
            ReapObjects(old);
            delete old;
        }
        m_impl->root = pControl;
        // These may point into the tree just deleted, so they are cleared under the same lock that
        // swaps the root.
        m_impl->focus = m_impl->hot = m_impl->eventClick = nullptr;
        m_impl->layoutNeeded = true;
        m_impl->windowInitSent = false;
    }
    InitControls(pControl, nullptr);
    // On the GUI thread the tree is laid out before this call returns, given a host widget. From
    // another thread the caller must not count on positions yet, as the work is only posted.
    if (IsGuiThread()) {
        Refresh();
    } else {
        RequestRefresh(true);
    }
    return true;
}

// Without a parent argument the control keeps the parent it already has, so the call also suits a
// control that has already been put into a container.
bool CPaintManagerUI::InitControls(CControlUI* pControl, CControlUI* pParent) {
    if (!pControl) return false;
    pControl->SetManager(this, pParent ? pParent : pControl->GetParent(), true);
    return true;
}

// Removes what the manager remembers of a control: focus, hover, press, option groups, queued
// notifications and timers. It handles this one control and does not walk its children, so each
// control that goes away needs its own call.
void CPaintManagerUI::ReapObjects(CControlUI* pControl) {
    if (!pControl) return;
    ModelGuard guard(ModelLock());
    Impl& d = *m_impl;
    if (d.focus == pControl) d.focus = nullptr;
    if (d.hot == pControl) d.hot = nullptr;
    if (d.eventClick == pControl) d.eventClick = nullptr;
    for (auto& [group, members] : d.optionGroups) std::erase(members, pControl);
    // A queued message holds a bare sender pointer; delivered later it would hand notifiers a
    // control that no longer exists.
    std::erase_if(d.asyncNotify, [&](const TNotifyUI& m) { return m.pSender == pControl; });
    KillTimer(pControl);
}

CControlUI* CPaintManagerUI::GetRoot() const {
    ModelGuard guard(ModelLock());
    return m_impl->root;
}

bool CPaintManagerUI::AddOptionGroup(LPCTSTR name, CControlUI* pControl) {
    ModelGuard guard(ModelLock());
    auto& members = m_impl->optionGroups[name ? name : ""];
    // A control counts once per group. False means it was already a member and nothing changed.
    if (std::find(members.begin(), members.end(), pControl) != members.end()) return false;
    members.push_back(pControl);
    return true;
}

// Returns a copy, so the caller can go through the members without the lock, even if handling one
// of them changes the group.
std::vector<CControlUI*> CPaintManagerUI::GetOptionGroup(LPCTSTR name) const {
    ModelGuard guard(ModelLock());
    auto it = m_impl->optionGroups.find(name ? name : "");
    return it == m_impl->optionGroups.end() ? std::vector<CControlUI*>() : it->second;
}

void CPaintManagerUI::RemoveOptionGroup(LPCTSTR name, CControlUI* pControl) {
    ModelGuard guard(ModelLock());
    auto it = m_impl->optionGroups.find(name ? name : "");
    if (it != m_impl->optionGroups.end()) std::erase(it->second, pControl);
}

CControlUI* CPaintManagerUI::GetFocus() const {
    ModelGuard guard(ModelLock());
    return m_impl->focus;
}

// Moves the focus and tells both sides: the old control gets its kill-focus event and notification
// before the new one hears of its gain. Null just clears the focus. From another thread the work
// is posted, so GetFocus may still give the old control on return.
void CPaintManagerUI::SetFocus(CControlUI* pControl) {
    if (!IsGuiThread()) {
        std::weak_ptr<Impl> weak = m_impl;
        PostToGui([this, weak, pControl] {
            auto impl = weak.lock();
            if (!impl) return;
            {
                ModelGuard guard(ModelLock());
                if (!impl->alive) return;
                // The control may have left the tree meanwhile.
                if (pControl && (!impl->root ||
                                 !impl->root->FindControl(FindByPointer, pControl, UIFIND_ALL))) {
                    return;
                }
            }
            SetFocus(pControl);
        });
        return;
    }
    CControlUI* old = nullptr;
    {
        ModelGuard guard(ModelLock());
        old = m_impl->focus;
        // Setting the focus where it already is sends nothing, which also ends the recursion if a
        // focus handler sets the same control again.
        if (old == pControl) return;
        // Recorded before the events go out, so a handler that calls GetFocus sees the new
        // control.
        m_impl->focus = pControl;
    }
    if (old) {
        TEventUI ev;
        ev.Type = UIEVENT_KILLFOCUS;
        ev.pSender = pControl;
        ev.dwTimestamp = Now();
        old->Event(ev);
        SendNotify(old, DUI_MSGTYPE_KILLFOCUS);
    }
    if (pControl) {
        if (QWidget* host = GetHostWidget()) {
            // Keyboard focus comes to the window itself; a control with a
            // native view (an edit) takes it on from there.
            if (host->isVisible() && QApplication::focusWidget() != host) host->setFocus();
        }
        TEventUI ev;
        ev.Type = UIEVENT_SETFOCUS;
        ev.pSender = old;
        ev.dwTimestamp = Now();
        pControl->Event(ev);
        SendNotify(pControl, DUI_MSGTYPE_SETFOCUS);
    }
}

// Collects the visible, enabled tab stops and steps from the focus with wrap-around. With three
// stops, forward from the third gives the first and backward from the first gives the third. If
// the focus is not among them, forward takes the first and backward the last.
bool CPaintManagerUI::SetNextTabControl(bool bForward) {
    std::vector<CControlUI*> stops;
    CControlUI* current = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (!m_impl->root) return false;
        current = m_impl->focus;
        m_impl->root->FindControl(
            [](CControlUI* c, void* data) -> CControlUI* {
                if ((c->GetControlFlags() & UIFLAG_TABSTOP) && c->IsEnabled()) {
                    static_cast<std::vector<CControlUI*>*>(data)->push_back(c);
                }
                // Returning null even for a tab stop keeps the search going, so one walk gathers
                // them all.
                return nullptr;
            },
            &stops, UIFIND_VISIBLE | UIFIND_ME_FIRST);
    }
    if (stops.empty()) return false;
    auto it = std::find(stops.begin(), stops.end(), current);
    CControlUI* next = nullptr;
    if (it == stops.end()) {
        next = bForward ? stops.front() : stops.back();
    } else if (bForward) {
        next = (it + 1 == stops.end()) ? stops.front() : *(it + 1);
    } else {
        next = (it == stops.begin()) ? stops.back() : *(it - 1);
    }
    next->SetFocus();
    return true;
}

// Starts a repeating timer whose ticks reach the control as UIEVENT_TIMER with the id in wParam.
// Setting the same control and id again replaces the earlier timer. Returns false without a
// control or a window.
bool CPaintManagerUI::SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse) {
    if (!pControl) return false;
    std::weak_ptr<Impl> weak = m_impl;
    unsigned serial = 0;
    {
        ModelGuard guard(ModelLock());
        if (!m_impl->hwnd) return false;
        KillTimer(pControl, nTimerID);
        serial = ++m_impl->timerSerial;
        // Registered before the QTimer exists, so a KillTimer that comes before the start step
        // simply removes the entry.
        m_impl->timers.push_back(Impl::Timer{pControl, nTimerID, serial, nullptr});
    }
    auto start = [weak, serial, uElapse] {
        auto impl = weak.lock();
        if (!impl) return;
        ModelGuard guard(ModelLock());
        // Found by serial, not by control and id. If an id is set twice quickly, giving serials 5
        // and 6, the start step for 5 finds no entry and creates nothing; only 6 gets a QTimer.
        auto it = std::find_if(impl->timers.begin(), impl->timers.end(),
                               [&](const Impl::Timer& t) { return t.serial == serial; });
        if (it == impl->timers.end()) return;
        auto* timer = new QTimer();
        it->timer = timer;
        QObject::connect(timer, &QTimer::timeout, [weak, serial] {
            auto d = weak.lock();
            if (!d) return;
            CControlUI* control = nullptr;
            UINT id = 0;
            {
                ModelGuard g(ModelLock());
                if (!d->alive) return;
                // Looked up at each tick, so a timeout that arrives after the timer was killed
                // finds no control and is dropped.
                for (const auto& t : d->timers) {
                    if (t.serial == serial) {
                        control = t.control;
                        id = t.id;
                    }
                }
            }
            if (!control) return;
            TEventUI ev;
            ev.Type = UIEVENT_TIMER;
            ev.pSender = control;
            ev.dwTimestamp = Now();
            ev.wParam = id;
            // Sent with this function's lock released, so the handler can kill or reset its own
            // timer and other threads are not held up.
            control->Event(ev);
        });
        timer->start(static_cast<int>(uElapse));
    };
    RunOnGuiOrPost(start);
    return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* pControl, UINT nTimerID) {
    ModelGuard guard(ModelLock());
    bool found = false;
    std::erase_if(m_impl->timers, [&](Impl::Timer& t) {
        if (t.control != pControl || t.id != nTimerID) return false;
        // deleteLater rather than delete: the call may come from another thread, or from inside
        // this timer's own timeout.
        if (t.timer) t.timer->deleteLater();
        found = true;
        return true;
    });
    return found;
}

void CPaintManagerUI::KillTimer(CControlUI* pControl) {
    ModelGuard guard(ModelLock());
    std::erase_if(m_impl->timers, [&](Impl::Timer& t) {
        if (t.control != pControl) return false;
        if (t.timer) t.timer->deleteLater();
        return true;
    });
}

void CPaintManagerUI::RemoveAllTimers() {
    ModelGuard guard(ModelLock());
    for (auto& t : m_impl->timers) {
        if (t.timer) t.timer->deleteLater();
    }
    m_impl->timers.clear();
}

// Only sets a flag for IsCaptured. DispatchMouse does not read it: a pressed control gets its
// moves through eventClick.
void CPaintManagerUI::SetCapture() {
    ModelGuard guard(ModelLock());
    m_impl->captured = true;
}
void CPaintManagerUI::ReleaseCapture() {
    ModelGuard guard(ModelLock());
    m_impl->captured = false;
}
bool CPaintManagerUI::IsCaptured() const {
    ModelGuard guard(ModelLock());
    return m_impl->captured;
}

bool CPaintManagerUI::AddNotifier(INotifyUI* p) {
    ModelGuard guard(ModelLock());
    auto& v = m_impl->notifiers;
    if (!p || std::find(v.begin(), v.end(), p) != v.end()) return false;
    v.push_back(p);
    return true;
}

// Once this returns, no other thread is inside p's Notify on behalf of this manager, so the
// notifier can be destroyed. Call it without the model lock held: the wait gives up one level of
// the recursive lock, and a deeper one would keep the other thread from finishing.
bool CPaintManagerUI::RemoveNotifier(INotifyUI* p) {
    std::unique_lock<std::recursive_mutex> lock(ModelLock());
    const bool removed = std::erase(m_impl->notifiers, p) > 0;
    // A notifier that goes away (its object is being destroyed) must not be
    // running on another thread: wait for that call to return.
    const auto self = std::this_thread::get_id();
    m_impl->notifyDone.wait(lock, [&] {
        // Calls on this thread are left out, since a notifier that removes itself from within
        // Notify would otherwise wait for itself forever.
        return std::none_of(m_impl->notifying.begin(), m_impl->notifying.end(),
                            [&](const auto& c) { return c.first == p && c.second != self; });
    });
    return removed;
}

void CPaintManagerUI::SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam,
                                 LPARAM lParam, bool bAsync) {
    TNotifyUI msg;
    msg.pSender = pControl;
    msg.sType = pstrMessage;
    msg.wParam = wParam;
    msg.lParam = lParam;
    SendNotify(msg, bAsync);
}

// Stamps the message with the mouse position and time at sending, then delivers it at once on the
// calling thread or queues a copy for the GUI thread. A queued message keeps the stamp from when
// it was sent, however late it arrives.
void CPaintManagerUI::SendNotify(TNotifyUI& Msg, bool bAsync) {
    {
        ModelGuard guard(ModelLock());
        Msg.ptMouse = m_impl->mouse;
        Msg.dwTimestamp = Now();
        if (bAsync) {
            m_impl->asyncNotify.push_back(Msg);
        }
    }
    if (!bAsync) {
        DeliverNotify(Msg);
        return;
    }
    std::weak_ptr<Impl> weak = m_impl;
    PostToGui([this, weak] {
        auto impl = weak.lock();
        if (!impl) return;
        {
            ModelGuard guard(ModelLock());
            if (!impl->alive) return;
        }
        DrainAsyncNotify();
    });
}

void CPaintManagerUI::DeliverNotify(TNotifyUI& msg) {
    // Held, so a notifier that deletes this manager's window ends the loop safely.
    const std::shared_ptr<Impl> impl = m_impl;
    std::vector<INotifyUI*> notifiers;
    {
        ModelGuard guard(ModelLock());
        // A copy, because Notify runs without the lock and may add or remove notifiers. One added
        // during the round gets only later messages.
        notifiers = impl->notifiers;
    }
    const auto self = std::this_thread::get_id();
    for (INotifyUI* n : notifiers) {
        {
            // A notifier removed by an earlier one is skipped.
            ModelGuard guard(ModelLock());
            if (std::find(impl->notifiers.begin(), impl->notifiers.end(), n) ==
                impl->notifiers.end()) {
                continue;
            }
            // Entered under the same lock as the check above. RemoveNotifier on another thread
            // thus either takes the notifier out before the check or finds it here and waits;
            // there is no gap between the two.
            impl->notifying.emplace_back(n, self);
        }
        n->Notify(msg);
        {
            ModelGuard guard(ModelLock());
            auto& v = impl->notifying;
            // Nested notifications can put the same pair in the list more than once. The entries
            // are equal, so it does not matter which one is erased, as long as each call takes out
            // one.
            v.erase(std::find(v.begin(), v.end(), std::make_pair(n, self)));
        }
        impl->notifyDone.notify_all();
    }
}

// Delivers the queued messages oldest first. One posted call may empty the queue for several
// messages; the calls posted for the others then find nothing and return.
void CPaintManagerUI::DrainAsyncNotify() {
    for (;;) {
        TNotifyUI msg;
        {
            ModelGuard guard(ModelLock());
            if (!m_impl->alive || m_impl->asyncNotify.empty()) return;
            msg = m_impl->asyncNotify.front();
            // Taken off the queue before delivery, so a notifier that runs this loop again does
            // not receive the same message twice.
            m_impl->asyncNotify.erase(m_impl->asyncNotify.begin());
        }
        DeliverNotify(msg);
    }
}

// Filters are asked in the order they were added. False means p was null or already registered.
bool CPaintManagerUI::AddPreMessageFilter(IMessageFilterUI* p) {
    ModelGuard guard(ModelLock());
    auto& v = m_impl->preFilters;
    if (!p || std::find(v.begin(), v.end(), p) != v.end()) return false;
    v.push_back(p);
    return true;
}

bool CPaintManagerUI::RemovePreMessageFilter(IMessageFilterUI* p) {
    ModelGuard guard(ModelLock());
    return std::erase(m_impl->preFilters, p) > 0;
}

bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* p) {
    ModelGuard guard(ModelLock());
    auto& v = m_impl->filters;
    if (!p || std::find(v.begin(), v.end(), p) != v.end()) return false;
    v.push_back(p);
    return true;
}

bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* p) {
    ModelGuard guard(ModelLock());
    return std::erase(m_impl->filters, p) > 0;
}

// Finds the control at a point in the window's client area, skipping those that are hidden or take
// no mouse. The lock ends with the call, so the pointer is good only as long as the control stays
// in the tree.
CControlUI* CPaintManagerUI::FindControl(POINT pt) const {
    ModelGuard guard(ModelLock());
    if (!m_impl->root) return nullptr;
    return m_impl->root->FindControl(FindByPoint, &pt,
                                     UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

CControlUI* CPaintManagerUI::FindControl(LPCTSTR pstrName) const {
    if (!pstrName) return nullptr;
    ModelGuard guard(ModelLock());
    if (!m_impl->root) return nullptr;
    // The const_cast is there only to fit the void* parameter; FindByName does no more than read
    // the name.
    return m_impl->root->FindControl(FindByName, const_cast<char*>(pstrName), UIFIND_ALL);
}

// Like FindControl for a point, but searches below pParent; a null parent means the whole tree.
CControlUI* CPaintManagerUI::FindSubControlByPoint(CControlUI* pParent, POINT pt) const {
    ModelGuard guard(ModelLock());
    if (!pParent) pParent = m_impl->root;
    if (!pParent) return nullptr;
    return pParent->FindControl(FindByPoint, &pt,
                                UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const {
    if (!pstrName) return nullptr;
    ModelGuard guard(ModelLock());
    if (!pParent) pParent = m_impl->root;
    if (!pParent) return nullptr;
    return pParent->FindControl(FindByName, const_cast<char*>(pstrName), UIFIND_ALL);
}

namespace {
// Asks each filter in turn; the first that marks the message handled ends it.
bool RunFilters(const std::vector<IMessageFilterUI*>& filters, UINT uMsg, WPARAM wParam,
                LPARAM lParam, LRESULT& lRes) {
    for (IMessageFilterUI* f : filters) {
        bool handled = false;
        const LRESULT r = f->MessageHandler(uMsg, wParam, lParam, handled);
        if (handled) {
            // lRes is written only for a handled message; otherwise the caller's value stays as it
            // was.
            lRes = r;
            return true;
        }
    }
    return false;
}
}  // namespace

bool CPaintManagerUI::PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    std::vector<IMessageFilterUI*> filters;
    {
        ModelGuard guard(ModelLock());
        // Copied so that the filters run without the lock and can register or remove filters while
        // the loop is going.
        filters = m_impl->preFilters;
    }
    return RunFilters(filters, uMsg, wParam, lParam, lRes);
}

// Gives the filters the first say, then handles size, mouse and keys. True means the message is
// finished and lRes is set; false leaves it to the caller's further handling.
bool CPaintManagerUI::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    std::vector<IMessageFilterUI*> filters;
    {
        ModelGuard guard(ModelLock());
        filters = m_impl->filters;
    }
    if (RunFilters(filters, uMsg, wParam, lParam, lRes)) return true;
    switch (uMsg) {
        case WM_SIZE:
            // Returns false after this, so the size message is noted here and still goes on to the
            // rest of the window's handling.
            NeedUpdate();
            return false;
        case WM_CLOSE: {
            ModelGuard guard(ModelLock());
            // Forgets the hover and press, so a button-up arriving after the close message has no
            // control to go to.
            m_impl->hot = m_impl->eventClick = nullptr;
            return false;
        }
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MOUSELEAVE:
        case WM_MOUSEWHEEL:
            DispatchMouse(uMsg, wParam, lParam);
            lRes = 0;
            return true;
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_CHAR: {
            // Tab on key-down moves the focus and is used up here; the focus control does not see
            // it.
            if (uMsg == WM_KEYDOWN && wParam == VK_TAB) {
                SetNextTabControl(true);
                lRes = 0;
                return true;
            }
            CControlUI* focus = GetFocus();
            // With no focus control the key counts as unhandled, so the window can still act on
            // it.
            if (!focus) return false;
            TEventUI ev;
            ev.Type = uMsg == WM_KEYDOWN ? UIEVENT_KEYDOWN
                                         : (uMsg == WM_KEYUP ? UIEVENT_KEYUP : UIEVENT_CHAR);
            ev.pSender = focus;
            ev.chKey = static_cast<TCHAR>(wParam);
            ev.wParam = wParam;
            ev.lParam = lParam;
            ev.dwTimestamp = Now();
            focus->Event(ev);
            lRes = 0;
            return true;
        }
        default:
            return false;
    }
}

// Picks the targets and updates hover and press under the lock, then sends the events after
// releasing it, in a fixed order: leave, enter, focus change, then the event itself.
void CPaintManagerUI::DispatchMouse(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    // Wheel messages carry screen coordinates, while the other mouse messages use client
    // coordinates; mapped here so the hit test below works on one kind.
    if (uMsg == WM_MOUSEWHEEL) {
        if (QWidget* host = GetHostWidget()) {
            const QPoint local = host->mapFromGlobal(QPoint(pt.x, pt.y));
            pt = POINT{local.x(), local.y()};
        }
    }
    TEventUI ev;
    ev.ptMouse = pt;
    ev.wParam = wParam;
    ev.lParam = lParam;
    ev.dwTimestamp = Now();
    // The low word of wParam holds the key and button flags; the cast drops the wheel's turn,
    // which handlers can still read from wParam.
    ev.wKeyState = static_cast<WORD>(wParam);
    CControlUI* target = nullptr;
    CControlUI* leave = nullptr;
    CControlUI* enter = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (uMsg != WM_MOUSELEAVE && uMsg != WM_MOUSEWHEEL) m_impl->mouse = pt;
        if (!m_impl->root) return;
        CControlUI* under =
            uMsg == WM_MOUSELEAVE
                ? nullptr
                : m_impl->root->FindControl(FindByPoint, &pt,
                                            UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
        switch (uMsg) {
            case WM_MOUSEMOVE:
            case WM_MOUSELEAVE:
                // Hover follows the pointer even during a press. Press on one control and drag
                // onto another: the second gets the enter event, while the first keeps receiving
                // the moves.
                if (under != m_impl->hot) {
                    leave = m_impl->hot;
                    enter = under;
                    m_impl->hot = under;
                }
                target = m_impl->eventClick ? m_impl->eventClick : under;
                ev.Type = UIEVENT_MOUSEMOVE;
                // Leaving the window only ends the hover; no move event is sent, not even to a
                // pressed control.
                if (uMsg == WM_MOUSELEAVE) target = nullptr;
                break;
            case WM_LBUTTONDOWN:
                m_impl->eventClick = under;
                target = under;
                ev.Type = UIEVENT_BUTTONDOWN;
                break;
            case WM_LBUTTONDBLCLK:
                // A double-click takes the place of the second button-down, so the press is
                // recorded again; without it the button-up that follows would reach nobody.
                m_impl->eventClick = under;
                target = under;
                ev.Type = UIEVENT_DBLCLICK;
                break;
            case WM_LBUTTONUP:
                // Goes to the control that was pressed, not the one under the pointer, so that it
                // can end its pressed state. A release without a press has no target.
                target = m_impl->eventClick;
                m_impl->eventClick = nullptr;
                ev.Type = UIEVENT_BUTTONUP;
                break;
            case WM_RBUTTONDOWN:
                target = under;
                ev.Type = UIEVENT_RBUTTONDOWN;
                break;
            case WM_RBUTTONUP:
                target = under;
                ev.Type = UIEVENT_CONTEXTMENU;
                break;
            case WM_MOUSEWHEEL:
                target = under;
                ev.Type = UIEVENT_SCROLLWHEEL;
                break;
            default:
                break;
        }
    }
    if (leave) {
        TEventUI e = ev;
        e.Type = UIEVENT_MOUSELEAVE;
        e.pSender = leave;
        leave->Event(e);
    }
    if (enter) {
        TEventUI e = ev;
        e.Type = UIEVENT_MOUSEENTER;
        e.pSender = enter;
        enter->Event(e);
    }
    if (uMsg == WM_LBUTTONDOWN && target) {
        // Done before the button-down event, so the control already has the focus when it handles
        // the click. A control that is no tab stop leaves the focus where it is.
        if (target->GetControlFlags() & UIFLAG_TABSTOP) SetFocus(target);
    }
    if (target) {
        ev.pSender = target;
        target->Event(ev);
    }
}

// Holds the lock for the whole paint, so other threads cannot change the tree halfway through the
// picture.
void CPaintManagerUI::Paint(QPainter& painter, const RECT& rcPaint) {
    ModelGuard guard(ModelLock());
    if (!m_impl->root) return;
    if (m_impl->layoutNeeded) {
        // Lay out now so the picture is right; native views follow with the
        // refresh that the change posted.
        if (QWidget* host = GetHostWidget()) {
            const SIZE size{host->width(), host->height()};
            // Recorded as in Refresh, so the refresh posted below does not lay out again at the
            // same size.
            m_impl->laidOutSize = size;
            m_impl->layoutNeeded = false;
            m_impl->root->SetPosInternal(RECT{0, 0, size.cx, size.cy});
            RequestRefresh(false);
        }
    }
    painter.save();
    m_impl->root->DoPaint(painter, rcPaint);
    painter.restore();
}

// Brings the window up to date: lays out if asked to or if the host's size has changed, lets the
// controls adjust their native views, then schedules a repaint. It works on widgets, so it must
// run on the GUI thread.
void CPaintManagerUI::Refresh() {
    QWidget* host = GetHostWidget();
    if (!host) return;
    bool sendInit = false;
    CControlUI* root = nullptr;
    {
        ModelGuard guard(ModelLock());
        // Cleared before the work starts, so a change made during the layout can post another
        // refresh instead of being lost.
        m_impl->refreshPosted = false;
        root = m_impl->root;
        if (!root) return;
        const SIZE size{host->width(), host->height()};
        if (m_impl->layoutNeeded || size.cx != m_impl->laidOutSize.cx ||
            size.cy != m_impl->laidOutSize.cy) {
            // Cleared before SetPosInternal, so a control that asks for a new layout while being
            // placed sets it again and is served by the next refresh.
            m_impl->layoutNeeded = false;
            m_impl->laidOutSize = size;
            root->SetPosInternal(RECT{0, 0, size.cx, size.cy});
        }
        root->SyncView(host);
        if (!m_impl->windowInitSent) {
            m_impl->windowInitSent = true;
            sendInit = true;
        }
    }
    host->update();
    // Sent once per attached tree and only after its first layout, so receivers find the controls
    // in place. Queued, so they run after the code that led to this refresh has returned.
    if (sendInit) SendNotify(root, DUI_MSGTYPE_WINDOWINIT, 0, 0, true);
}

void CPaintManagerUI::RequestRefresh(bool bLayout) {
    {
        ModelGuard guard(ModelLock());
        if (bLayout) m_impl->layoutNeeded = true;
        // Many changes share one refresh: three NeedUpdate calls in a row post a single Refresh.
        // The layout flag is set before this test, so a request that joins a waiting repaint, or
        // comes before Init, still gets its layout.
        if (!m_impl->hwnd || m_impl->refreshPosted || !m_impl->alive) return;
        m_impl->refreshPosted = true;
    }
    std::weak_ptr<Impl> weak = m_impl;
    PostToGui([this, weak] {
        auto impl = weak.lock();
        if (!impl) return;
        {
            ModelGuard guard(ModelLock());
            if (!impl->alive) return;
        }
        Refresh();
    });
}

}  // namespace DuiLib
