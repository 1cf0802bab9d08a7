// Basic value types of the window framework: text, rectangles, notifications,
// notifier and message-filter interfaces, and the notification message maps.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/duilib/win_defs.h"

namespace DuiLib {

class CControlUI;
class CPaintManagerUI;

// Text in the programs' own code page (UTF-8 here).
class CDuiString {
public:
    CDuiString() = default;
    // Null becomes the empty string.
    CDuiString(const char* s) : m_s(s ? s : "") {}  // NOLINT: implicit like the original
    CDuiString(const char* s, int len);
    // Keeps embedded zero bytes: GetLength counts them, while readers of GetData stop at the
    // first.
    CDuiString(const std::string& s) : m_s(s) {}  // NOLINT
    CDuiString(char ch) : m_s(1, ch) {}           // NOLINT

    // The pointer lasts until the string is changed or destroyed, so one taken from a temporary
    // must not be kept. Use GetData for printf-style arguments, since the implicit conversion
    // below does not happen through an ellipsis.
    const char* GetData() const { return m_s.c_str(); }
    operator const char*() const { return m_s.c_str(); }  // NOLINT
    const std::string& Str() const { return m_s; }
    // Bytes, not characters: a two-byte UTF-8 letter counts as 2.
    int GetLength() const { return static_cast<int>(m_s.size()); }
    bool IsEmpty() const { return m_s.empty(); }
    void Empty() { m_s.clear(); }
    char GetAt(int i) const;
    void SetAt(int i, char c);
    // Returns a copy of the byte, or '\0' when i is out of range; writing goes through SetAt,
    // which ignores a bad index.
    char operator[](int i) const { return GetAt(i); }

    void Append(const char* s) { m_s += s ? s : ""; }
    void Assign(const char* s, int len = -1);
    CDuiString& operator=(const char* s);
    CDuiString& operator+=(const char* s);
    CDuiString& operator+=(const CDuiString& s);
    CDuiString& operator+=(char c);
    friend CDuiString operator+(const CDuiString& a, const CDuiString& b) { return a.m_s + b.m_s; }
    friend CDuiString operator+(const CDuiString& a, const char* b) { return a.m_s + (b ? b : ""); }
    friend CDuiString operator+(const char* a, const CDuiString& b) {
        return std::string(a ? a : "") + b.m_s;
    }

    // Overloads for both operand types compare contents and keep the implicit pointer conversion
    // from comparing addresses. Null equals the empty string.
    bool operator==(const char* s) const { return m_s == (s ? s : ""); }
    bool operator==(const CDuiString& s) const { return m_s == s.m_s; }
    bool operator!=(const char* s) const { return !(*this == s); }
    bool operator!=(const CDuiString& s) const { return !(*this == s); }
    // Byte order, case included, which is enough for use as a key in ordered containers.
    bool operator<(const CDuiString& s) const { return m_s < s.m_s; }
    int Compare(const char* s) const;
    int CompareNoCase(const char* s) const;

    void MakeUpper();
    void MakeLower();
    CDuiString Left(int len) const;
    // A negative len means up to the end.
    CDuiString Mid(int pos, int len = -1) const;
    CDuiString Right(int len) const;
    // The searches return a byte index, or -1 when nothing is found or pos is out of range.
    int Find(char c, int pos = 0) const;
    int Find(const char* s, int pos = 0) const;
    int ReverseFind(char c) const;
    int Replace(const char* from, const char* to);
    // The attribute counts the hidden this as argument 1, so the format is 2 and its values start
    // at 3. Both formatters replace the text and return its new length.
    int Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int SmallFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string m_s;
};

// Adds operations but no data to RECT. Edges are half-open: right and bottom lie just outside, so
// the width is right - left.
class CDuiRect : public RECT {
public:
    CDuiRect() = default;
    CDuiRect(const RECT& rc) : RECT(rc) {}  // NOLINT
    CDuiRect(LONG l, LONG t, LONG r, LONG b) {
        left = l;
        top = t;
        right = r;
        bottom = b;
    }
    int GetWidth() const { return right - left; }
    int GetHeight() const { return bottom - top; }
    void Empty() { left = top = right = bottom = 0; }
    // Null means all four sides are zero, empty means no area: 5,5,5,5 is empty but not null.
    bool IsNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    // 0,0,10,10 contains the point 0,0 but not 10,10.
    bool Contains(POINT pt) const {
        return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom;
    }
    void Join(const RECT& rc);
    // Moves the rectangle to the origin and keeps its size: 10,20,110,70 becomes 0,0,100,50.
    // Offset takes its arguments by value, so changing left does not disturb the move of right.
    void ResetOffset() { Offset(-left, -top); }
    void Normalize();
    void Offset(int cx, int cy) {
        left += cx;
        right += cx;
        top += cy;
        bottom += cy;
    }
    // Moves every side, so the width grows by twice cx: 10,10,20,20 inflated by 5,5 is 5,5,25,25.
    void Inflate(int cx, int cy) {
        left -= cx;
        right += cx;
        top -= cy;
        bottom += cy;
    }
    // Deflating by more than half the width puts left beyond right. IsEmpty then reports true, and
    // Normalize would swap the sides into a rectangle with area again.
    void Deflate(int cx, int cy) { Inflate(-cx, -cy); }
    void Union(const CDuiRect& rc) { Join(rc); }
    // Overwrites this rectangle with the overlap of a and b; returns false and leaves it all zero
    // when there is none.
    bool Intersect(const RECT& a, const RECT& b);
    bool operator==(const RECT& rc) const {
        return left == rc.left && top == rc.top && right == rc.right && bottom == rc.bottom;
    }
};

class CDuiSize : public SIZE {
public:
    CDuiSize() = default;
    CDuiSize(const SIZE& s) : SIZE(s) {}  // NOLINT
    CDuiSize(LONG x, LONG y) {
        cx = x;
        cy = y;
    }
};

class CDuiPoint : public POINT {
public:
    CDuiPoint() = default;
    CDuiPoint(const POINT& p) : POINT(p) {}  // NOLINT
    CDuiPoint(LONG px, LONG py) {
        x = px;
        y = py;
    }
};

// A layout given either as a name/text or as a resource id.
class STRINGorID {
public:
    // Null gives an empty name, which still counts as a string and not as an id.
    STRINGorID(const char* s) : m_lpstr(s ? s : "") {}     // NOLINT
    STRINGorID(const CDuiString& s) : m_lpstr(s.Str()) {}  // NOLINT
    STRINGorID(UINT id) : m_id(id), m_isId(true) {}        // NOLINT
    bool IsId() const { return m_isId; }
    UINT GetId() const { return m_id; }
    const char* GetString() const { return m_lpstr.c_str(); }

private:
    std::string m_lpstr;
    UINT m_id = 0;
    // Tells the two forms apart, since an id of 0 is still an id and GetString then returns an
    // empty string.
    bool m_isId = false;
};

// Notification types the programs use.
#define DUI_MSGTYPE_WINDOWINIT "windowinit"
// NotifyPump compares types by content and case, so a row and its sender must spell them alike.
#define DUI_MSGTYPE_WINEXIT "winexit"
#define DUI_MSGTYPE_CLICK "click"
#define DUI_MSGTYPE_RETURN "return"
#define DUI_MSGTYPE_SETFOCUS "setfocus"
#define DUI_MSGTYPE_KILLFOCUS "killfocus"
#define DUI_MSGTYPE_MOUSEENTER "mouseenter"
#define DUI_MSGTYPE_MOUSELEAVE "mouseleave"
#define DUI_MSGTYPE_ITEMCLICK "itemclick"
#define DUI_MSGTYPE_ITEMSELECT "itemselect"
#define DUI_MSGTYPE_ITEMACTIVATE "itemactivate"
#define DUI_MSGTYPE_SELECTCHANGED "selectchanged"
#define DUI_MSGTYPE_TEXTCHANGED "textchanged"
#define DUI_MSGTYPE_TIMER "timer"
#define DUI_MSGTYPE_MENU "menu"

struct TNotifyUI {
    CDuiString sType;
    CDuiString sVirtualWnd;
    // May be null; NotifyPump then matches just the rows without a control name.
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{};
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
public:
    virtual ~IMessageFilterUI() = default;
    virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) = 0;
};

// Notification message maps: rows of (type, control name or empty, handler),
// searched from the most derived class up the chain of base maps.
class CNotifyPump;
// Calls the row's handler on the window (a thunk over the member function).
typedef void (*DUI_PMSG)(CNotifyPump* pump, TNotifyUI& msg);

// A row with a null sMsgType ends the table. A null or empty sCtrlName accepts a notification from
// any sender.
struct DUI_MSGMAP_ENTRY {
    const char* sMsgType;
    const char* sCtrlName;
    DUI_PMSG pfn;
};

// The base is reached through a function because each map is a static local of its class's
// GetThisMessageMap. A null function ends the chain.
struct DUI_MSGMAP {
    const DUI_MSGMAP* (*pfnGetBaseMap)();
    const DUI_MSGMAP_ENTRY* lpEntries;
};

// The static GetThisMessageMap gives one class's own table and is what derived maps link to. The
// virtual GetMessageMap picks the table of the object's real class, where NotifyPump starts.
class CNotifyPump {
public:
    virtual ~CNotifyPump() = default;
    static const DUI_MSGMAP* GetThisMessageMap();
    virtual const DUI_MSGMAP* GetMessageMap() const;
    // Runs the first matching row; false when no row matched.
    bool NotifyPump(TNotifyUI& msg);
};

// Leaves the class in public access, so members declared after it need their own access specifier.
#define DUI_DECLARE_MESSAGE_MAP()                         \
public:                                                   \
    static const DuiLib::DUI_MSGMAP* GetThisMessageMap(); \
    const DuiLib::DUI_MSGMAP* GetMessageMap() const override;

// Opens GetThisMessageMap and its row array, which stay open until DUI_END_MESSAGE_MAP; just rows
// may stand between the two. The static_assert uses DuiThisClass even in a map without rows.
#define DUI_BEGIN_MESSAGE_MAP(theClass, baseClass)                                            \
    const DuiLib::DUI_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const DuiLib::DUI_MSGMAP* theClass::GetThisMessageMap() {                                 \
        using DuiThisClass = theClass;                                                        \
        using DuiBaseClass = baseClass;                                                       \
        static_assert(sizeof(DuiThisClass*) > 0);                                             \
        static const DuiLib::DUI_MSGMAP_ENTRY entries[] = {
// The lambda captures nothing, so it converts to the plain pointer DUI_PMSG. It sits inside a
// member function and can therefore call private handlers. The downcast holds because a map is
// reached from objects of its class or of classes derived from it.
#define DUI_ON_MSGTYPE(msgtype, memberFxn)                           \
    {msgtype, "", [](DuiLib::CNotifyPump* p, DuiLib::TNotifyUI& m) { \
         static_cast<DuiThisClass*>(p)->memberFxn(m);                \
     }},
#define DUI_ON_MSGTYPE_CTRNAME(msgtype, ctrname, memberFxn)               \
    {msgtype, ctrname, [](DuiLib::CNotifyPump* p, DuiLib::TNotifyUI& m) { \
         static_cast<DuiThisClass*>(p)->memberFxn(m);                     \
     }},
// DUI_ON_CLICK_CTRNAME("ok", OnOk) makes a row with "click", "ok" and a thunk to OnOk.
#define DUI_ON_CLICK_CTRNAME(ctrname, memberFxn) \
    DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_CLICK, ctrname, memberFxn)
// Adds the terminating row the search stops at, then links to the base class's map, so base rows
// are tried after this class's own.
#define DUI_END_MESSAGE_MAP()                                                          \
    { nullptr, nullptr, nullptr }                                                      \
    }                                                                                  \
    ;                                                                                  \
    static const DuiLib::DUI_MSGMAP map = {&DuiBaseClass::GetThisMessageMap, entries}; \
    return &map;                                                                       \
    }

}  // namespace DuiLib
