/*
 * Implements a single-selection list and two kinds of row for it, a text label and a horizontal
 * container. A row finds its list through its parent and, when painting, asks it for the item
 * colours, images and font of the row's current state. A press on an enabled row sends a click
 * notice and then reaches SelectItem on the list, which rewrites the rows' selected flags and
 * announces the change. Selection, hot state and item look are guarded by the model lock, shared
 * between event handling and painting.
 */
#include "platform/duilib/ui_list.h"

#include <QPainter>
#include <cstring>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"

namespace DuiLib {
namespace {

bool Is(LPCTSTR a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Null when the row has no parent or the parent is not a list, so callers must check the result.
CListUI* ListOf(const CControlUI* row) {
    CControlUI* parent = row->GetParent();
    return parent ? static_cast<CListUI*>(parent->GetInterface("List")) : nullptr;
}

// How a row looks in its state.
struct RowLook {
    // In both colours 0 stands for "not set", as -1 does for the font.
    DWORD bkColor = 0;
    CDuiString image;
    DWORD textColor = 0;
    int font = -1;
};

// The first matching state wins: disabled, then selected, then hot, then normal. A selected row
// under the mouse therefore keeps its selected look. Without a list the result is the empty look,
// which paints nothing extra.
RowLook LookOf(const CControlUI* row, const IListItemUI* item) {
    RowLook look;
    CListUI* list = ListOf(row);
    if (!list) return look;
    const TListInfoUI info = list->GetListInfo();
    look.font = info.nFont;
    if (!row->IsEnabled()) {
        look = RowLook{info.dwDisabledBkColor, info.sDisabledImage, info.dwDisabledTextColor};
    } else if (item->IsSelected()) {
        look = RowLook{info.dwSelectedBkColor, info.sSelectedImage, info.dwSelectedTextColor};
    } else if (item->IsHot()) {
        look = RowLook{info.dwHotBkColor, info.sHotImage, info.dwHotTextColor};
    } else {
        look = RowLook{info.dwBkColor, info.sBkImage, info.dwTextColor};
    }
    // A state without a text colour of its own falls back to the normal item colour; background
    // and image have no such fallback.
    if (!look.textColor) look.textColor = info.dwTextColor;
    // The assignments above replace the whole struct and reset the font to -1, so the list's font
    // has to be put back here.
    look.font = info.nFont;
    return look;
}

int IndexOf(const CControlUI* row) {
    CListUI* list = ListOf(row);
    return list ? list->GetItemIndex(const_cast<CControlUI*>(row)) : -1;
}

// Clearing goes through the list as well, as index -1, so that the rows' flags and the list's
// current index change together.
bool SelectRow(CControlUI* row, IListItemUI* item, bool select) {
    CListUI* list = ListOf(row);
    if (!list) return false;
    if (!select) {
        list->SelectItem(-1);
        return true;
    }
    (void)item;
    return list->SelectItem(IndexOf(row));
}

void SetHot(CControlUI* row, bool& hot, bool value) {
    {
        // The lock covers just the compare and the write; it is released before the repaint
        // request. An unchanged value returns early and causes no repaint.
        ModelGuard guard(ModelLock());
        if (hot == value) return;
        hot = value;
    }
    row->Invalidate();
}

// The events every row handles alike; false for the others.
bool RowEvent(CControlUI* row, IListItemUI* item, bool& hot, TEventUI& event) {
    switch (event.Type) {
        case UIEVENT_BUTTONDOWN:
        case UIEVENT_RBUTTONDOWN:
            // A disabled row ignores the press but still reports it as handled, so the base class
            // does not see it.
            if (row->IsEnabled()) {
                if (CPaintManagerUI* pm = row->GetManager()) {
                    pm->SendNotify(row, DUI_MSGTYPE_ITEMCLICK);
                }
                item->Select(true);
            }
            return true;
        case UIEVENT_DBLCLICK:
            if (row->IsEnabled()) row->Activate();
            return true;
        case UIEVENT_MOUSEENTER:
            SetHot(row, hot, true);
            return true;
        case UIEVENT_MOUSELEAVE:
            SetHot(row, hot, false);
            return true;
        default:
            return false;
    }
}

}  // namespace

// --- CListLabelElementUI ---

CListLabelElementUI::CListLabelElementUI() { m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_LEFT; }
LPCTSTR CListLabelElementUI::GetClass() const { return "ListLabelElementUI"; }
void* CListLabelElementUI::GetInterface(LPCTSTR pstrName) {
    // The cast matters: callers turn the void pointer straight back into IListItemUI, and that
    // base may lie at a different address than the row object itself.
    if (Is(pstrName, "ListItem")) return static_cast<IListItemUI*>(this);
    if (Is(pstrName, "ListLabelElement")) return this;
    return CLabelUI::GetInterface(pstrName);
}
int CListLabelElementUI::GetIndex() const { return IndexOf(this); }
bool CListLabelElementUI::IsSelected() const {
    ModelGuard guard(ModelLock());
    return m_bSelected;
}
bool CListLabelElementUI::IsHot() const {
    ModelGuard guard(ModelLock());
    return m_bHot;
}
bool CListLabelElementUI::Select(bool bSelect) { return SelectRow(this, this, bSelect); }

bool CListLabelElementUI::Activate() {
    // When the base refuses the activation, no notice is sent.
    if (!CControlUI::Activate()) return false;
    if (CPaintManagerUI* pm = GetManager()) pm->SendNotify(this, DUI_MSGTYPE_ITEMACTIVATE);
    return true;
}

void CListLabelElementUI::DoEvent(TEventUI& event) {
    if (!RowEvent(this, this, m_bHot, event)) CLabelUI::DoEvent(event);
}

void CListLabelElementUI::PaintBkColor(QPainter& painter) {
    CLabelUI::PaintBkColor(painter);
    const RowLook look = LookOf(this, this);
    // Painted over the row's own background; with colour 0 that background stays visible.
    if (look.bkColor) painter.fillRect(ToQRect(m_rcItem), ToQColor(look.bkColor));
    if (!look.image.IsEmpty()) DrawImage(painter, look.image);
}

void CListLabelElementUI::PaintText(QPainter& painter) {
    // The list's item text colour and font, unless the row has its own.
    const RowLook look = LookOf(this, this);
    // Held until the members are restored, so no other thread taking the lock sees the borrowed
    // colour and font.
    ModelGuard guard(ModelLock());
    const DWORD own = m_dwTextColor;
    const int ownFont = m_iFont;
    if (!own && look.textColor) m_dwTextColor = look.textColor;
    if (ownFont < 0 && look.font >= 0) m_iFont = look.font;
    CLabelUI::PaintText(painter);
    // Without this, the borrowed colour would count as the row's own at the next paint, and a row
    // painted while selected would keep the selected text colour afterwards.
    m_dwTextColor = own;
    m_iFont = ownFont;
}

// --- CListContainerElementUI ---

LPCTSTR CListContainerElementUI::GetClass() const { return "ListContainerElementUI"; }
void* CListContainerElementUI::GetInterface(LPCTSTR pstrName) {
    if (Is(pstrName, "ListItem")) return static_cast<IListItemUI*>(this);
    if (Is(pstrName, "ListContainerElement")) return this;
    return CHorizontalLayoutUI::GetInterface(pstrName);
}
int CListContainerElementUI::GetIndex() const { return IndexOf(this); }
bool CListContainerElementUI::IsSelected() const {
    ModelGuard guard(ModelLock());
    return m_bSelected;
}
bool CListContainerElementUI::IsHot() const {
    ModelGuard guard(ModelLock());
    return m_bHot;
}
bool CListContainerElementUI::Select(bool bSelect) { return SelectRow(this, this, bSelect); }

bool CListContainerElementUI::Activate() {
    if (!CControlUI::Activate()) return false;
    if (CPaintManagerUI* pm = GetManager()) pm->SendNotify(this, DUI_MSGTYPE_ITEMACTIVATE);
    return true;
}

void CListContainerElementUI::DoEvent(TEventUI& event) {
    if (!RowEvent(this, this, m_bHot, event)) CHorizontalLayoutUI::DoEvent(event);
}

void CListContainerElementUI::PaintBkColor(QPainter& painter) {
    CHorizontalLayoutUI::PaintBkColor(painter);
    const RowLook look = LookOf(this, this);
    if (look.bkColor) painter.fillRect(ToQRect(m_rcItem), ToQColor(look.bkColor));
    if (!look.image.IsEmpty()) DrawImage(painter, look.image);
}

// --- CListUI ---

CListUI::CListUI() { m_bScrollEnabled = true; }
LPCTSTR CListUI::GetClass() const { return "ListUI"; }
void* CListUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "List") ? this : CVerticalLayoutUI::GetInterface(pstrName);
}

void CListUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    struct ColorAttr {
        const char* name;
        // A pointer to member lets one loop serve all the colour attributes; a new one needs just
        // a table row.
        DWORD TListInfoUI::*field;
    };
    static const ColorAttr kColors[] = {
        {"itembkcolor", &TListInfoUI::dwBkColor},
        {"itemhotbkcolor", &TListInfoUI::dwHotBkColor},
        {"itemselectedbkcolor", &TListInfoUI::dwSelectedBkColor},
        {"itemdisabledbkcolor", &TListInfoUI::dwDisabledBkColor},
        {"itemtextcolor", &TListInfoUI::dwTextColor},
        {"itemhottextcolor", &TListInfoUI::dwHotTextColor},
        {"itemselectedtextcolor", &TListInfoUI::dwSelectedTextColor},
        {"itemdisabledtextcolor", &TListInfoUI::dwDisabledTextColor},
    };
    struct ImageAttr {
        const char* name;
        CDuiString TListInfoUI::*field;
    };
    static const ImageAttr kImages[] = {
        {"itembkimage", &TListInfoUI::sBkImage},
        {"itemhotimage", &TListInfoUI::sHotImage},
        {"itemselectedimage", &TListInfoUI::sSelectedImage},
        {"itemdisabledimage", &TListInfoUI::sDisabledImage},
    };
    for (const ColorAttr& a : kColors) {
        if (Is(pstrName, a.name)) {
            {
                ModelGuard guard(ModelLock());
                m_ListInfo.*a.field = ParseColor(pstrValue);
            }
            Invalidate();
            return;
        }
    }
    for (const ImageAttr& a : kImages) {
        if (Is(pstrName, a.name)) {
            {
                ModelGuard guard(ModelLock());
                // A null value clears the image.
                m_ListInfo.*a.field = pstrValue ? pstrValue : "";
            }
            Invalidate();
            return;
        }
    }
    if (Is(pstrName, "itemfont")) {
        ModelGuard guard(ModelLock());
        // Null means no list font (-1), while text that does not start with a number gives font 0.
        m_ListInfo.nFont = pstrValue ? std::atoi(pstrValue) : -1;
    } else if (Is(pstrName, "header")) {
        // Our lists have no header row: "hidden" is what they show anyway.
    } else {
        CVerticalLayoutUI::SetAttribute(pstrName, pstrValue);
    }
}

int CListUI::GetCurSel() const {
    ModelGuard guard(ModelLock());
    return m_iCurSel;
}

// Returns a copy, so a painter can use it after the lock is released.
TListInfoUI CListUI::GetListInfo() const {
    ModelGuard guard(ModelLock());
    return m_ListInfo;
}

DWORD CListUI::GetSelectedItemBkColor() const { return GetListInfo().dwSelectedBkColor; }
DWORD CListUI::GetHotItemBkColor() const { return GetListInfo().dwHotBkColor; }

// Index -1 clears the selection. With three rows, 0 to 2 select and 3 or -2 return false with
// nothing changed. Choosing the current index again succeeds without a notice.
bool CListUI::SelectItem(int iIndex, bool bTakeFocus) {
    int old = -1;
    CPaintManagerUI* pm = nullptr;
    CControlUI* selected = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (iIndex == m_iCurSel) return true;
        if (iIndex < -1 || iIndex >= static_cast<int>(m_items.size())) return false;
        old = m_iCurSel;
        // Walks the whole list so that at most one row stays flagged. Items that are not list rows
        // are skipped but still count in the index.
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (auto* e = static_cast<IListItemUI*>(m_items[i]->GetInterface("ListItem"))) {
                e->m_bSelected = static_cast<int>(i) == iIndex;
            }
        }
        m_iCurSel = iIndex;
        pm = m_pManager;
        if (iIndex >= 0) selected = m_items[static_cast<size_t>(iIndex)];
    }
    // Focus, repaint and notice come after this function's lock is released, using the pointers
    // fetched under it.
    if (bTakeFocus && selected) selected->SetFocus();
    Invalidate();
    // Carries the new index and then the old one: moving from row 2 to row 0 sends 0 and 2. A
    // cleared selection travels as -1 converted to WPARAM, so a receiver must cast it back to int.
    if (pm) pm->SendNotify(this, DUI_MSGTYPE_ITEMSELECT, static_cast<WPARAM>(iIndex), old);
    return true;
}

}  // namespace DuiLib
