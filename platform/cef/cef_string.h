// Text as it crosses the browser engine: UTF-16, converted from and to UTF-8
// at the edges.
#pragma once

#include <string>
#include <string_view>

class CefString {
public:
    CefString() = default;
    CefString(const char* utf8) : text_(Utf8ToUtf16(utf8 ? utf8 : "")) {}  // NOLINT
    CefString(const std::string& utf8) : text_(Utf8ToUtf16(utf8)) {}       // NOLINT
    CefString(std::u16string text) : text_(std::move(text)) {}             // NOLINT

    // UTF-8; unpaired surrogates become U+FFFD.
    std::string ToString() const { return Utf16ToUtf8(text_); }
    const std::u16string& ToString16() const { return text_; }
    void FromString(std::string_view utf8) { text_ = Utf8ToUtf16(utf8); }
    bool empty() const { return text_.empty(); }
    std::size_t length() const { return text_.size(); }
    void clear() { text_.clear(); }

    friend bool operator==(const CefString&, const CefString&) = default;

    // Malformed UTF-8 sequences become U+FFFD.
    static std::u16string Utf8ToUtf16(std::string_view utf8);
    static std::string Utf16ToUtf8(std::u16string_view utf16);

private:
    std::u16string text_;
};
