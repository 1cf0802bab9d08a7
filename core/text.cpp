/*
 * Converts texts between UTF-8 and the locale's code page, and encodes and decodes percent escapes
 * in URLs. Both conversions run through Iconv::Convert, which leaves the treatment of refused
 * input to a function of its caller; Utf8ToAnsi checks its source first and skips iconv when the
 * target is UTF-8 too. PercentEncode asks Keeps about each byte, and the decoder shares
 * StartsEscape with it, so both agree on what an escape is.
 */
#include "core/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool IsAsciiCodeset(const char* codeset) {
    return !codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
           std::strcmp(codeset, "ASCII") == 0;
}

bool IsUtf8Codeset(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// Length of the UTF-8 sequence at `p` (at most `left` bytes), 0 when invalid.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t length;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three
    // bytes must reach. Surrogates and values past the Unicode range fail as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        size_t n = Utf8SequenceLength(p, left);
        if (n == 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// Owns one iconv descriptor and closes it at the end; copying is barred because two owners would
// close it twice. Check ok() before calling Convert.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in`. A sequence iconv refuses is handed to `refused`,
    // which appends a stand-in and says how many input bytes to skip.
    template <typename Refused>
    bool Convert(std::string_view in, std::string& out, Refused refused) {
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char chunk[1024];
        for (;;) {
            char* dst = chunk;
            size_t dstLeft = sizeof chunk;
            // Once the input is used up, the call with null input writes whatever closing shift
            // sequence a stateful encoding needs. The loop ends only when such a round adds no
            // more output.
            size_t rc = srcLeft > 0 ? iconv(cd_, &src, &srcLeft, &dst, &dstLeft)
                                    : iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
            // Saved at once, since the append below may change errno.
            const int error = errno;
            out.append(chunk, dst - chunk);
            if (rc != static_cast<size_t>(-1)) {
                if (srcLeft == 0 && dst == chunk) return true;
                continue;
            }
            // The chunk was merely full. Its content is already in out, so the next round goes on
            // with an empty one.
            if (error == E2BIG) continue;
            if (error != EILSEQ && error != EINVAL) return false;
            size_t skip = refused(reinterpret_cast<const unsigned char*>(src), srcLeft, out);
            // A skip of 0 would meet the same bytes forever, and one past the end would make
            // srcLeft wrap round.
            if (skip == 0 || skip > srcLeft) return false;
            src += skip;
            srcLeft -= skip;
        }
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string AnsiCodePage() {
    // The locale the process chose with setlocale, else the user's environment.
    locale_t current = uselocale(static_cast<locale_t>(0));
    // LC_GLOBAL_LOCALE is a marker and not a locale object nl_langinfo_l may be given, hence the
    // two calls.
    const char* codeset =
        current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
    if (!IsAsciiCodeset(codeset)) return codeset;
    std::string result = "UTF-8";
    // Builds a separate locale object from the environment without changing the one in use. Its
    // codeset name must be copied before freelocale.
    if (locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        const char* userCodeset = nl_langinfo_l(CODESET, user);
        if (!IsAsciiCodeset(userCodeset)) result = userCodeset;
        freelocale(user);
    }
    return result;
}

int Utf8ToAnsi(const char* source, char* destination, int destinationSize) {
    // The temporary string from AnsiCodePage lives until the call returns, so its pointer stays
    // valid throughout.
    return Utf8ToAnsi(source, destination, destinationSize, AnsiCodePage().c_str());
}

int Utf8ToAnsi(const char* source, char* destination, int destinationSize, const char* codePage) {
    if (!source || !codePage) return 0;
    const std::string_view text(source);
    if (!IsValidUtf8(text)) return 0;
    std::string converted;
    bool ok = true;
    if (IsUtf8Codeset(codePage)) {
        // Valid UTF-8 into UTF-8 stays as it is; no converter needs setting up.
        converted = text;
    } else {
        Iconv converter(codePage, "UTF-8");
        if (!converter.ok()) return 0;
        // A character the code page lacks becomes '?', as the platform's default character.
        ok = converter.Convert(text, converted,
                               [](const unsigned char* p, size_t left, std::string& out) {
                                   out.push_back('?');
                                   // The text was checked as UTF-8 before, so this gives the full
                                   // length of the refused character and one '?' stands for all
                                   // its bytes.
                                   return Utf8SequenceLength(p, left);
                               });
    }
    // Leaves room for the terminator, so that needed cannot overflow an int.
    if (!ok || converted.size() >= static_cast<size_t>(INT32_MAX)) return 0;
    const int needed = static_cast<int>(converted.size()) + 1;
    if (!destination) return needed;
    if (destinationSize < needed) return 0;
    std::memcpy(destination, converted.data(), converted.size());
    destination[converted.size()] = '\0';
    return needed;
}

std::string AnsiToUtf8(const char* source) { return AnsiToUtf8(source, AnsiCodePage().c_str()); }

std::string AnsiToUtf8(const char* source, const char* codePage) {
    if (!source || !codePage) return {};
    Iconv converter("UTF-8", codePage);
    if (!converter.ok()) return {};
    std::string converted;
    bool ok =
        converter.Convert(source, converted, [](const unsigned char*, size_t, std::string& out) {
            out.append("\xEF\xBF\xBD");
            // Moving on by one byte gives each refused byte its own U+FFFD and lets conversion
            // resume at the very next byte.
            return size_t{1};
        });
    if (!ok) return {};
    // The result ends at its first NUL, as a C text would.
    converted.resize(std::strlen(converted.c_str()));
    return converted;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsLetterOrDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool StartsEscape(std::string_view text, std::size_t at) {
    // Both digits must lie inside the text, so a "%4" at its end is no escape.
    return at + 2 < text.size() && text[at] == '%' && HexValue(text[at + 1]) >= 0 &&
           HexValue(text[at + 2]) >= 0;
}

bool Keeps(UrlKeep keep, std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    switch (keep) {
        case UrlKeep::kWord:
            return IsLetterOrDigit(c) || c == '-' || c == '_';
        case UrlKeep::kUnreservedAndSlash:
            if (c == '/') return true;
            [[fallthrough]];
        case UrlKeep::kUnreserved:
            return IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        case UrlKeep::kVisible:
            return c > 0x20 && c < 0x7F;
        case UrlKeep::kLink:
            // "%20" keeps its '%', while the one in "100%" becomes "%25".
            if (c == '%') return StartsEscape(text, at);
            return c > 0x20 && c < 0x7F && c != '"' && c != '\\';
        case UrlKeep::kAscii:
            return c < 0x80 && c != ' ';
    }
    return false;
}

}  // namespace

std::string PercentEncode(std::string_view text, UrlKeep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (Keeps(keep, text, i)) {
            encoded.push_back(static_cast<char>(byte));
        } else {
            encoded.push_back('%');
            // The high half of the byte comes first: 0xE9 gives 14 and 9, written "%E9". The
            // unsigned type keeps both indexes within 0 to 15.
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

std::string UrlEncode(std::string_view text) { return PercentEncode(text, UrlKeep::kAscii); }

std::string UrlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (StartsEscape(text, i)) {
            const int value = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
            // An escaped letter or digit is left for what reads the text after us.
            if (IsLetterOrDigit(static_cast<unsigned char>(value))) {
                // Only the '%' is added and i stays on it, so the next two rounds copy the digits
                // as plain characters: "%41" remains "%41".
                decoded.push_back('%');
            } else {
                decoded.push_back(static_cast<char>(value));
                // The loop's own step passes the '%', these two the digits: "%2F" gives 2 * 16 +
                // 15 = 47, a '/'.
                i += 2;
            }
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}
