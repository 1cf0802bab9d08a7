// The control: its state, attributes, events and painting.
#include "platform/duilib/ui_control.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"

namespace DuiLib {

namespace {

// Reads one attribute of an image description: file='a.png' source='0,0,8,8'.
bool ImageAttr(const std::string& desc, const char* key, std::string& value) {
    const std::string k = std::string(key) + "=";
    size_t pos = 0;
    while ((pos = desc.find(k, pos)) != std::string::npos) {
        // The key must start the text or follow a space, so that looking for "dest" doesn't stop
        // inside a longer word such as "mydest". A rejected match moves the search on.
        if (pos == 0 || desc[pos - 1] == ' ') {
            size_t start = pos + k.size();
            if (start < desc.size() && (desc[start] == '\'' || desc[start] == '"')) {
                const char q = desc[start];
                // The value ends at the same kind of quote that opened it, so the other kind may
                // appear inside. An unclosed value counts as absent.
                size_t end = desc.find(q, start + 1);
                if (end == std::string::npos) return false;
                value = desc.substr(start + 1, end - start - 1);
                return true;
            }
        }
        pos += k.size();
    }
    return false;
}

}  // namespace

// Reads hex digits with an optional "#" or "0x". Null text or text without digits gives 0, which
// the painting code treats as "no color set".
DWORD ParseColor(const char* text) {
    if (!text) return 0;
    while (*text == ' ') ++text;
    if (*text == '#') {
        ++text;
    } else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // The prefix is skipped by hand because the digits are counted below: with it, "0xFF8000"
        // would count as eight characters and miss its opaque alpha. As it is, it becomes
        // 0xFFFF8000, while "80FF8000" keeps its alpha of 80.
        text += 2;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text) return 0;
    DWORD c = static_cast<DWORD>(v);
    if (end - text <= 6) c |= 0xFF000000;  // "#RRGGBB" is opaque
    return c;
}

// Reads left, top, right and bottom in that order. Reading stops at the first part that isn't a
// number and the rest stay 0, so "8,4" gives 8, 4, 0, 0. Each number is limited to
// kMaxLayoutNumber either way, which also tames values strtol has saturated.
RECT ParseRect(const char* text) {
    RECT rc{};
    if (!text) return rc;
    LONG* parts[] = {&rc.left, &rc.top, &rc.right, &rc.bottom};
    const char* p = text;
    for (LONG* part : parts) {
        char* end = nullptr;
        *part = std::clamp(std::strtol(p, &end, 10), -kMaxLayoutNumber, kMaxLayoutNumber);
        if (end == p) break;
        p = end;
        while (*p == ',' || *p == ' ') ++p;
    }
    return rc;
}

SIZE ParseSize(const char* text) {
    const RECT rc = ParseRect(text);
    return SIZE{rc.left, rc.top};
}

QColor ToQColor(DWORD argb) { return QColor::fromRgba(argb); }

// Widgets may be destroyed only on the GUI thread. From another thread deleteLater hands the work
// to the event loop of the thread the widget lives in.
void DeleteView(QWidget* view) {
    if (!view) return;
    if (IsGuiThread()) {
        delete view;
    } else {
        view->deleteLater();
    }
}

void DeleteControlLater(CControlUI* control) {
    if (!control) return;
    // Without an application object there is no event loop to run a posted deletion, so the
    // control is deleted at once instead of leaking.
    if (!QCoreApplication::instance()) {
        delete control;
        return;
    }
    PostToGui([control] { delete control; });
}

// Translates the DT_ style bits into Qt flags. If both bits of an axis are set, centering wins
// over right or bottom; with neither, the text sits left or top. Empty text or an empty rectangle
// draws nothing.
void DrawTextInRect(QPainter& painter, const RECT& rc, const CDuiString& text, DWORD color,
                    const QFont& font, UINT style) {
    if (text.IsEmpty() || rc.right <= rc.left || rc.bottom <= rc.top) return;
    int flags = 0;
    if (style & DT_CENTER) {
        flags |= Qt::AlignHCenter;
    } else if (style & DT_RIGHT) {
        flags |= Qt::AlignRight;
    } else {
        flags |= Qt::AlignLeft;
    }
    if (style & DT_VCENTER) {
        flags |= Qt::AlignVCenter;
    } else if (style & DT_BOTTOM) {
        flags |= Qt::AlignBottom;
    } else {
        flags |= Qt::AlignTop;
    }
    QString s = QString::fromUtf8(text.GetData());
    const QRect r = ToQRect(rc);
    // Wrapping and the ellipsis exclude each other: DT_END_ELLIPSIS counts only for single-line
    // text, which is shortened to the width before drawing.
    if (style & DT_WORDBREAK) {
        flags |= (style & DT_EDITCONTROL) ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
    } else {
        flags |= Qt::TextSingleLine;
        if (style & DT_END_ELLIPSIS)
            s = QFontMetrics(font).elidedText(s, Qt::ElideRight, r.width());
    }
    painter.save();
    painter.setFont(font);
    // A color of 0 means none was chosen and is drawn as opaque black, so fully transparent black
    // can't be requested here.
    painter.setPen(ToQColor(color ? color : 0xFF000000));
    painter.drawText(r, flags, s);
    painter.restore();
}

// --- CControlUI ---

CControlUI::CControlUI() = default;

// A control that is still attached makes the manager forget it. One removed through its container
// has a null m_pManager by now, because DetachChild did the same work earlier. The derived parts
// are already gone here, so virtual calls on this object reach the CControlUI versions.
CControlUI::~CControlUI() {
    ModelGuard guard(ModelLock());
    if (m_pManager) m_pManager->ReapObjects(this);
}

CDuiString CControlUI::GetName() const {
    ModelGuard guard(ModelLock());
    return m_sName;
}
void CControlUI::SetName(LPCTSTR pstrName) {
    ModelGuard guard(ModelLock());
    m_sName = pstrName;
}
LPCTSTR CControlUI::GetClass() const { return "ControlUI"; }
void* CControlUI::GetInterface(LPCTSTR pstrName) {
    return pstrName && std::strcmp(pstrName, "Control") == 0 ? this : nullptr;
}
UINT CControlUI::GetControlFlags() const { return 0; }

// The base only reports whether the control could be activated; it performs no action and sends no
// notification.
bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

CPaintManagerUI* CControlUI::GetManager() const {
    ModelGuard guard(ModelLock());
    return m_pManager;
}

// Both links are stored before Init runs, and the lock is released first, so Init can use the
// manager and the parent. With a null parent, Init is skipped even if bInit is set.
void CControlUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    {
        ModelGuard guard(ModelLock());
        m_pManager = pManager;
        m_pParent = pParent;
    }
    if (bInit && pParent) Init();
}

CControlUI* CControlUI::GetParent() const {
    ModelGuard guard(ModelLock());
    return m_pParent;
}

CDuiString CControlUI::GetText() const {
    ModelGuard guard(ModelLock());
    return m_sText;
}

void CControlUI::SetText(LPCTSTR pstrText) {
    {
        ModelGuard guard(ModelLock());
        // Setting the same text again costs no repaint. A change only invalidates and doesn't ask
        // for a layout, since the size from EstimateSize here doesn't depend on the text.
        if (m_sText == pstrText) return;
        m_sText = pstrText;
    }
    Invalidate();
}

// Each setter writes under the lock and calls refresh after releasing it, even if the value is
// unchanged. The refresh argument can be anything callable: Invalidate for looks, NeedParentUpdate
// for values that move controls, or an empty lambda for data that isn't shown.
#define DUI_MODEL_GETSET(Type, Getter, Setter, field, refresh) \
    Type CControlUI::Getter() const {                          \
        ModelGuard guard(ModelLock());                         \
        return field;                                          \
    }                                                          \
    void CControlUI::Setter(Type v) {                          \
        {                                                      \
            ModelGuard guard(ModelLock());                     \
            field = v;                                         \
        }                                                      \
        refresh();                                             \
    }

DUI_MODEL_GETSET(DWORD, GetBkColor, SetBkColor, m_dwBackColor, Invalidate)
DUI_MODEL_GETSET(DWORD, GetBorderColor, SetBorderColor, m_dwBorderColor, Invalidate)
DUI_MODEL_GETSET(int, GetBorderSize, SetBorderSize, m_nBorderSize, Invalidate)
DUI_MODEL_GETSET(DWORD, GetTextColor, SetTextColor, m_dwTextColor, Invalidate)
DUI_MODEL_GETSET(int, GetFont, SetFont, m_iFont, Invalidate)
DUI_MODEL_GETSET(UINT, GetTextStyle, SetTextStyle, m_uTextStyle, Invalidate)
DUI_MODEL_GETSET(RECT, GetTextPadding, SetTextPadding, m_rcTextPadding, Invalidate)
DUI_MODEL_GETSET(RECT, GetPadding, SetPadding, m_rcPadding, NeedParentUpdate)
DUI_MODEL_GETSET(UINT_PTR, GetTag, SetTag, m_pTag, [] {})

CDuiString CControlUI::GetBkImage() const {
    ModelGuard guard(ModelLock());
    return m_sBkImage;
}
void CControlUI::SetBkImage(LPCTSTR pStrImage) {
    {
        ModelGuard guard(ModelLock());
        m_sBkImage = pStrImage;
    }
    Invalidate();
}

RECT CControlUI::GetPos() const {
    ModelGuard guard(ModelLock());
    return m_rcItem;
}

// An inverted rectangle is collapsed to zero size first, so no negative size gets stored. For a
// control that doesn't float, the position lasts until the parent's next layout moves it.
void CControlUI::SetPos(RECT rc, bool bNeedInvalidate) {
    {
        ModelGuard guard(ModelLock());
        if (rc.right < rc.left) rc.right = rc.left;
        if (rc.bottom < rc.top) rc.bottom = rc.top;
        if (m_bFloat && m_pParent) {
            // A floating control keeps where it was put across layouts.
            const RECT parent = m_pParent->m_rcItem;
            // Stored relative to the parent, which SetFloatPos turns back into window coordinates.
            // With a parent at 100,50, the rectangle 120,70,180,110 gives an offset of 20,20 and a
            // size of 60 by 40.
            m_cXY = SIZE{rc.left - parent.left, rc.top - parent.top};
            m_cxyFixed = SIZE{rc.right - rc.left, rc.bottom - rc.top};
        }
        SetPosInternal(rc);
    }
    if (bNeedInvalidate) Invalidate();
}

// The step layouts use to place a control, without repainting and without touching the stored
// offset or fixed size. In a container OnPosChanged lays out the children, which come back through
// here, so one call places a whole branch under the lock.
void CControlUI::SetPosInternal(const RECT& rc) {
    {
        ModelGuard guard(ModelLock());
        m_rcItem = rc;
        if (m_rcItem.right < m_rcItem.left) m_rcItem.right = m_rcItem.left;
        if (m_rcItem.bottom < m_rcItem.top) m_rcItem.bottom = m_rcItem.top;
        // Cleared before OnPosChanged, so that an update this control asks for during its own
        // layout isn't lost.
        m_bUpdateNeeded = false;
        OnPosChanged();
    }
}

void CControlUI::OnPosChanged() {}

int CControlUI::GetWidth() const {
    ModelGuard guard(ModelLock());
    return m_rcItem.right - m_rcItem.left;
}
int CControlUI::GetHeight() const {
    ModelGuard guard(ModelLock());
    return m_rcItem.bottom - m_rcItem.top;
}
int CControlUI::GetX() const {
    ModelGuard guard(ModelLock());
    return m_rcItem.left;
}
int CControlUI::GetY() const {
    ModelGuard guard(ModelLock());
    return m_rcItem.top;
}

SIZE CControlUI::GetFixedXY() const {
    ModelGuard guard(ModelLock());
    return m_cXY;
}
void CControlUI::SetFixedXY(SIZE szXY) {
    {
        ModelGuard guard(ModelLock());
        m_cXY = szXY;
    }
    NeedParentUpdate();
}

// Negative sizes are ignored. The value is limited by ClampExtent before the comparison, so
// repeating an oversized value still counts as unchanged and causes no new layout.
#define DUI_SIZE_GETSET(Getter, Setter, field) \
    int CControlUI::Getter() const {           \
        ModelGuard guard(ModelLock());         \
        return field;                          \
    }                                          \
    void CControlUI::Setter(int v) {           \
        if (v < 0) return;                     \
        v = ClampExtent(v);                    \
        {                                      \
            ModelGuard guard(ModelLock());     \
            if (field == v) return;            \
            field = v;                         \
        }                                      \
        NeedParentUpdate();                    \
    }

DUI_SIZE_GETSET(GetFixedWidth, SetFixedWidth, m_cxyFixed.cx)
DUI_SIZE_GETSET(GetFixedHeight, SetFixedHeight, m_cxyFixed.cy)
DUI_SIZE_GETSET(GetMinWidth, SetMinWidth, m_cxyMin.cx)
DUI_SIZE_GETSET(GetMaxWidth, SetMaxWidth, m_cxyMax.cx)
DUI_SIZE_GETSET(GetMinHeight, SetMinHeight, m_cxyMin.cy)
DUI_SIZE_GETSET(GetMaxHeight, SetMaxHeight, m_cxyMax.cy)

CDuiString CControlUI::GetToolTip() const {
    ModelGuard guard(ModelLock());
    return m_sToolTip;
}
void CControlUI::SetToolTip(LPCTSTR pstrText) {
    ModelGuard guard(ModelLock());
    m_sToolTip = pstrText;
}
CDuiString CControlUI::GetUserData() const {
    ModelGuard guard(ModelLock());
    return m_sUserData;
}
void CControlUI::SetUserData(LPCTSTR pstrText) {
    ModelGuard guard(ModelLock());
    m_sUserData = pstrText;
}

// Combines the control's own flag with the one inherited from its containers. Layouts and painting
// test only m_bVisible, as they reach a child through its parent anyway.
bool CControlUI::IsVisible() const {
    ModelGuard guard(ModelLock());
    return m_bVisible && m_bInternVisible;
}

void CControlUI::SetVisible(bool bVisible) {
    {
        ModelGuard guard(ModelLock());
        if (m_bVisible == bVisible) return;
        m_bVisible = bVisible;
    }
    NeedParentUpdate();
}

void CControlUI::SetInternVisible(bool bVisible) {
    ModelGuard guard(ModelLock());
    m_bInternVisible = bVisible;
}

bool CControlUI::IsEnabled() const {
    ModelGuard guard(ModelLock());
    return m_bEnabled;
}
void CControlUI::SetEnabled(bool bEnable) {
    {
        ModelGuard guard(ModelLock());
        if (m_bEnabled == bEnable) return;
        m_bEnabled = bEnable;
    }
    Invalidate();
}
bool CControlUI::IsMouseEnabled() const {
    ModelGuard guard(ModelLock());
    return m_bMouseEnabled;
}
void CControlUI::SetMouseEnabled(bool bEnable) {
    ModelGuard guard(ModelLock());
    m_bMouseEnabled = bEnable;
}
bool CControlUI::IsFocused() const {
    ModelGuard guard(ModelLock());
    return m_bFocused;
}
// Does nothing for a control without a manager. m_bFocused isn't set here; it follows when
// UIEVENT_SETFOCUS arrives in DoEvent.
void CControlUI::SetFocus() {
    CPaintManagerUI* pm = GetManager();
    if (pm) pm->SetFocus(this);
}
bool CControlUI::IsFloat() const {
    ModelGuard guard(ModelLock());
    return m_bFloat;
}
void CControlUI::SetFloat(bool bFloat) {
    {
        ModelGuard guard(ModelLock());
        m_bFloat = bFloat;
    }
    NeedParentUpdate();
}

// Calls Proc on this one control if it passes the filters in uFlags; containers add the walk over
// their children. With UIFIND_HITTEST, pData must point to a POINT, and a control with the mouse
// disabled lets the hit pass through to whatever else is searched.
CControlUI* CControlUI::FindControl(FINDCONTROLPROC Proc, void* pData, UINT uFlags) {
    ModelGuard guard(ModelLock());
    if ((uFlags & UIFIND_VISIBLE) && !(m_bVisible && m_bInternVisible)) return nullptr;
    if ((uFlags & UIFIND_ENABLED) && !m_bEnabled) return nullptr;
    if ((uFlags & UIFIND_HITTEST) &&
        (!m_bMouseEnabled || !CDuiRect(m_rcItem).Contains(*static_cast<POINT*>(pData)))) {
        return nullptr;
    }
    return Proc(this, pData);
}

void CControlUI::Invalidate() {
    CPaintManagerUI* pm = GetManager();
    if (pm) pm->Invalidate();
}

bool CControlUI::IsUpdateNeeded() const {
    ModelGuard guard(ModelLock());
    return m_bUpdateNeeded;
}

// Marks the control and tells the manager, which is called after the lock is released. Before the
// control is attached, only the flag is kept.
void CControlUI::NeedUpdate() {
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        m_bUpdateNeeded = true;
        pm = m_pManager;
    }
    if (pm) pm->NeedUpdate();
}

// Marks this control, not its parent, and leaves it to the manager to redo the layout.
void CControlUI::NeedParentUpdate() { NeedUpdate(); }

void CControlUI::Init() { DoInit(); }
void CControlUI::DoInit() {}

void CControlUI::Event(TEventUI& event) { DoEvent(event); }

// Handles focus, timer and context menu itself and passes everything else to the parent. That is
// how a wheel turn over a label reaches the scrolling container around it. Without a manager,
// timer and menu events end here silently.
void CControlUI::DoEvent(TEventUI& event) {
    CPaintManagerUI* pm = GetManager();
    switch (event.Type) {
        case UIEVENT_SETFOCUS: {
            ModelGuard guard(ModelLock());
            m_bFocused = true;
        }
            Invalidate();
            return;
        case UIEVENT_KILLFOCUS: {
            ModelGuard guard(ModelLock());
            m_bFocused = false;
        }
            Invalidate();
            return;
        case UIEVENT_TIMER:
            if (pm) pm->SendNotify(this, DUI_MSGTYPE_TIMER, event.wParam, event.lParam);
            return;
        case UIEVENT_CONTEXTMENU:
            if (pm) pm->SendNotify(this, DUI_MSGTYPE_MENU, event.wParam, event.lParam);
            return;
        default:
            break;
    }
    CControlUI* parent = GetParent();
    if (parent) parent->DoEvent(event);
}

// Goes through the public setters where there is one, so their limits and refreshes apply. A null
// value counts as empty text, and an unknown name is ignored without an error.
void CControlUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    const std::string name = pstrName ? pstrName : "";
    const char* v = pstrValue ? pstrValue : "";
    if (name == "pos") {
        const RECT rc = ParseRect(v);
        ModelGuard guard(ModelLock());
        // The four numbers are edges, stored as an offset and a size: "10,20,110,60" gives the
        // offset 10,20 and the size 100 by 40. If the last two are left out, the size turns
        // negative, which SetFloatPos takes as reaching to the parent's far edge. No layout is
        // requested here.
        m_cXY = SIZE{rc.left, rc.top};
        m_cxyFixed = SIZE{rc.right - rc.left, rc.bottom - rc.top};
    } else if (name == "padding") {
        SetPadding(ParseRect(v));
    } else if (name == "bkcolor" || name == "bkcolor1") {
        SetBkColor(ParseColor(v));
    } else if (name == "bordercolor") {
        SetBorderColor(ParseColor(v));
    } else if (name == "bordersize") {
        SetBorderSize(ParseInt(v));
    } else if (name == "bkimage") {
        SetBkImage(v);
    } else if (name == "width") {
        SetFixedWidth(ParseInt(v));
    } else if (name == "height") {
        SetFixedHeight(ParseInt(v));
    } else if (name == "minwidth") {
        SetMinWidth(ParseInt(v));
    } else if (name == "minheight") {
        SetMinHeight(ParseInt(v));
    } else if (name == "maxwidth") {
        SetMaxWidth(ParseInt(v));
    } else if (name == "maxheight") {
        SetMaxHeight(ParseInt(v));
    } else if (name == "name") {
        SetName(v);
    } else if (name == "text") {
        SetText(v);
    } else if (name == "tooltip") {
        SetToolTip(v);
    } else if (name == "userdata") {
        SetUserData(v);
    } else if (name == "enabled") {
        SetEnabled(ParseBool(v));
    } else if (name == "mouse") {
        SetMouseEnabled(ParseBool(v));
    } else if (name == "visible") {
        SetVisible(ParseBool(v));
    } else if (name == "float") {
        SetFloat(ParseBool(v));
    } else if (name == "textcolor") {
        SetTextColor(ParseColor(v));
    } else if (name == "disabledtextcolor") {
        ModelGuard guard(ModelLock());
        m_dwDisabledTextColor = ParseColor(v);
    } else if (name == "font") {
        SetFont(ParseInt(v));
    } else if (name == "textpadding") {
        SetTextPadding(ParseRect(v));
    } else if (name == "align" || name == "valign") {
        ModelGuard guard(ModelLock());
        const std::string a = v;
        if (name == "align") {
            // The old bits are cleared first, so the last value wins, and an unknown word falls
            // back to left, or to top for "valign".
            m_uTextStyle &= ~(DT_CENTER | DT_RIGHT);
            if (a == "center") m_uTextStyle |= DT_CENTER;
            if (a == "right") m_uTextStyle |= DT_RIGHT;
        } else {
            m_uTextStyle &= ~(DT_VCENTER | DT_BOTTOM);
            if (a == "center" || a == "vcenter") m_uTextStyle |= DT_VCENTER;
            if (a == "bottom") m_uTextStyle |= DT_BOTTOM;
        }
    } else if (name == "wordbreak" || name == "multiline") {
        ModelGuard guard(ModelLock());
        if (ParseBool(v)) {
            // The two bits are switched together, so that the style doesn't ask for one line and
            // for wrapping at once.
            m_uTextStyle = (m_uTextStyle & ~DT_SINGLELINE) | DT_WORDBREAK;
        } else {
            m_uTextStyle = (m_uTextStyle & ~DT_WORDBREAK) | DT_SINGLELINE;
        }
    } else if (name == "breakanywhere") {
        // Several lines, each as full as it holds: a path shows whole.
        ModelGuard guard(ModelLock());
        if (ParseBool(v)) {
            m_uTextStyle = (m_uTextStyle & ~DT_SINGLELINE) | DT_WORDBREAK | DT_EDITCONTROL;
        } else {
            // Turning this off only goes back to wrapping between words; the text stays on several
            // lines until "wordbreak" or "multiline" is set to false.
            m_uTextStyle &= ~DT_EDITCONTROL;
        }
    } else if (name == "endellipsis") {
        ModelGuard guard(ModelLock());
        if (ParseBool(v)) {
            m_uTextStyle |= DT_END_ELLIPSIS;
        } else {
            m_uTextStyle &= ~DT_END_ELLIPSIS;
        }
    }
}

// Applies a list such as width="80" text='OK' from left to right. It stops at the first malformed
// entry, and what was applied before it stays. A value can't contain its own quote character, as
// there is no escape. Returns the control itself so calls can be chained.
CControlUI* CControlUI::ApplyAttributeList(LPCTSTR pstrList) {
    const std::string list = pstrList ? pstrList : "";
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && list[i] == ' ') ++i;
        const size_t eq = list.find('=', i);
        if (eq == std::string::npos || eq + 1 >= list.size()) break;
        const std::string name = list.substr(i, eq - i);
        const char q = list[eq + 1];
        if (q != '"' && q != '\'') break;
        const size_t end = list.find(q, eq + 2);
        if (end == std::string::npos) break;
        // The value starts two characters after the "=" sign's position: in width="80" the sign is
        // at 5, the value at 7 and the closing quote at 9, which leaves a length of 2.
        SetAttribute(name.c_str(), list.substr(eq + 2, end - eq - 2).c_str());
        i = end + 1;
    }
    return this;
}

// The available size is ignored and the fixed size returned. A 0 in either direction tells the
// layouts that the control has no size of its own and should fill or share the space.
SIZE CControlUI::EstimateSize(SIZE) {
    ModelGuard guard(ModelLock());
    return m_cxyFixed;
}

// Takes either a plain file name or a description with file, source, dest and corner parts.
// Returns false when nothing was drawn: no manager, no image, or an empty source or target.
bool CControlUI::DrawImage(QPainter& painter, const CDuiString& image, const RECT* dest) {
    if (image.IsEmpty() || !m_pManager) return false;
    std::string desc = image.Str();
    std::string file = desc;
    std::string value;
    if (ImageAttr(desc, "file", value)) file = value;
    QImage img;
    if (!m_pManager->GetImage(file, img)) return false;
    QRect source = img.rect();
    if (ImageAttr(desc, "source", value)) {
        const RECT s = ParseRect(value.c_str());
        // Cutting the source at the image's edges keeps the nine-part split below within real
        // pixels.
        source = ToQRect(s).intersected(img.rect());
    }
    RECT target = dest ? *dest : m_rcItem;
    if (ImageAttr(desc, "dest", value)) {
        const RECT d = ParseRect(value.c_str());
        // A dest inside the description is relative to the control's top left corner and takes
        // precedence over the dest argument.
        target = RECT{m_rcItem.left + d.left, m_rcItem.top + d.top, m_rcItem.left + d.right,
                      m_rcItem.top + d.bottom};
    }
    const QRect t = ToQRect(target);
    if (t.isEmpty() || source.isEmpty()) return false;
    RECT corner{};
    if (ImageAttr(desc, "corner", value)) corner = ParseRect(value.c_str());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (corner.left || corner.top || corner.right || corner.bottom) {
        // Nine parts: the corners keep their size, edges and middle stretch.
        const int sx[4] = {source.left(), source.left() + static_cast<int>(corner.left),
                           source.right() + 1 - static_cast<int>(corner.right), source.right() + 1};
        // QRect's right() and bottom() name the last pixel inside, hence the + 1 to get the outer
        // edge. With a corner of 8 on each side, a source 30 wide is cut at 0, 8, 22 and 30, and a
        // target 100 wide at 0, 8, 92 and 100, so only the middle stretches.
        const int sy[4] = {source.top(), source.top() + static_cast<int>(corner.top),
                           source.bottom() + 1 - static_cast<int>(corner.bottom),
                           source.bottom() + 1};
        const int dx[4] = {t.left(), t.left() + static_cast<int>(corner.left),
                           t.right() + 1 - static_cast<int>(corner.right), t.right() + 1};
        const int dy[4] = {t.top(), t.top() + static_cast<int>(corner.top),
                           t.bottom() + 1 - static_cast<int>(corner.bottom), t.bottom() + 1};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const QRect s(sx[c], sy[r], sx[c + 1] - sx[c], sy[r + 1] - sy[r]);
                const QRect d(dx[c], dy[r], dx[c + 1] - dx[c], dy[r + 1] - dy[r]);
                // Parts are empty or inverted when the corners leave no room between them, as in a
                // very small target, and are then skipped.
                if (!s.isEmpty() && !d.isEmpty()) painter.drawImage(d, img, s);
            }
        }
    } else {
        painter.drawImage(t, img, source);
    }
    painter.restore();
    return true;
}

// The order decides what covers what: color, image, status image, text and then the border on top.
// Containers call this first and draw their children over it.
void CControlUI::DoPaint(QPainter& painter, const RECT& rcPaint) {
    if (!Intersects(rcPaint, m_rcItem)) return;
    painter.save();
    painter.setClipRect(ToQRect(m_rcItem), Qt::IntersectClip);
    PaintBkColor(painter);
    PaintBkImage(painter);
    PaintStatusImage(painter);
    PaintText(painter);
    PaintBorder(painter);
    painter.restore();
}

void CControlUI::PaintBkColor(QPainter& painter) {
    if (m_dwBackColor) painter.fillRect(ToQRect(m_rcItem), ToQColor(m_dwBackColor));
}

void CControlUI::PaintBkImage(QPainter& painter) {
    if (!m_sBkImage.IsEmpty()) DrawImage(painter, m_sBkImage);
}

void CControlUI::PaintStatusImage(QPainter&) {}

void CControlUI::PaintText(QPainter& painter) {
    // Fonts and default colors come from the manager, so a detached control draws no text.
    if (m_sText.IsEmpty() || !m_pManager) return;
    DWORD color = m_bEnabled ? m_dwTextColor : m_dwDisabledTextColor;
    // A color of 0 means not set, and the manager's default for the enabled or disabled state is
    // used.
    if (!color) {
        color =
            m_bEnabled ? m_pManager->GetDefaultFontColor() : m_pManager->GetDefaultDisabledColor();
    }
    DrawTextInRect(painter, Deflate(m_rcItem, m_rcTextPadding), m_sText, color,
                   m_pManager->GetFont(m_iFont), m_uTextStyle);
}

void CControlUI::PaintBorder(QPainter& painter) {
    if (m_nBorderSize <= 0 || !m_dwBorderColor) return;
    painter.save();
    QPen pen(ToQColor(m_dwBorderColor));
    pen.setWidth(m_nBorderSize);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen is centered on the line it follows, so the rectangle moves in by half the width to
    // keep the whole stroke inside the clip. For a control 100 wide with a border of 2, it starts
    // at 1 and is 98 wide, and the stroke covers 0 to 2 and 98 to 100.
    const qreal half = m_nBorderSize / 2.0;
    const QRectF r(m_rcItem.left + half, m_rcItem.top + half,
                   m_rcItem.right - m_rcItem.left - m_nBorderSize,
                   m_rcItem.bottom - m_rcItem.top - m_nBorderSize);
    painter.drawRect(r);
    painter.restore();
}

// Empty here, as a plain control paints itself and has no widget to place or drop; containers
// forward both calls to their children.
void CControlUI::SyncView(QWidget*) {}
void CControlUI::DropView() {}

}  // namespace DuiLib
