// The containers and their layouts: children stacked, in a line or one page
// at a time.
#include <QPainter>
#include <QWidget>
#include <algorithm>

#include "platform/duilib/ui_control.h"
#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"

namespace DuiLib {

// --- CContainerUI ---

CContainerUI::CContainerUI() = default;

// Destroys the children with the container when m_bAutoDestroy is set; otherwise they belong to
// someone else and only lose their parent pointer, so it can't dangle.
CContainerUI::~CContainerUI() {
    ModelGuard guard(ModelLock());
    std::vector<CControlUI*> items;
    // The list is moved out first, so code that looks at this container while a child is being
    // deleted finds it empty instead of meeting half-destroyed children.
    items.swap(m_items);
    for (CControlUI* c : items) {
        if (m_bAutoDestroy) {
            delete c;
        } else {
            c->m_pParent = nullptr;
        }
    }
}

LPCTSTR CContainerUI::GetClass() const { return "ContainerUI"; }
// Tries this class's names, then falls back to the base, so "Control" works here too. The result
// is a bare void*, so the caller must cast it to the type that belongs to the name it asked for.
void* CContainerUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName && std::strcmp(pstrName, "IContainer") == 0) return this;
    if (pstrName && std::strcmp(pstrName, "Container") == 0) return this;
    return CControlUI::GetInterface(pstrName);
}

CControlUI* CContainerUI::GetItemAt(int iIndex) const {
    ModelGuard guard(ModelLock());
    if (iIndex < 0 || iIndex >= static_cast<int>(m_items.size())) return nullptr;
    return m_items[static_cast<size_t>(iIndex)];
}

// Returns -1 when the control isn't a child. SelectItem(CControlUI*) relies on that, because its
// index overload rejects negative values.
int CContainerUI::GetItemIndex(CControlUI* pControl) const {
    ModelGuard guard(ModelLock());
    auto it = std::find(m_items.begin(), m_items.end(), pControl);
    return it == m_items.end() ? -1 : static_cast<int>(it - m_items.begin());
}

int CContainerUI::GetCount() const {
    ModelGuard guard(ModelLock());
    return static_cast<int>(m_items.size());
}

bool CContainerUI::Add(CControlUI* pControl) { return AddAt(pControl, GetCount()); }

// Valid positions run from 0 to the current count, where the count itself appends. The list
// changes under the lock, while the attachment to the manager happens after it is released. A
// false result means nothing was inserted.
bool CContainerUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!pControl || pControl == this) return false;
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (iIndex < 0 || iIndex > static_cast<int>(m_items.size())) return false;
        m_items.insert(m_items.begin() + iIndex, pControl);
        // The child inherits the combined state, not just this container's own flag: a visible
        // container inside a hidden one has m_bInternVisible false and so passes false on.
        pControl->SetInternVisible(m_bVisible && m_bInternVisible);
        pm = m_pManager;
    }
    if (pm) {
        pm->InitControls(pControl, this);
    } else {
        // Without a manager only the parent link is recorded, and bInit is false so Init doesn't
        // run yet.
        pControl->SetManager(nullptr, this, false);
    }
    NeedUpdate();
    return true;
}

// Cuts a child's links to the manager and to this container. Both callers already hold the model
// lock and have taken the child out of m_items. DetachChild doesn't delete anything; the caller
// decides that from m_bAutoDestroy.
void CContainerUI::DetachChild(CControlUI* pControl) {
    CPaintManagerUI* pm = m_pManager;
    if (pm) {
        // Forget the whole subtree in the manager before it is deleted.
        pControl->FindControl(
            [](CControlUI* c, void* data) -> CControlUI* {
                // This has to happen here because the links are cleared next: ~CControlUI calls
                // ReapObjects only while m_pManager is set. The callback returns null so that the
                // search doesn't stop at the first control.
                static_cast<CPaintManagerUI*>(data)->ReapObjects(c);
                return nullptr;
            },
            pm, UIFIND_ALL | UIFIND_ME_FIRST);
        pControl->SetManager(nullptr, nullptr, false);
        // Clears the manager pointer on every control the walk reaches, while parent links inside
        // the subtree stay as they are, so a detached branch can be added elsewhere in one piece.
        pControl->FindControl(
            [](CControlUI* c, void*) -> CControlUI* {
                c->m_pManager = nullptr;
                return nullptr;
            },
            nullptr, UIFIND_ALL | UIFIND_ME_FIRST);
    }
    pControl->m_pParent = nullptr;
}

// Unlinks under the lock and deletes after it. With m_bAutoDestroy off, the control is only
// detached and the caller has to keep or delete it. Returns false, with nothing changed, for a
// control that isn't a direct child.
bool CContainerUI::Remove(CControlUI* pControl) {
    bool destroy = false;
    bool later = false;
    {
        ModelGuard guard(ModelLock());
        auto it = std::find(m_items.begin(), m_items.end(), pControl);
        if (it == m_items.end()) return false;
        m_items.erase(it);
        later = m_pManager != nullptr;
        DetachChild(pControl);
        destroy = m_bAutoDestroy;
    }
    if (destroy) {
        // A removed control may be the sender of the event being handled.
        if (later) {
            DeleteControlLater(pControl);
        } else {
            delete pControl;
        }
    }
    NeedUpdate();
    return true;
}

bool CContainerUI::RemoveAt(int iIndex) {
    CControlUI* c = GetItemAt(iIndex);
    return c ? Remove(c) : false;
}

// Follows the ownership rules of Remove, but takes the whole list at once and asks for a single
// update. The scroll position returns to 0; the scroll range keeps its old value until the next
// layout computes it.
void CContainerUI::RemoveAll() {
    std::vector<CControlUI*> items;
    bool destroy = false;
    bool later = false;
    {
        ModelGuard guard(ModelLock());
        items.swap(m_items);
        later = m_pManager != nullptr;
        for (CControlUI* c : items) DetachChild(c);
        destroy = m_bAutoDestroy;
        m_iScrollPos = 0;
    }
    if (destroy) {
        for (CControlUI* c : items) {
            if (later) {
                DeleteControlLater(c);
            } else {
                delete c;
            }
        }
    }
    NeedUpdate();
}

RECT CContainerUI::GetInset() const {
    ModelGuard guard(ModelLock());
    return m_rcInset;
}
void CContainerUI::SetInset(RECT rcInset) {
    {
        ModelGuard guard(ModelLock());
        m_rcInset = rcInset;
    }
    NeedUpdate();
}
int CContainerUI::GetChildPadding() const {
    ModelGuard guard(ModelLock());
    return m_iChildPadding;
}
void CContainerUI::SetChildPadding(int iPadding) {
    {
        ModelGuard guard(ModelLock());
        m_iChildPadding = iPadding;
    }
    NeedUpdate();
}
bool CContainerUI::IsAutoDestroy() const {
    ModelGuard guard(ModelLock());
    return m_bAutoDestroy;
}
void CContainerUI::SetAutoDestroy(bool bAuto) {
    ModelGuard guard(ModelLock());
    m_bAutoDestroy = bAuto;
}
int CContainerUI::GetScrollPos() const {
    ModelGuard guard(ModelLock());
    return m_iScrollPos;
}
void CContainerUI::SetScrollPos(int pos) {
    {
        ModelGuard guard(ModelLock());
        // The range comes from the last layout. With a range of 120, a request for 500 gives 120
        // and one for -10 gives 0. The inner max keeps the upper bound from falling below the
        // lower one, which std::clamp requires.
        m_iScrollPos = std::clamp(pos, 0, std::max(0, m_iScrollRange));
    }
    NeedUpdate();
}
int CContainerUI::GetScrollRange() const {
    ModelGuard guard(ModelLock());
    return m_iScrollRange;
}

// Hiding a container changes only the inherited flag of its children. Their own m_bVisible is
// untouched, so a child hidden on its own stays hidden when the container is shown again.
void CContainerUI::SetVisible(bool bVisible) {
    {
        ModelGuard guard(ModelLock());
        if (m_bVisible == bVisible) return;
        m_bVisible = bVisible;
        for (CControlUI* c : m_items) c->SetInternVisible(m_bVisible && m_bInternVisible);
    }
    NeedParentUpdate();
}

// Asks for no update itself; SetVisible and AddAt, which push the flag down from here, do that
// when they finish.
void CContainerUI::SetInternVisible(bool bVisible) {
    ModelGuard guard(ModelLock());
    m_bInternVisible = bVisible;
    for (CControlUI* c : m_items) c->SetInternVisible(m_bVisible && m_bInternVisible);
}

// Children are attached before the container, so during a child's Init this container may not have
// its new manager yet. The loop runs on a copy of the list because Init is called outside the lock
// and may change the children.
void CContainerUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    std::vector<CControlUI*> items;
    {
        ModelGuard guard(ModelLock());
        items = m_items;
    }
    for (CControlUI* c : items) c->SetManager(pManager, this, bInit);
    CControlUI::SetManager(pManager, pParent, bInit);
}

// A container that fails a filter hides its whole branch from the search. The hit test here checks
// only the rectangle, so children of a container with the mouse disabled can still be hit; the
// container itself is then refused by CControlUI::FindControl.
CControlUI* CContainerUI::FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags) {
    ModelGuard guard(ModelLock());
    if ((uFlags & UIFIND_VISIBLE) && !(m_bVisible && m_bInternVisible)) return nullptr;
    if ((uFlags & UIFIND_ENABLED) && !m_bEnabled) return nullptr;
    if ((uFlags & UIFIND_HITTEST) && !CDuiRect(m_rcItem).Contains(*static_cast<POINT*>(pData))) {
        return nullptr;
    }
    if (uFlags & UIFIND_ME_FIRST) {
        if (CControlUI* c = CControlUI::FindControl(Proc, pData, uFlags)) return c;
    }
    // Painting goes forward through the list, so the last child lies on top. Walking backwards
    // finds the control the user sees when two overlap.
    if (uFlags & UIFIND_TOP_FIRST) {
        for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
            if (CControlUI* c = (*it)->FindControl(Proc, pData, uFlags)) return c;
        }
    } else {
        for (CControlUI* item : m_items) {
            if (CControlUI* c = item->FindControl(Proc, pData, uFlags)) return c;
        }
    }
    if (!(uFlags & UIFIND_ME_FIRST)) return CControlUI::FindControl(Proc, pData, uFlags);
    return nullptr;
}

// An attached container asks the manager's name lookup. A detached one walks its own subtree, and
// since UIFIND_ME_FIRST isn't given, it compares its own name last and may return itself.
CControlUI* CContainerUI::FindSubControl(LPCTSTR pstrSubControlName) {
    CPaintManagerUI* pm = GetManager();
    if (pm) return pm->FindSubControlByName(this, pstrSubControlName);
    return FindControl(
        [](CControlUI* c, void* data) -> CControlUI* {
            return c->GetName() == static_cast<const char*>(data) ? c : nullptr;
        },
        const_cast<char*>(pstrSubControlName ? pstrSubControlName : ""), UIFIND_ALL);
}

void CContainerUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    const std::string name = pstrName ? pstrName : "";
    if (name == "inset") {
        SetInset(ParseRect(pstrValue));
    } else if (name == "childpadding") {
        SetChildPadding(ParseInt(pstrValue));
    } else if (name == "vscrollbar") {
        // Only the flag is stored and no update is requested, so the scroll range follows at the
        // next layout.
        ModelGuard guard(ModelLock());
        m_bScrollEnabled = ParseBool(pstrValue);
    } else if (name == "autodestroy") {
        SetAutoDestroy(ParseBool(pstrValue));
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CContainerUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SCROLLWHEEL) {
        bool scrolled = false;
        {
            ModelGuard guard(ModelLock());
            if (m_bScrollEnabled && m_iScrollRange > 0) {
                // The wheel distance is a signed value in the high word, hence the cast to short:
                // 120 scrolls up by 30 pixels, and 0xFF88 reads as -120 and scrolls down by 30.
                // The size of the delta doesn't matter, only its sign.
                const int delta = static_cast<short>(HIWORD(event.wParam));
                const int step = delta > 0 ? -30 : 30;
                m_iScrollPos = std::clamp(m_iScrollPos + step, 0, m_iScrollRange);
                scrolled = true;
            }
        }
        // The event stops here whenever there is something to scroll, even if the position is
        // already at its end, so an outer container doesn't start moving. Otherwise the base
        // passes it to the parent.
        if (scrolled) {
            NeedUpdate();
            return;
        }
    }
    CControlUI::DoEvent(event);
}

void CContainerUI::OnPosChanged() {
    RECT rc = Deflate(m_rcItem, m_rcInset);
    if (m_nBorderSize > 0) {
        rc = Deflate(rc, RECT{m_nBorderSize, m_nBorderSize, m_nBorderSize, m_nBorderSize});
    }
    LayoutChildren(rc);
}

// Places a floating child relative to the container's outer rectangle, without inset or border,
// which matches how CControlUI::SetPos computes m_cXY. A size of zero or less means reaching to
// the far edge: in a parent 100 wide, an offset of 30 gives a width of 70.
void CContainerUI::SetFloatPos(CControlUI* c, const RECT& rcParent) {
    const SIZE xy = c->m_cXY;
    SIZE sz = c->EstimateSize(SIZE{rcParent.right - rcParent.left, rcParent.bottom - rcParent.top});
    if (sz.cx <= 0) sz.cx = rcParent.right - rcParent.left - xy.cx;
    if (sz.cy <= 0) sz.cy = rcParent.bottom - rcParent.top - xy.cy;
    const LONG left = rcParent.left + xy.cx;
    const LONG top = rcParent.top + xy.cy;
    c->SetPosInternal(RECT{left, top, left + sz.cx, top + sz.cy});
}

// The plain container gives each child the same area, so children overlap. A fixed size is cut at
// that area: within 200 pixels, a width of 80 stays 80 and 300 becomes 200. A size of 0 fills the
// area.
void CContainerUI::LayoutChildren(const RECT& rc) {
    for (CControlUI* c : m_items) {
        if (!c->m_bVisible) continue;
        if (c->m_bFloat) {
            SetFloatPos(c, m_rcItem);
            continue;
        }
        const RECT pad = c->m_rcPadding;
        RECT r = Deflate(rc, pad);
        const SIZE sz = c->EstimateSize(SIZE{r.right - r.left, r.bottom - r.top});
        if (sz.cx > 0) r.right = std::min(r.right, r.left + sz.cx);
        if (sz.cy > 0) r.bottom = std::min(r.bottom, r.top + sz.cy);
        c->SetPosInternal(r);
    }
}

void CContainerUI::DoPaint(QPainter& painter, const RECT& rcPaint) {
    if (!Intersects(rcPaint, m_rcItem)) return;
    CControlUI::DoPaint(painter, rcPaint);
    painter.save();
    // Intersecting with the current clip means a child can't draw outside any of the containers
    // around it.
    painter.setClipRect(ToQRect(m_rcItem), Qt::IntersectClip);
    for (CControlUI* c : m_items) {
        if (!c->m_bVisible) continue;
        c->DoPaint(painter, rcPaint);
    }
    if (m_bScrollEnabled && m_iScrollRange > 0) {
        // A thin thumb shows where the view is.
        const int h = m_rcItem.bottom - m_rcItem.top;
        const int total = h + m_iScrollRange;
        // For a view 200 high with a range of 200, the thumb is 200 * 200 / 400 = 100 high, and at
        // position 200 it starts 100 down and so ends at the bottom edge. It doesn't shrink below
        // 16 pixels.
        const int thumb = std::max(16, h * h / std::max(1, total));
        const int top = m_rcItem.top + (h - thumb) * m_iScrollPos / std::max(1, m_iScrollRange);
        painter.fillRect(QRect(m_rcItem.right - 5, top, 4, thumb), QColor(0, 0, 0, 80));
    }
    painter.restore();
}

void CContainerUI::SyncView(QWidget* host) {
    for (CControlUI* c : m_items) c->SyncView(host);
}

void CContainerUI::DropView() {
    for (CControlUI* c : m_items) c->DropView();
}

// --- layouts ---

namespace {
// Unlike std::clamp, this is defined when lo is above hi, and lo wins: Clamp(50, 80, 60) is 80.
// Minimum and maximum sizes are set independently, so that can happen.
int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }
}  // namespace

// Works in two passes. The first adds up fixed lengths, minimums, paddings and gaps and counts the
// children without a length; the second shares out the rest and places everything. Both passes
// must skip the same hidden and floating children, or the shares won't fit the space.
void CContainerUI::LayoutLine(const RECT& rc, bool vertical) {
    // "Main" runs along the line, "cross" across it.
    auto mainOf = [vertical](const SIZE& s) { return static_cast<int>(vertical ? s.cy : s.cx); };
    auto crossOf = [vertical](const SIZE& s) { return static_cast<int>(vertical ? s.cx : s.cy); };
    auto before = [vertical](const RECT& p) { return static_cast<int>(vertical ? p.top : p.left); };
    auto after = [vertical](const RECT& p) {
        return static_cast<int>(vertical ? p.bottom : p.right);
    };
    auto crossBefore = [vertical](const RECT& p) {
        return static_cast<int>(vertical ? p.left : p.top);
    };
    auto crossAfter = [vertical](const RECT& p) {
        return static_cast<int>(vertical ? p.right : p.bottom);
    };
    const SIZE avail{rc.right - rc.left, rc.bottom - rc.top};
    int adjustables = 0;
    int fixed = 0;
    int count = 0;
    for (CControlUI* c : m_items) {
        if (!c->m_bVisible || c->m_bFloat) continue;
        const SIZE sz = c->EstimateSize(avail);
        if (mainOf(sz) == 0) {
            ++adjustables;
            fixed += mainOf(c->m_cxyMin);
        } else {
            fixed += Clamp(mainOf(sz), mainOf(c->m_cxyMin), mainOf(c->m_cxyMax));
        }
        fixed += before(c->m_rcPadding) + after(c->m_rcPadding);
        ++count;
    }
    if (count > 1) fixed += (count - 1) * m_iChildPadding;
    int extra = std::max(0, mainOf(avail) - fixed);
    // Scrolling exists only in the vertical direction. Content of 500 in a view of 300 gives a
    // range of 200. The position is clamped again afterwards, since the content may have shrunk
    // since the last layout.
    m_iScrollRange = m_bScrollEnabled && vertical ? std::max(0, fixed - mainOf(avail)) : 0;
    m_iScrollPos = std::clamp(m_iScrollPos, 0, m_iScrollRange);
    int pos = static_cast<int>(vertical ? rc.top : rc.left) - m_iScrollPos;
    int left = adjustables;
    for (CControlUI* c : m_items) {
        if (!c->m_bVisible) continue;
        if (c->m_bFloat) {
            SetFloatPos(c, m_rcItem);
            continue;
        }
        const RECT pad = c->m_rcPadding;
        const SIZE sz = c->EstimateSize(avail);
        const int minMain = mainOf(c->m_cxyMin);
        int length;
        if (mainOf(sz) == 0) {
            // Children without a size share what the fixed ones left.
            const int share = left > 0 ? extra / left : 0;
            // Dividing by the children still waiting spreads the rounding: 100 pixels for three
            // children become 33, 33 and 34. What a child can't use because of its maximum goes to
            // the ones after it. The minimum is already part of fixed, so only the excess is taken
            // from extra.
            length = Clamp(minMain + share, minMain, mainOf(c->m_cxyMax));
            extra -= length - minMain;
            --left;
        } else {
            length = Clamp(mainOf(sz), minMain, mainOf(c->m_cxyMax));
        }
        // Across the line, a child without a size fills the breadth less its own padding; the
        // minimum and maximum apply in both cases.
        const int breadth = Clamp(
            crossOf(sz) == 0 ? crossOf(avail) - crossBefore(pad) - crossAfter(pad) : crossOf(sz),
            crossOf(c->m_cxyMin), crossOf(c->m_cxyMax));
        const int start = pos + before(pad);
        const int crossStart = static_cast<int>(vertical ? rc.left : rc.top) + crossBefore(pad);
        c->SetPosInternal(vertical ? RECT{crossStart, start, crossStart + breadth, start + length}
                                   : RECT{start, crossStart, start + length, crossStart + breadth});
        pos = start + length + after(pad) + m_iChildPadding;
    }
}

LPCTSTR CVerticalLayoutUI::GetClass() const { return "VerticalLayoutUI"; }
void* CVerticalLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName && std::strcmp(pstrName, "VerticalLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

void CVerticalLayoutUI::LayoutChildren(const RECT& rc) { LayoutLine(rc, true); }

LPCTSTR CHorizontalLayoutUI::GetClass() const { return "HorizontalLayoutUI"; }
void* CHorizontalLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName && std::strcmp(pstrName, "HorizontalLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

void CHorizontalLayoutUI::LayoutChildren(const RECT& rc) { LayoutLine(rc, false); }

LPCTSTR CTabLayoutUI::GetClass() const { return "TabLayoutUI"; }
void* CTabLayoutUI::GetInterface(LPCTSTR pstrName) {
    if (pstrName && std::strcmp(pstrName, "TabLayout") == 0) return this;
    return CContainerUI::GetInterface(pstrName);
}

bool CTabLayoutUI::Add(CControlUI* pControl) { return AddAt(pControl, GetCount()); }

// A new page is shown only if it lands on the selected index. The selection is a position, not a
// control, so inserting a page at or before it makes another page the current one.
bool CTabLayoutUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CContainerUI::AddAt(pControl, iIndex)) return false;
    pControl->SetVisible(GetItemIndex(pControl) == GetCurSel());
    return true;
}

int CTabLayoutUI::GetCurSel() const {
    ModelGuard guard(ModelLock());
    return m_iCurSel;
}

// Exactly one page stays visible. An index out of range returns false and leaves the selection
// alone. SetVisible locks again inside this guard, so the model lock has to be recursive.
bool CTabLayoutUI::SelectItem(int iIndex) {
    {
        ModelGuard guard(ModelLock());
        if (iIndex < 0 || iIndex >= static_cast<int>(m_items.size())) return false;
        m_iCurSel = iIndex;
        for (size_t i = 0; i < m_items.size(); ++i) {
            m_items[i]->SetVisible(static_cast<int>(i) == iIndex);
        }
    }
    NeedUpdate();
    return true;
}

bool CTabLayoutUI::SelectItem(CControlUI* pControl) { return SelectItem(GetItemIndex(pControl)); }

void CTabLayoutUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (pstrName && std::strcmp(pstrName, "selectedid") == 0) {
        ModelGuard guard(ModelLock());
        // Stored without a range check, so the selection can be set before the page it refers to
        // is added.
        m_iCurSel = ParseInt(pstrValue);
        return;
    }
    CContainerUI::SetAttribute(pstrName, pstrValue);
}

// Brings page visibility back in line with m_iCurSel at each layout. SetVisible returns early when
// nothing changes, so a settled tab doesn't keep requesting new layouts. The current page gets the
// whole area less its padding, whatever its fixed size.
void CTabLayoutUI::LayoutChildren(const RECT& rc) {
    for (size_t i = 0; i < m_items.size(); ++i) {
        CControlUI* c = m_items[i];
        if (static_cast<int>(i) != m_iCurSel) {
            c->SetVisible(false);
            continue;
        }
        if (!c->m_bVisible) c->SetVisible(true);
        c->SetPosInternal(Deflate(rc, c->m_rcPadding));
    }
}

}  // namespace DuiLib
