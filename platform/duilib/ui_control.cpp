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

// Numbers of a layout: a hostile one cannot overflow the layout's sums.
constexpr long kMaxLayoutNumber = 1L << 20;
int ParseInt(LPCTSTR v) {
    return v ? static_cast<int>(
                   std::clamp(std::strtol(v, nullptr, 10), -kMaxLayoutNumber, kMaxLayoutNumber))
             : 0;
}

RECT Deflate(const RECT& rc, const RECT& by) {
    return RECT{rc.left + by.left, rc.top + by.top, rc.right - by.right, rc.bottom - by.bottom};
}

bool Intersects(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Reads one attribute of an image description: file='a.png' source='0,0,8,8'.
bool ImageAttr(const std::string& desc, const char* key, std::string& value) {
    const std::string k = std::string(key) + "=";
    size_t pos = 0;
    while ((pos = desc.find(k, pos)) != std::string::npos) {
        if (pos == 0 || desc[pos - 1] == ' ') {
            size_t start = pos + k.size();
            if (start < desc.size() && (desc[start] == '\'' || desc[start] == '"')) {
                const char q = desc[start];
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

DWORD ParseColor(const char* text) {
    if (!text) return 0;
    while (*text == ' ') ++text;
    if (*text == '#') {
        ++text;
    } else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (end == text) return 0;
    DWORD c = static_cast<DWORD>(v);
    if (end - text <= 6) c |= 0xFF000000;  // "#RRGGBB" is opaque
    return c;
}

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
    if (!QCoreApplication::instance()) {
        delete control;
        return;
    }
    PostToGui([control] { delete control; });
}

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
    if (style & DT_WORDBREAK) {
        flags |= Qt::TextWordWrap;
    } else {
        flags |= Qt::TextSingleLine;
        if (style & DT_END_ELLIPSIS)
            s = QFontMetrics(font).elidedText(s, Qt::ElideRight, r.width());
    }
    painter.save();
    painter.setFont(font);
    painter.setPen(ToQColor(color ? color : 0xFF000000));
    painter.drawText(r, flags, s);
    painter.restore();
}

// --- CControlUI ---

CControlUI::CControlUI() = default;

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

bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

CPaintManagerUI* CControlUI::GetManager() const {
    ModelGuard guard(ModelLock());
    return m_pManager;
}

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
        if (m_sText == pstrText) return;
        m_sText = pstrText;
    }
    Invalidate();
}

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

void CControlUI::SetPos(RECT rc, bool bNeedInvalidate) {
    {
        ModelGuard guard(ModelLock());
        if (rc.right < rc.left) rc.right = rc.left;
        if (rc.bottom < rc.top) rc.bottom = rc.top;
        if (m_bFloat && m_pParent) {
            // A floating control keeps where it was put across layouts.
            const RECT parent = m_pParent->m_rcItem;
            m_cXY = SIZE{rc.left - parent.left, rc.top - parent.top};
            m_cxyFixed = SIZE{rc.right - rc.left, rc.bottom - rc.top};
        }
        SetPosInternal(rc);
    }
    if (bNeedInvalidate) Invalidate();
}

void CControlUI::SetPosInternal(const RECT& rc) {
    {
        ModelGuard guard(ModelLock());
        m_rcItem = rc;
        if (m_rcItem.right < m_rcItem.left) m_rcItem.right = m_rcItem.left;
        if (m_rcItem.bottom < m_rcItem.top) m_rcItem.bottom = m_rcItem.top;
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

void CControlUI::NeedUpdate() {
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        m_bUpdateNeeded = true;
        pm = m_pManager;
    }
    if (pm) pm->NeedUpdate();
}

void CControlUI::NeedParentUpdate() { NeedUpdate(); }

void CControlUI::Init() { DoInit(); }
void CControlUI::DoInit() {}

void CControlUI::Event(TEventUI& event) { DoEvent(event); }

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

void CControlUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    const std::string name = pstrName ? pstrName : "";
    const char* v = pstrValue ? pstrValue : "";
    if (name == "pos") {
        const RECT rc = ParseRect(v);
        ModelGuard guard(ModelLock());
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
            m_uTextStyle = (m_uTextStyle & ~DT_SINGLELINE) | DT_WORDBREAK;
        } else {
            m_uTextStyle = (m_uTextStyle & ~DT_WORDBREAK) | DT_SINGLELINE;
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
        SetAttribute(name.c_str(), list.substr(eq + 2, end - eq - 2).c_str());
        i = end + 1;
    }
    return this;
}

SIZE CControlUI::EstimateSize(SIZE) {
    ModelGuard guard(ModelLock());
    return m_cxyFixed;
}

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
        source = ToQRect(s).intersected(img.rect());
    }
    RECT target = dest ? *dest : m_rcItem;
    if (ImageAttr(desc, "dest", value)) {
        const RECT d = ParseRect(value.c_str());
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
                if (!s.isEmpty() && !d.isEmpty()) painter.drawImage(d, img, s);
            }
        }
    } else {
        painter.drawImage(t, img, source);
    }
    painter.restore();
    return true;
}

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
    if (m_sText.IsEmpty() || !m_pManager) return;
    DWORD color = m_bEnabled ? m_dwTextColor : m_dwDisabledTextColor;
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
    const qreal half = m_nBorderSize / 2.0;
    const QRectF r(m_rcItem.left + half, m_rcItem.top + half,
                   m_rcItem.right - m_rcItem.left - m_nBorderSize,
                   m_rcItem.bottom - m_rcItem.top - m_nBorderSize);
    painter.drawRect(r);
    painter.restore();
}

void CControlUI::SyncView(QWidget*) {}
void CControlUI::DropView() {}

// --- CContainerUI ---

CContainerUI::CContainerUI() = default;

CContainerUI::~CContainerUI() {
    ModelGuard guard(ModelLock());
    std::vector<CControlUI*> items;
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

bool CContainerUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!pControl || pControl == this) return false;
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (iIndex < 0 || iIndex > static_cast<int>(m_items.size())) return false;
        m_items.insert(m_items.begin() + iIndex, pControl);
        pControl->SetInternVisible(m_bVisible && m_bInternVisible);
        pm = m_pManager;
    }
    if (pm) {
        pm->InitControls(pControl, this);
    } else {
        pControl->SetManager(nullptr, this, false);
    }
    NeedUpdate();
    return true;
}

void CContainerUI::DetachChild(CControlUI* pControl) {
    CPaintManagerUI* pm = m_pManager;
    if (pm) {
        // Forget the whole subtree in the manager before it is deleted.
        pControl->FindControl(
            [](CControlUI* c, void* data) -> CControlUI* {
                static_cast<CPaintManagerUI*>(data)->ReapObjects(c);
                return nullptr;
            },
            pm, UIFIND_ALL | UIFIND_ME_FIRST);
        pControl->SetManager(nullptr, nullptr, false);
        pControl->FindControl(
            [](CControlUI* c, void*) -> CControlUI* {
                c->m_pManager = nullptr;
                return nullptr;
            },
            nullptr, UIFIND_ALL | UIFIND_ME_FIRST);
    }
    pControl->m_pParent = nullptr;
}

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
        m_iScrollPos = std::clamp(pos, 0, std::max(0, m_iScrollRange));
    }
    NeedUpdate();
}
int CContainerUI::GetScrollRange() const {
    ModelGuard guard(ModelLock());
    return m_iScrollRange;
}

void CContainerUI::SetVisible(bool bVisible) {
    {
        ModelGuard guard(ModelLock());
        if (m_bVisible == bVisible) return;
        m_bVisible = bVisible;
        for (CControlUI* c : m_items) c->SetInternVisible(m_bVisible && m_bInternVisible);
    }
    NeedParentUpdate();
}

void CContainerUI::SetInternVisible(bool bVisible) {
    ModelGuard guard(ModelLock());
    m_bInternVisible = bVisible;
    for (CControlUI* c : m_items) c->SetInternVisible(m_bVisible && m_bInternVisible);
}

void CContainerUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    std::vector<CControlUI*> items;
    {
        ModelGuard guard(ModelLock());
        items = m_items;
    }
    for (CControlUI* c : items) c->SetManager(pManager, this, bInit);
    CControlUI::SetManager(pManager, pParent, bInit);
}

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
                const int delta = static_cast<short>(HIWORD(event.wParam));
                const int step = delta > 0 ? -30 : 30;
                m_iScrollPos = std::clamp(m_iScrollPos + step, 0, m_iScrollRange);
                scrolled = true;
            }
        }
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

void CContainerUI::SetFloatPos(CControlUI* c, const RECT& rcParent) {
    const SIZE xy = c->m_cXY;
    SIZE sz = c->EstimateSize(SIZE{rcParent.right - rcParent.left, rcParent.bottom - rcParent.top});
    if (sz.cx <= 0) sz.cx = rcParent.right - rcParent.left - xy.cx;
    if (sz.cy <= 0) sz.cy = rcParent.bottom - rcParent.top - xy.cy;
    const LONG left = rcParent.left + xy.cx;
    const LONG top = rcParent.top + xy.cy;
    c->SetPosInternal(RECT{left, top, left + sz.cx, top + sz.cy});
}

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
    painter.setClipRect(ToQRect(m_rcItem), Qt::IntersectClip);
    for (CControlUI* c : m_items) {
        if (!c->m_bVisible) continue;
        c->DoPaint(painter, rcPaint);
    }
    if (m_bScrollEnabled && m_iScrollRange > 0) {
        // A thin thumb shows where the view is.
        const int h = m_rcItem.bottom - m_rcItem.top;
        const int total = h + m_iScrollRange;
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
int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }
}  // namespace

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
            length = Clamp(minMain + share, minMain, mainOf(c->m_cxyMax));
            extra -= length - minMain;
            --left;
        } else {
            length = Clamp(mainOf(sz), minMain, mainOf(c->m_cxyMax));
        }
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

bool CTabLayoutUI::AddAt(CControlUI* pControl, int iIndex) {
    if (!CContainerUI::AddAt(pControl, iIndex)) return false;
    pControl->SetVisible(GetItemIndex(pControl) == GetCurSel());
    return true;
}

int CTabLayoutUI::GetCurSel() const {
    ModelGuard guard(ModelLock());
    return m_iCurSel;
}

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
        m_iCurSel = ParseInt(pstrValue);
        return;
    }
    CContainerUI::SetAttribute(pstrName, pstrValue);
}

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
