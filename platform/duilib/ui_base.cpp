/*
 * Implements the text, rectangle and notification-map operations of the window framework.
 * CDuiString wraps a std::string and counts in bytes, so a position or length can fall inside a
 * multi-byte UTF-8 character. Out-of-range positions and null C strings get a defined result
 * instead of an error. Notifications go through NotifyPump, which starts at the most derived
 * class's static table, follows the base-map links and stops at the first row that fits.
 */
#include "platform/duilib/ui_base.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/duilib/ui_control.h"

namespace DuiLib {

CDuiString::CDuiString(const char* s, int len) { Assign(s, len); }

char CDuiString::GetAt(int i) const {
    if (i < 0 || i >= GetLength()) return '\0';
    return m_s[static_cast<size_t>(i)];
}

void CDuiString::SetAt(int i, char c) {
    if (i >= 0 && i < GetLength()) m_s[static_cast<size_t>(i)] = c;
}

// A negative len takes s up to its terminator. Otherwise at most len bytes are copied, stopping
// early at a terminator: ("abcdef", 3) gives "abc" and ("ab", 5) gives "ab".
void CDuiString::Assign(const char* s, int len) {
    if (!s) {
        m_s.clear();
        return;
    }
    if (len < 0) {
        m_s = s;
    } else {
        // strnlen reads no further than len bytes, so a buffer without a terminator works as long
        // as it holds len bytes.
        m_s.assign(s, strnlen(s, static_cast<size_t>(len)));
    }
}

CDuiString& CDuiString::operator=(const char* s) {
    Assign(s);
    return *this;
}
CDuiString& CDuiString::operator+=(const char* s) {
    Append(s);
    return *this;
}
CDuiString& CDuiString::operator+=(const CDuiString& s) {
    m_s += s.m_s;
    return *this;
}
CDuiString& CDuiString::operator+=(char c) {
    m_s += c;
    return *this;
}

int CDuiString::Compare(const char* s) const { return std::strcmp(m_s.c_str(), s ? s : ""); }
int CDuiString::CompareNoCase(const char* s) const { return strcasecmp(m_s.c_str(), s ? s : ""); }

void CDuiString::MakeUpper() {
    // The cast matters because toupper is undefined for negative values, which UTF-8 bytes from
    // 0x80 up become where char is signed.
    for (char& c : m_s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
void CDuiString::MakeLower() {
    for (char& c : m_s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

CDuiString CDuiString::Left(int len) const {
    len = std::clamp(len, 0, GetLength());
    return m_s.substr(0, static_cast<size_t>(len));
}
// A negative pos becomes 0 without shortening len, so "abcdef".Mid(-2, 3) is "abc". A range past
// the end is cut: Mid(2, 10) has 12 > 6, so len becomes 4 and the result is "cdef".
CDuiString CDuiString::Mid(int pos, int len) const {
    if (pos < 0) pos = 0;
    if (pos >= GetLength()) return CDuiString();
    if (len < 0 || pos + len > GetLength()) len = GetLength() - pos;
    return m_s.substr(static_cast<size_t>(pos), static_cast<size_t>(len));
}
CDuiString CDuiString::Right(int len) const {
    len = std::clamp(len, 0, GetLength());
    return m_s.substr(m_s.size() - static_cast<size_t>(len));
}
int CDuiString::Find(char c, int pos) const {
    // pos equal to the length is accepted: a character is not found there, while an empty search
    // string in the overload below matches at the end.
    if (pos < 0 || pos > GetLength()) return -1;
    size_t r = m_s.find(c, static_cast<size_t>(pos));
    return r == std::string::npos ? -1 : static_cast<int>(r);
}
int CDuiString::Find(const char* s, int pos) const {
    if (!s || pos < 0 || pos > GetLength()) return -1;
    size_t r = m_s.find(s, static_cast<size_t>(pos));
    return r == std::string::npos ? -1 : static_cast<int>(r);
}
int CDuiString::ReverseFind(char c) const {
    size_t r = m_s.rfind(c);
    return r == std::string::npos ? -1 : static_cast<int>(r);
}
int CDuiString::Replace(const char* from, const char* to) {
    // An empty search string would match at every position and the loop would not end.
    if (!from || !*from) return 0;
    // Copies, because from or to may point into m_s, which the loop rewrites.
    std::string f(from), t(to ? to : "");
    int count = 0;
    size_t pos = 0;
    while ((pos = m_s.find(f, pos)) != std::string::npos) {
        m_s.replace(pos, f.size(), t);
        // Continues after the inserted text, so a replacement holding the search text is not
        // replaced again: "a" to "aa" turns "aba" into "aabaa" with a count of 2.
        pos += t.size();
        ++count;
    }
    return count;
}

// Formats in two passes, measuring first and then writing. The measuring pass uses a copy because
// vsnprintf uses up its va_list. For "%d-%d" with 10 and 200, n is 6 and the buffer 7, the extra
// byte being the terminator.
static std::string VFormat(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

int CDuiString::Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The text is complete before m_s is assigned, so an argument may point into this string's own
    // data.
    m_s = VFormat(fmt ? fmt : "", ap);
    va_end(ap);
    return GetLength();
}

int CDuiString::SmallFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    m_s = VFormat(fmt ? fmt : "", ap);
    va_end(ap);
    return GetLength();
}

// Grows to the bounding box. An empty rectangle gets no special treatment: 0,0,0,0 joined with
// 10,10,20,20 gives 0,0,20,20.
void CDuiRect::Join(const RECT& rc) {
    if (rc.left < left) left = rc.left;
    if (rc.top < top) top = rc.top;
    if (rc.right > right) right = rc.right;
    if (rc.bottom > bottom) bottom = rc.bottom;
}

void CDuiRect::Normalize() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
}

// Each side depends on the same side of a and b alone, so either may be this rectangle. Rectangles
// that merely touch do not intersect: 0..10 and 10..20 give left 10 and right 10, so all sides are
// zeroed.
bool CDuiRect::Intersect(const RECT& a, const RECT& b) {
    left = std::max(a.left, b.left);
    top = std::max(a.top, b.top);
    right = std::min(a.right, b.right);
    bottom = std::min(a.bottom, b.bottom);
    if (right <= left || bottom <= top) {
        Empty();
        return false;
    }
    return true;
}

// The end of each chain: no base function and just the terminating row.
const DUI_MSGMAP* CNotifyPump::GetThisMessageMap() {
    static const DUI_MSGMAP_ENTRY entries[] = {{nullptr, nullptr, nullptr}};
    static const DUI_MSGMAP map = {nullptr, entries};
    return &map;
}

const DUI_MSGMAP* CNotifyPump::GetMessageMap() const { return GetThisMessageMap(); }

// Without a sender the name stays empty, so rows that name a control cannot match. Row order
// counts: an unnamed "click" row placed before a named one takes that control's clicks too.
bool CNotifyPump::NotifyPump(TNotifyUI& msg) {
    const char* name = "";
    CDuiString senderName;
    if (msg.pSender) {
        senderName = msg.pSender->GetName();
        name = senderName.GetData();
    }
    for (const DUI_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const DUI_MSGMAP_ENTRY* e = map->lpEntries; e && e->sMsgType; ++e) {
            if (msg.sType != e->sMsgType) continue;
            if (e->sCtrlName && *e->sCtrlName && std::strcmp(e->sCtrlName, name) != 0) continue;
            e->pfn(this, msg);
            return true;
        }
    }
    return false;
}

}  // namespace DuiLib
