#pragma once
// Text conversions between UTF-8 (network, browser, JSON) and the ANSI code
// page the programs work in, which on this system is the locale's codeset.

#include <string>
#include <string_view>

// The codeset of the user's locale (LC_ALL / LC_CTYPE / LANG), as iconv names
// it. The plain "C" locale counts as UTF-8, the encoding of every file name
// and text on a Linux desktop.
std::string AnsiCodePage();

// Converts the NUL-terminated UTF-8 `source` into `destination`. Returns the
// bytes written including the terminator; with a null destination, the size
// needed; 0 for a null source, text that is not UTF-8, or a destination too
// small (then left untouched). Characters the code page lacks become '?'.
int Utf8ToAnsi(const char* source, char* destination, int destinationSize);
int Utf8ToAnsi(const char* source, char* destination, int destinationSize, const char* codePage);

// Converts NUL-terminated text in the ANSI code page to UTF-8; a null source
// gives the empty text, bytes that are not valid in the code page U+FFFD.
std::string AnsiToUtf8(const char* source);
std::string AnsiToUtf8(const char* source, const char* codePage);

// The bytes a percent-encoder keeps as they are; every other byte becomes '%' and two
// upper-case hex digits.
enum class UrlKeep {
    // Letters, digits, '-' and '_': a name that becomes one path piece or folder name; '.' is
    // encoded too, so no piece reads as "." or "..".
    kWord,
    // Letters, digits, '-', '.', '_' and '~' (RFC 3986's unreserved bytes): query values.
    kUnreserved,
    // The unreserved bytes and '/': a path.
    kUnreservedAndSlash,
    // 0x21 to 0x7E: a text that must stay one printable piece of a command line.
    kVisible,
    // 0x21 to 0x7E but '"' and '\\'; '%' only where it begins an escape, so an address that is
    // encoded already stays as it is.
    kLink,
    // Every byte below 0x80 but the space.
    kAscii,
};

std::string PercentEncode(std::string_view text, UrlKeep keep = UrlKeep::kWord);

// Percent-encodes bytes from 0x80 up and the space; every other byte is kept.
std::string UrlEncode(std::string_view text);

// '+' becomes a blank and "%XX" its byte, except that an escape of a letter or a digit stays
// as it is; a '%' without two hex digits after it is kept.
std::string UrlDecode(std::string_view text);
