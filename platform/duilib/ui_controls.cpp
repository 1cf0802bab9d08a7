/*
 * Implements labels, buttons, options, check boxes, progress bars, edits and a host for foreign Qt
 * widgets on top of CControlUI. Setters store values under the model lock; painting and SyncView
 * read the fields directly because their caller already holds that lock on the GUI thread. Input
 * reaches DoEvent, which changes state bits and may call Activate, and that reports to the window
 * manager through SendNotify. The two edit controls keep their text in the model and own a Qt
 * widget that SyncView creates on first use, updates from the model and listens to for typing.
 * DropView releases the widget while the model text stays.
 */
#include "platform/duilib/ui_controls.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTextEdit>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/duilib/rtf_reader.h"
#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"

namespace DuiLib {
namespace {

// A null name matches nothing, so lookups with one fall through to the base class. The comparison
// is case-sensitive.
bool Is(LPCTSTR a, const char* b) { return a && std::strcmp(a, b) == 0; }

bool Contains(const RECT& rc, POINT pt) { return CDuiRect(rc).Contains(pt); }

// Calls fn when the watched widget takes the keyboard focus, before the widget sees it; fn's
// true keeps the event from the widget.
class FocusWatcher : public QObject {
public:
    // The parent is the watched view itself, so Qt deletes the filter together with the view it
    // serves.
    FocusWatcher(QObject* parent, std::function<bool(Qt::FocusReason)> fn)
        : QObject(parent), m_fn(std::move(fn)) {}
    bool eventFilter(QObject* obj, QEvent* e) override {
        // The type test has to come first: the cast to QFocusEvent is valid for a FocusIn event,
        // and && keeps the callback from running for other events.
        if (e->type() == QEvent::FocusIn && m_fn(static_cast<QFocusEvent*>(e)->reason()))
            return true;
        return QObject::eventFilter(obj, e);
    }

private:
    std::function<bool(Qt::FocusReason)> m_fn;
};

}  // namespace

// --- CLabelUI / CTextUI ---

LPCTSTR CLabelUI::GetClass() const { return "LabelUI"; }
// Answers for its own name and passes other names to the base, so a derived control also answers
// for its ancestors: a check box asked for "Option" gets there through COptionUI. The result is a
// void pointer to the class that was named, so the caller must cast it to exactly that class.
void* CLabelUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Label") ? this : CControlUI::GetInterface(pstrName);
}
void CLabelUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    CControlUI::SetAttribute(pstrName, pstrValue);
}
SIZE CLabelUI::EstimateSize(SIZE szAvailable) { return CControlUI::EstimateSize(szAvailable); }
DWORD CLabelUI::GetDisabledTextColor() const {
    ModelGuard guard(ModelLock());
    return m_dwDisabledTextColor;
}
void CLabelUI::SetDisabledTextColor(DWORD dwColor) {
    {
        ModelGuard guard(ModelLock());
        m_dwDisabledTextColor = dwColor;
    }
    Invalidate();
}

// Replaces the single-line, vertically centred style of the base with word wrapping.
CTextUI::CTextUI() { m_uTextStyle = DT_LEFT | DT_WORDBREAK; }
LPCTSTR CTextUI::GetClass() const { return "TextUI"; }
void* CTextUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Text") ? this : CLabelUI::GetInterface(pstrName);
}

// --- CButtonUI ---

CButtonUI::CButtonUI() { m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_CENTER; }
LPCTSTR CButtonUI::GetClass() const { return "ButtonUI"; }
void* CButtonUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Button") ? this : CLabelUI::GetInterface(pstrName);
}
UINT CButtonUI::GetControlFlags() const {
    return (IsEnabled() ? UIFLAG_SETCURSOR : 0) | UIFLAG_TABSTOP;
}

// The base decides first, and a refusal sends no click. Mouse release and keyboard both end here;
// COptionUI overrides this and goes straight to the base version, so a click there is still sent
// once.
bool CButtonUI::Activate() {
    if (!CControlUI::Activate()) return false;
    if (CPaintManagerUI* pm = GetManager()) pm->SendNotify(this, DUI_MSGTYPE_CLICK);
    return true;
}

void CButtonUI::SetEnabled(bool bEnable) {
    {
        ModelGuard guard(ModelLock());
        // Dropping the pushed and captured bits cancels a press in progress: a later button-up
        // finds no capture and does not click. The hot bit goes too, so a re-enabled button starts
        // out plain until the mouse enters again.
        if (!bEnable) m_uButtonState = 0;
    }
    CControlUI::SetEnabled(bEnable);
}

UINT CButtonUI::GetButtonState() const {
    ModelGuard guard(ModelLock());
    return m_uButtonState;
}

// The cases change the state bits under the lock and note in a local whether to click. A press
// inside adds PUSHED and CAPTURED (0x10 + 0x40 = 0x50); dragging out leaves 0x40, dragging back
// gives 0x50 again. Release clears both and clicks if the mouse is inside an enabled button, so a
// user can back out of a press by releasing elsewhere.
void CButtonUI::DoEvent(TEventUI& event) {
    bool activate = false;
    switch (event.Type) {
        case UIEVENT_BUTTONDOWN:
        // A double-click counts as a press. Without this a quick second press that arrives as a
        // double-click would set no capture, and its release would not click.
        case UIEVENT_DBLCLICK: {
            ModelGuard guard(ModelLock());
            if (Contains(m_rcItem, event.ptMouse) && m_bEnabled) {
                m_uButtonState |= UISTATE_PUSHED | UISTATE_CAPTURED;
            }
            break;
        }
        case UIEVENT_MOUSEMOVE: {
            ModelGuard guard(ModelLock());
            if (m_uButtonState & UISTATE_CAPTURED) {
                if (Contains(m_rcItem, event.ptMouse)) {
                    m_uButtonState |= UISTATE_PUSHED;
                } else {
                    m_uButtonState &= ~UISTATE_PUSHED;
                }
            }
            break;
        }
        case UIEVENT_BUTTONUP: {
            ModelGuard guard(ModelLock());
            if (m_uButtonState & UISTATE_CAPTURED) {
                activate = Contains(m_rcItem, event.ptMouse) && m_bEnabled;
                m_uButtonState &= ~(UISTATE_PUSHED | UISTATE_CAPTURED);
            }
            break;
        }
        case UIEVENT_MOUSEENTER: {
            ModelGuard guard(ModelLock());
            if (m_bEnabled) m_uButtonState |= UISTATE_HOT;
            break;
        }
        case UIEVENT_MOUSELEAVE: {
            ModelGuard guard(ModelLock());
            m_uButtonState &= ~UISTATE_HOT;
            break;
        }
        case UIEVENT_KEYDOWN:
            // Space and Return click on key down and set no state bit, so the button does not
            // paint as pushed. The enabled state is not tested here; that is left to the base
            // Activate. Other keys go to the label and leave without the repaint below.
            if (event.chKey == static_cast<TCHAR>(VK_SPACE) ||
                event.chKey == static_cast<TCHAR>(VK_RETURN)) {
                activate = true;
                break;
            }
            CLabelUI::DoEvent(event);
            return;
        default:
            CLabelUI::DoEvent(event);
            return;
    }
    // The guards taken in the cases have ended with their scopes, so the click notification goes
    // out without a lock taken by this method.
    Invalidate();
    if (activate) Activate();
}

// Names not known here travel on to the base class. Text that is no colour makes ParseColor return
// 0, which the painting code reads as "not set": a bad hottextcolor leaves the normal text colour
// in use.
void CButtonUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, "normalimage")) {
        SetNormalImage(pstrValue);
    } else if (Is(pstrName, "hotimage")) {
        SetHotImage(pstrValue);
    } else if (Is(pstrName, "pushedimage")) {
        SetPushedImage(pstrValue);
    } else if (Is(pstrName, "focusedimage")) {
        SetFocusedImage(pstrValue);
    } else if (Is(pstrName, "disabledimage")) {
        SetDisabledImage(pstrValue);
    } else if (Is(pstrName, "hottextcolor")) {
        SetHotTextColor(ParseColor(pstrValue));
    } else if (Is(pstrName, "pushedtextcolor")) {
        SetPushedTextColor(ParseColor(pstrValue));
    } else if (Is(pstrName, "hotbkcolor")) {
        SetHotBkColor(ParseColor(pstrValue));
    } else {
        CLabelUI::SetAttribute(pstrName, pstrValue);
    }
}

// Defines a getter and setter pair for an image field; the class is a parameter because options
// and progress bars use it as well. The getter returns by value and builds the result before the
// guard is released. The inner block in the setter ends the guard before Invalidate runs.
#define DUI_IMAGE_GETSET(Class, Getter, Setter, field) \
    CDuiString Class::Getter() const {                 \
        ModelGuard guard(ModelLock());                 \
        return field;                                  \
    }                                                  \
    void Class::Setter(LPCTSTR pStrImage) {            \
        {                                              \
            ModelGuard guard(ModelLock());             \
            field = pStrImage;                         \
        }                                              \
        Invalidate();                                  \
    }

DUI_IMAGE_GETSET(CButtonUI, GetNormalImage, SetNormalImage, m_sNormalImage)
DUI_IMAGE_GETSET(CButtonUI, GetHotImage, SetHotImage, m_sHotImage)
DUI_IMAGE_GETSET(CButtonUI, GetPushedImage, SetPushedImage, m_sPushedImage)
DUI_IMAGE_GETSET(CButtonUI, GetFocusedImage, SetFocusedImage, m_sFocusedImage)
DUI_IMAGE_GETSET(CButtonUI, GetDisabledImage, SetDisabledImage, m_sDisabledImage)

void CButtonUI::SetHotTextColor(DWORD c) {
    // The hot and pushed colours are stored without a repaint request, so a new value shows with
    // the next repaint. A value of 0 means not set.
    ModelGuard guard(ModelLock());
    m_dwHotTextColor = c;
}
void CButtonUI::SetPushedTextColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_dwPushedTextColor = c;
}
void CButtonUI::SetHotBkColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_dwHotBkColor = c;
}

// Picks one state in the order disabled, pushed, hot, focused. If DrawImage returns false for that
// state, the normal image is used, not the next state's: a button both pushed and hot without a
// pushed image shows the normal one, not the hot one. A hot background colour is filled first and
// so lies beneath whichever image follows.
void CButtonUI::PaintStatusImage(QPainter& painter) {
    if (!m_bEnabled) {
        if (DrawImage(painter, m_sDisabledImage)) return;
    } else if (m_uButtonState & UISTATE_PUSHED) {
        if (DrawImage(painter, m_sPushedImage)) return;
    } else if (m_uButtonState & UISTATE_HOT) {
        if (m_dwHotBkColor) painter.fillRect(ToQRect(m_rcItem), ToQColor(m_dwHotBkColor));
        if (DrawImage(painter, m_sHotImage)) return;
    } else if (m_bFocused) {
        if (DrawImage(painter, m_sFocusedImage)) return;
    }
    DrawImage(painter, m_sNormalImage);
}

// Unlike the images, an unset colour lets the next state have its turn: with PUSHED and HOT set
// (0x18), a pushed colour of 0 and a hot colour given, the hot colour is used. A result still 0 at
// the end becomes the window's default font colour. The manager supplies colours and font, so
// nothing is drawn without one.
void CButtonUI::PaintText(QPainter& painter) {
    if (m_sText.IsEmpty() || !m_pManager) return;
    DWORD color = m_dwTextColor;
    if (!m_bEnabled) {
        color =
            m_dwDisabledTextColor ? m_dwDisabledTextColor : m_pManager->GetDefaultDisabledColor();
    } else if ((m_uButtonState & UISTATE_PUSHED) && m_dwPushedTextColor) {
        color = m_dwPushedTextColor;
    } else if ((m_uButtonState & UISTATE_HOT) && m_dwHotTextColor) {
        color = m_dwHotTextColor;
    }
    if (!color) color = m_pManager->GetDefaultFontColor();
    const RECT rc{m_rcItem.left + m_rcTextPadding.left, m_rcItem.top + m_rcTextPadding.top,
                  m_rcItem.right - m_rcTextPadding.right, m_rcItem.bottom - m_rcTextPadding.bottom};
    DrawTextInRect(painter, rc, m_sText, color, m_pManager->GetFont(m_iFont), m_uTextStyle);
}

// --- COptionUI / CCheckBoxUI ---

COptionUI::~COptionUI() {
    // The group list in the manager holds plain pointers, so the option has to leave it before the
    // object is gone.
    ModelGuard guard(ModelLock());
    if (m_pManager && !m_sGroupName.IsEmpty()) m_pManager->RemoveOptionGroup(m_sGroupName, this);
}

LPCTSTR COptionUI::GetClass() const { return "OptionUI"; }
void* COptionUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Option") ? this : CButtonUI::GetInterface(pstrName);
}

void COptionUI::SetManager(CPaintManagerUI* pManager, CControlUI* pParent, bool bInit) {
    CControlUI::SetManager(pManager, pParent, bInit);
    ModelGuard guard(ModelLock());
    // A group name set before the control had a manager was just stored by SetGroup; this is where
    // such an option joins its group. The base call must come first, because it deals with the
    // manager pointer that SetGroup and the destructor later use to leave the group.
    if (bInit && pManager && !m_sGroupName.IsEmpty()) pManager->AddOptionGroup(m_sGroupName, this);
}

CDuiString COptionUI::GetGroup() const {
    ModelGuard guard(ModelLock());
    return m_sGroupName;
}

void COptionUI::SetGroup(LPCTSTR pStrGroupName) {
    ModelGuard guard(ModelLock());
    // The option must leave under the old name before the name is overwritten, or the old group
    // would keep its pointer. An empty new name leaves it in no group, and without a manager the
    // name is kept for SetManager.
    if (m_pManager && !m_sGroupName.IsEmpty()) m_pManager->RemoveOptionGroup(m_sGroupName, this);
    m_sGroupName = pStrGroupName;
    if (m_pManager && !m_sGroupName.IsEmpty()) m_pManager->AddOptionGroup(m_sGroupName, this);
}

bool COptionUI::IsSelected() const {
    ModelGuard guard(ModelLock());
    return m_bSelected;
}

// Selecting an option in a group clears the others. With A, B and C grouped and B selected,
// A.Selected(true) marks A, skips itself in the list, turns B off with its own notification, finds
// C already off, and then reports A. A is therefore already marked when B's notification goes out.
void COptionUI::Selected(bool bSelected) {
    std::vector<CControlUI*> others;
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        // Ends the call when nothing changes, so repeated calls send no notification. It also lets
        // the loop below call Selected(false) on the whole group cheaply.
        if (m_bSelected == bSelected) return;
        m_bSelected = bSelected;
        pm = m_pManager;
        // The list is a local copy made under the lock, so group changes made by handlers during
        // the loop do not disturb the walk. Clearing needs no list, which keeps the recursion one
        // level deep.
        if (bSelected && pm && !m_sGroupName.IsEmpty()) others = pm->GetOptionGroup(m_sGroupName);
    }
    for (CControlUI* other : others) {
        if (other == this) continue;
        if (auto* option = static_cast<COptionUI*>(other->GetInterface("Option"))) {
            option->Selected(false);
        }
    }
    if (pm) pm->SendNotify(this, DUI_MSGTYPE_SELECTCHANGED);
    Invalidate();
}

bool COptionUI::Activate() {
    if (!CControlUI::Activate()) return false;
    // Without a group a click toggles the option. In a group it can just turn it on, so clicking
    // the selected option leaves it selected but still sends the click. When the selection does
    // change, that notification precedes the click.
    if (GetGroup().IsEmpty()) {
        Selected(!IsSelected());
    } else {
        Selected(true);
    }
    if (CPaintManagerUI* pm = GetManager()) pm->SendNotify(this, DUI_MSGTYPE_CLICK);
    return true;
}

void COptionUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, "group")) {
        SetGroup(pstrValue);
    } else if (Is(pstrName, "selected")) {
        // Writes the flag directly instead of calling Selected, so applying the attribute sends no
        // notification and leaves the other options of the group as they are.
        ModelGuard guard(ModelLock());
        m_bSelected = ParseBool(pstrValue);
    } else if (Is(pstrName, "selectedimage")) {
        SetSelectedImage(pstrValue);
    } else if (Is(pstrName, "selectedhotimage")) {
        SetSelectedHotImage(pstrValue);
    } else if (Is(pstrName, "selectedtextcolor")) {
        SetSelectedTextColor(ParseColor(pstrValue));
    } else if (Is(pstrName, "selectedbkcolor")) {
        SetSelectedBkColor(ParseColor(pstrValue));
    } else {
        CButtonUI::SetAttribute(pstrName, pstrValue);
    }
}

DUI_IMAGE_GETSET(COptionUI, GetSelectedImage, SetSelectedImage, m_sSelectedImage)

void COptionUI::SetSelectedHotImage(LPCTSTR pStrImage) {
    {
        ModelGuard guard(ModelLock());
        m_sSelectedHotImage = pStrImage;
    }
    Invalidate();
}
void COptionUI::SetSelectedTextColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_dwSelectedTextColor = c;
}
void COptionUI::SetSelectedBkColor(DWORD c) {
    ModelGuard guard(ModelLock());
    m_dwSelectedBkColor = c;
}

// The selected look comes before the button states: a selected option whose selected image draws
// shows it even when disabled. If neither selected image draws, the button's own image goes on top
// of the selected background.
void COptionUI::PaintStatusImage(QPainter& painter) {
    if (m_bSelected) {
        if (m_dwSelectedBkColor) {
            painter.fillRect(ToQRect(m_rcItem), ToQColor(m_dwSelectedBkColor));
        }
        if ((m_uButtonState & UISTATE_HOT) && DrawImage(painter, m_sSelectedHotImage)) return;
        if (DrawImage(painter, m_sSelectedImage)) return;
    }
    CButtonUI::PaintStatusImage(painter);
}

void COptionUI::PaintText(QPainter& painter) {
    // A selected colour overrides the disabled, pushed and hot colours. When it is 0, the button's
    // choice of colour applies.
    if (m_bSelected && m_dwSelectedTextColor && m_pManager && !m_sText.IsEmpty()) {
        const RECT rc{m_rcItem.left + m_rcTextPadding.left, m_rcItem.top + m_rcTextPadding.top,
                      m_rcItem.right - m_rcTextPadding.right,
                      m_rcItem.bottom - m_rcTextPadding.bottom};
        DrawTextInRect(painter, rc, m_sText, m_dwSelectedTextColor, m_pManager->GetFont(m_iFont),
                       m_uTextStyle);
        return;
    }
    CButtonUI::PaintText(painter);
}

LPCTSTR CCheckBoxUI::GetClass() const { return "CheckBoxUI"; }
void* CCheckBoxUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "CheckBox") ? this : COptionUI::GetInterface(pstrName);
}
// Goes through Selected, so a change made by the program sends the same select-change notification
// as a click.
void CCheckBoxUI::SetCheck(bool bCheck) { Selected(bCheck); }
bool CCheckBoxUI::GetCheck() const { return IsSelected(); }

// --- CProgressUI ---

CProgressUI::CProgressUI() { m_uTextStyle = DT_SINGLELINE | DT_CENTER | DT_VCENTER; }
LPCTSTR CProgressUI::GetClass() const { return "ProgressUI"; }
void* CProgressUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Progress") ? this : CLabelUI::GetInterface(pstrName);
}

// Values are stored as given, without checks between them, so minimum, maximum and value may be
// set in whatever order; PaintStatusImage copes with an empty range or a value outside it.
#define DUI_PROGRESS_GETSET(Type, Getter, Setter, field) \
    Type CProgressUI::Getter() const {                   \
        ModelGuard guard(ModelLock());                   \
        return field;                                    \
    }                                                    \
    void CProgressUI::Setter(Type v) {                   \
        {                                                \
            ModelGuard guard(ModelLock());               \
            field = v;                                   \
        }                                                \
        Invalidate();                                    \
    }

DUI_PROGRESS_GETSET(bool, IsHorizontal, SetHorizontal, m_bHorizontal)
DUI_PROGRESS_GETSET(int, GetMinValue, SetMinValue, m_nMin)
DUI_PROGRESS_GETSET(int, GetMaxValue, SetMaxValue, m_nMax)
DUI_PROGRESS_GETSET(int, GetValue, SetValue, m_nValue)
DUI_IMAGE_GETSET(CProgressUI, GetForeImage, SetForeImage, m_sForeImage)

void CProgressUI::SetForeColor(DWORD dwColor) {
    {
        ModelGuard guard(ModelLock());
        m_dwForeColor = dwColor;
    }
    Invalidate();
}

void CProgressUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, "foreimage")) {
        SetForeImage(pstrValue);
    } else if (Is(pstrName, "forecolor")) {
        SetForeColor(ParseColor(pstrValue));
    } else if (Is(pstrName, "hor")) {
        SetHorizontal(ParseBool(pstrValue));
    } else if (Is(pstrName, "min")) {
        // A null value reads as 0, and so does text that does not start with a number. The same
        // holds for max and value below.
        SetMinValue(std::atoi(pstrValue ? pstrValue : "0"));
    } else if (Is(pstrName, "max")) {
        SetMaxValue(std::atoi(pstrValue ? pstrValue : "0"));
    } else if (Is(pstrName, "value")) {
        SetValue(std::atoi(pstrValue ? pstrValue : "0"));
    } else {
        CLabelUI::SetAttribute(pstrName, pstrValue);
    }
}

// Fills the share of the item that the value has reached. With a range of 0 to 200, a value of 50
// and an item from left 10 to right 110, the part ends at 10 + 100 * 50 / 200 = 35. A vertical bar
// grows upwards from the bottom: the same value in an item from 0 to 100 starts at 75.
void CProgressUI::PaintStatusImage(QPainter& painter) {
    const int range = m_nMax - m_nMin;
    // Must precede the next steps: std::clamp needs a minimum not above the maximum, and the range
    // is a divisor below.
    if (range <= 0) return;
    const int value = std::clamp(m_nValue, m_nMin, m_nMax) - m_nMin;
    RECT part = m_rcItem;
    if (m_bHorizontal) {
        // Multiplying before dividing matters in integer arithmetic; 50 / 200 on its own would be
        // 0 and the bar would stay empty.
        part.right = m_rcItem.left + (m_rcItem.right - m_rcItem.left) * value / range;
    } else {
        part.top = m_rcItem.bottom - (m_rcItem.bottom - m_rcItem.top) * value / range;
    }
    if (part.right <= part.left || part.bottom <= part.top) return;
    painter.save();
    // The clip limits the fore image to the filled part, since DrawImage is given no rectangle.
    // Intersecting keeps the clip already set on the painter in force, and save and restore stop
    // this one from affecting later painting.
    painter.setClipRect(ToQRect(part), Qt::IntersectClip);
    if (!DrawImage(painter, m_sForeImage)) {
        painter.fillRect(ToQRect(part), ToQColor(m_dwForeColor ? m_dwForeColor : 0xFF3A8DDE));
    }
    painter.restore();
}

// --- CEditUI ---

CEditUI::CEditUI() {
    m_uTextStyle = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
    // Left, top, right, bottom: an item of 100 by 24 at the origin gives the native edit the area
    // from 4,2 to 96,22.
    m_rcTextPadding = RECT{4, 2, 4, 2};
}
// The handlers connected to the native edit hold this pointer, so the view has to be released
// along with the control.
CEditUI::~CEditUI() { CEditUI::DropView(); }
LPCTSTR CEditUI::GetClass() const { return "EditUI"; }
void* CEditUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "Edit") ? this : CLabelUI::GetInterface(pstrName);
}
UINT CEditUI::GetControlFlags() const {
    return IsEnabled() ? (UIFLAG_SETCURSOR | UIFLAG_TABSTOP) : 0;
}

void CEditUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, "password")) {
        SetPasswordMode(ParseBool(pstrValue));
    } else if (Is(pstrName, "readonly")) {
        SetReadOnly(ParseBool(pstrValue));
    } else if (Is(pstrName, "maxchar")) {
        // A missing or non-numeric value gives 0, which SyncView takes as no limit of its own and
        // turns into 32767, the default of QLineEdit.
        SetMaxChar(static_cast<UINT>(std::atoi(pstrValue ? pstrValue : "0")));
    } else if (Is(pstrName, "numberonly")) {
        SetNumberOnly(ParseBool(pstrValue));
    } else {
        CLabelUI::SetAttribute(pstrName, pstrValue);
    }
}

// The setters change just the model, because they may run on a thread that must not touch Qt
// widgets. SyncView carries the values to the native edit on the GUI thread.
#define DUI_EDIT_FLAG(Type, Getter, Setter, field) \
    Type CEditUI::Getter() const {                 \
        ModelGuard guard(ModelLock());             \
        return field;                              \
    }                                              \
    void CEditUI::Setter(Type v) {                 \
        {                                          \
            ModelGuard guard(ModelLock());         \
            field = v;                             \
        }                                          \
        Invalidate();                              \
    }

DUI_EDIT_FLAG(bool, IsPasswordMode, SetPasswordMode, m_bPasswordMode)
DUI_EDIT_FLAG(bool, IsReadOnly, SetReadOnly, m_bReadOnly)
DUI_EDIT_FLAG(UINT, GetMaxChar, SetMaxChar, m_uMaxChar)

// The native edit masks with the desktop's own character.
void CEditUI::SetPasswordChar(TCHAR) {}

void CEditUI::SetNumberOnly(bool bNumberOnly) {
    ModelGuard guard(ModelLock());
    m_bNumberOnly = bNumberOnly;
}

// Null before the first SyncView and after DropView. The lock covers reading the pointer, not
// using the widget, which belongs to the GUI thread.
QLineEdit* CEditUI::GetNativeEdit() const {
    ModelGuard guard(ModelLock());
    return m_view;
}

void CEditUI::SetFocus() {
    {
        ModelGuard guard(ModelLock());
        // The native edit may not exist or be shown yet, so the wish is remembered and SyncView
        // fulfils it once the edit is visible.
        m_bWantFocus = true;
    }
    CControlUI::SetFocus();
    Invalidate();
}

void CEditUI::DoEvent(TEventUI& event) {
    if (event.Type == UIEVENT_SETFOCUS) {
        QLineEdit* view = nullptr;
        {
            ModelGuard guard(ModelLock());
            m_bFocused = true;
            view = m_view;
            if (!view) m_bWantFocus = true;
        }
        // Called after the lock is released, because setFocus makes Qt deliver the focus event at
        // once and that runs the FocusWatcher callback. The hasFocus test avoids asking again when
        // the focus began in the view itself.
        if (view && !view->hasFocus() && view->isVisible()) view->setFocus();
        return;
    }
    if (event.Type == UIEVENT_KILLFOCUS) {
        ModelGuard guard(ModelLock());
        m_bFocused = false;
        // Withdraws a request still waiting, so that a view shown later does not take the keyboard
        // from another control.
        m_bWantFocus = false;
        return;
    }
    CLabelUI::DoEvent(event);
}

// Takes typed text into the model and reports it. The native edit already shows this text, so no
// repaint is requested, and SyncView later finds both sides equal.
void CEditUI::OnUserEdit(const CDuiString& text) {
    CPaintManagerUI* pm = nullptr;
    {
        ModelGuard guard(ModelLock());
        if (m_sText == text) return;
        m_sText = text;
        pm = m_pManager;
    }
    if (pm) pm->SendNotify(this, DUI_MSGTYPE_TEXTCHANGED);
}

void CEditUI::PaintText(QPainter& painter) {
    if (m_view && m_view->isVisible()) return;  // the native edit shows the text
    if (m_bPasswordMode) {
        // Counts UTF-16 units rather than UTF-8 bytes, so three Cyrillic letters, six bytes long,
        // give three stars.
        const int chars = QString::fromUtf8(m_sText.GetData()).size();
        const CDuiString saved = m_sText;
        // The stars stand in the model for the length of the base call. This relies on the model
        // lock being held throughout painting, so that no other thread reads them as the text, and
        // on the restore that follows.
        m_sText = std::string(static_cast<size_t>(chars), '*');
        CLabelUI::PaintText(painter);
        m_sText = saved;
        return;
    }
    CLabelUI::PaintText(painter);
}

// The first call with a manager and a host creates the native edit and connects it; each later
// call copies position, text, flags, font and colour from the model to it.
void CEditUI::SyncView(QWidget* host) {
    if (!m_pManager || !host) return;
    if (!m_view) {
        auto* view = new QLineEdit(host);
        view->setFrame(false);
        view->setAttribute(Qt::WA_TranslucentBackground);
        view->setStyleSheet("QLineEdit { background: transparent; }");
        // textEdited is raised by typing but not by setText, so text the program puts into the
        // view below does not come back as a user change.
        QObject::connect(view, &QLineEdit::textEdited, view,
                         [this](const QString& t) { OnUserEdit(t.toUtf8().toStdString()); });
        QObject::connect(view, &QLineEdit::returnPressed, view, [this] {
            if (CPaintManagerUI* pm = GetManager()) pm->SendNotify(this, DUI_MSGTYPE_RETURN);
        });
        view->installEventFilter(new FocusWatcher(view, [this](Qt::FocusReason reason) {
            CPaintManagerUI* pm = GetManager();
            if (!pm) return false;
            CControlUI* focus = pm->GetFocus();
            // The window already counts this edit as focused, so the event just passes on to the
            // view. This also covers focus that the control itself gave to the view.
            if (focus == this) return false;
            // Qt hands an activated window's focus to a child of its own choosing; that is not
            // the user's choice. The window takes the keyboard back, and the control it had
            // focused takes it on (an edit into its own view). The edit never sees this focus,
            // so it starts no caret that would blink (and wake the program twice a second)
            // without the focus, and keeps its placeholder.
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) {
                if (m_view && m_view->window()) m_view->window()->setFocus(Qt::OtherFocusReason);
                // If no control had the focus, the keyboard simply stays with the window.
                if (focus != nullptr) focus->SetFocus();
                return true;
            }
            // What remains is a real move of the focus, such as a click or Tab in the edit, so the
            // window is told, and false lets the view take the event.
            pm->SetFocus(this);
            return false;
        }));
        WatchNativeView(m_pManager->GetPaintWindow(), view);
        m_view = view;
    }
    QLineEdit* view = m_view;
    const RECT rc{m_rcItem.left + m_rcTextPadding.left, m_rcItem.top + m_rcTextPadding.top,
                  m_rcItem.right - m_rcTextPadding.right, m_rcItem.bottom - m_rcTextPadding.bottom};
    const QRect geometry = ToQRect(rc);
    // An item narrower than its padding leaves no room: 6 wide with 4 on both sides gives left 4
    // and right 2, and the edit is hidden.
    const bool visible = IsVisible() && !geometry.isEmpty();
    if (view->geometry() != geometry) view->setGeometry(geometry);
    const QString text = QString::fromUtf8(m_sText.GetData());
    // The comparison is needed because setText moves the caret to the end and clears selection and
    // undo history, which would disturb typing at each sync.
    if (view->text() != text) view->setText(text);
    view->setEchoMode(m_bPasswordMode ? QLineEdit::Password : QLineEdit::Normal);
    view->setReadOnly(m_bReadOnly);
    view->setMaxLength(m_uMaxChar > 0 ? static_cast<int>(m_uMaxChar) : 32767);
    view->setEnabled(m_bEnabled);
    view->setFont(m_pManager->GetFont(m_iFont));
    QPalette pal = view->palette();
    pal.setColor(QPalette::Text,
                 ToQColor(m_dwTextColor ? m_dwTextColor : m_pManager->GetDefaultFontColor()));
    view->setPalette(pal);
    int align = Qt::AlignVCenter;
    // DT_LEFT has no bit to test, so left is what remains when neither centre nor right is set.
    align |= (m_uTextStyle & DT_CENTER)
                 ? Qt::AlignHCenter
                 : ((m_uTextStyle & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft);
    view->setAlignment(static_cast<Qt::Alignment>(align));
    if (view->isVisible() != visible) view->setVisible(visible);
    if (visible && m_bWantFocus && host->isVisible()) {
        // Cleared before setFocus, since that call runs focus handlers at once. While the edit or
        // its host is hidden, the request stays pending.
        m_bWantFocus = false;
        view->setFocus();
    }
}

void CEditUI::DropView() {
    QLineEdit* view = m_view;
    // Cleared before deletion, so that the focus callback, which tests m_view, does not use a view
    // being destroyed. The text lives in the model, and a later SyncView can build a new view from
    // it.
    m_view = nullptr;
    DeleteView(view);
}

// --- CRichEditUI ---

CRichEditUI::CRichEditUI() { m_uTextStyle = DT_LEFT | DT_WORDBREAK; }
CRichEditUI::~CRichEditUI() { CRichEditUI::DropView(); }
LPCTSTR CRichEditUI::GetClass() const { return "RichEditUI"; }
void* CRichEditUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "RichEdit") ? this : CControlUI::GetInterface(pstrName);
}

void CRichEditUI::SetAttribute(LPCTSTR pstrName, LPCTSTR pstrValue) {
    if (Is(pstrName, "readonly")) {
        SetReadOnly(ParseBool(pstrValue));
    } else if (Is(pstrName, "wordwrap")) {
        ModelGuard guard(ModelLock());
        m_bWordWrap = ParseBool(pstrValue);
    } else {
        CControlUI::SetAttribute(pstrName, pstrValue);
    }
}

void CRichEditUI::SetText(LPCTSTR pstrText) {
    {
        ModelGuard guard(ModelLock());
        m_sText = pstrText;
        // Marks the text as set by the program, even if it equals the old one. SyncView compares
        // this count with the one it last showed and reloads the view when they differ.
        ++m_uTextSerial;
    }
    Invalidate();
}

void CRichEditUI::SetReadOnly(bool bReadOnly) {
    {
        ModelGuard guard(ModelLock());
        m_bReadOnly = bReadOnly;
    }
    Invalidate();
}

bool CRichEditUI::IsReadOnly() const {
    ModelGuard guard(ModelLock());
    return m_bReadOnly;
}

QTextEdit* CRichEditUI::GetNativeEdit() const {
    ModelGuard guard(ModelLock());
    return m_view;
}

// Reads from the callback until it delivers nothing more, then sets the text in one step. A source
// of 10000 bytes arrives as 4096, 4096 and 1808, and the result is 10000: the raw bytes read, not
// the length of the converted text.
long CRichEditUI::StreamIn(int nFormat, EDITSTREAM& es) {
    if (!es.pfnCallback) return 0;
    std::string data;
    BYTE buf[4096];
    for (;;) {
        LONG got = 0;
        const DWORD err = es.pfnCallback(es.dwCookie, buf, sizeof(buf), &got);
        if (err != 0) {
            // The callback's error is handed back in the stream structure, and the control keeps
            // its former text because SetText has not run yet.
            es.dwError = err;
            return 0;
        }
        if (got <= 0) break;
        // The count comes from the callback, so it is capped at the buffer size to avoid reading
        // past the end of buf.
        data.append(reinterpret_cast<const char*>(buf),
                    static_cast<size_t>(std::min<LONG>(got, sizeof(buf))));
    }
    es.dwError = 0;
    std::string text = data;
    if (nFormat & SF_RTF) {
        if (!RtfToText(data, text)) {
            // Not RTF after all: shown as it came.
            text = data;
        }
    }
    SetText(text.c_str());
    return static_cast<long>(data.size());
}

void CRichEditUI::PaintText(QPainter& painter) {
    if (m_view && m_view->isVisible()) return;
    CControlUI::PaintText(painter);
}

void CRichEditUI::SyncView(QWidget* host) {
    if (!m_pManager || !host) return;
    if (!m_view) {
        auto* view = new QTextEdit(host);
        view->setFrameStyle(0);
        view->setAcceptRichText(false);
        // textChanged is raised by typing and by setPlainText alike. Typed text goes into the
        // model without raising m_uTextSerial, so SyncView does not load it back and the caret
        // stays in place.
        QObject::connect(view, &QTextEdit::textChanged, view, [this, view] {
            const std::string text = view->toPlainText().toUtf8().toStdString();
            // setPlainText in SyncView raises this signal while the model lock is already held, so
            // the lock must allow the same thread to take it again.
            ModelGuard guard(ModelLock());
            if (m_sText != text.c_str()) m_sText = text;
        });
        WatchNativeView(m_pManager->GetPaintWindow(), view);
        m_view = view;
        // Once SetText has raised m_uTextSerial, the 0 differs from it and the block below fills
        // the new view.
        m_uViewSerial = 0;
    }
    QTextEdit* view = m_view;
    // Insets the view by the border width, so that the border painted by the control is not
    // covered.
    const RECT rc{m_rcItem.left + m_nBorderSize, m_rcItem.top + m_nBorderSize,
                  m_rcItem.right - m_nBorderSize, m_rcItem.bottom - m_nBorderSize};
    const QRect geometry = ToQRect(rc);
    const bool visible = IsVisible() && !geometry.isEmpty();
    if (view->geometry() != geometry) view->setGeometry(geometry);
    // Reloads just after SetText, because setPlainText resets the caret and the undo history.
    if (m_uViewSerial != m_uTextSerial) {
        m_uViewSerial = m_uTextSerial;
        view->setPlainText(QString::fromUtf8(m_sText.GetData()));
    }
    view->setReadOnly(m_bReadOnly);
    view->setLineWrapMode(m_bWordWrap ? QTextEdit::WidgetWidth : QTextEdit::NoWrap);
    view->setEnabled(m_bEnabled);
    view->setFont(m_pManager->GetFont(m_iFont));
    if (view->isVisible() != visible) view->setVisible(visible);
}

void CRichEditUI::DropView() {
    QTextEdit* view = m_view;
    m_view = nullptr;
    DeleteView(view);
}

// --- CNativeControlUI ---

CNativeControlUI::~CNativeControlUI() {
    QWidget* w = m_widget;
    m_widget = nullptr;
    DeleteView(w);
}

LPCTSTR CNativeControlUI::GetClass() const { return "NativeControlUI"; }
void* CNativeControlUI::GetInterface(LPCTSTR pstrName) {
    return Is(pstrName, "NativeControl") ? this : CControlUI::GetInterface(pstrName);
}

// The control takes over the widget and releases the one it replaces; null just releases the old
// one. The new widget appears when SyncView gives it a parent and a position.
void CNativeControlUI::SetWidget(QWidget* widget) {
    QWidget* old = nullptr;
    {
        ModelGuard guard(ModelLock());
        old = m_widget;
        // Setting the same widget again must stop here, or the widget still in use would be
        // deleted.
        if (old == widget) return;
        m_widget = widget;
    }
    DeleteView(old);
    NeedUpdate();
}

QWidget* CNativeControlUI::GetWidget() const {
    ModelGuard guard(ModelLock());
    return m_widget;
}

void CNativeControlUI::SyncView(QWidget* host) {
    if (!m_widget || !host || !m_pManager) return;
    QWidget* w = m_widget;
    if (w->parentWidget() != host) {
        // Qt hides a widget when its parent changes; the visibility step at the end shows it
        // again.
        w->setParent(host);
        WatchNativeView(m_pManager->GetPaintWindow(), w);
    }
    const QRect geometry = ToQRect(m_rcItem);
    const bool visible = IsVisible() && !geometry.isEmpty();
    if (w->geometry() != geometry) w->setGeometry(geometry);
    if (w->isVisible() != visible) w->setVisible(visible);
}

// Unlike the edits, this control cannot rebuild its widget from the model, so it stays empty until
// SetWidget is called again.
void CNativeControlUI::DropView() {
    QWidget* w = m_widget;
    m_widget = nullptr;
    DeleteView(w);
}

}  // namespace DuiLib
