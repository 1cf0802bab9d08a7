#include "core/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool IsAsciiCodeset(const char* codeset) {
    return !codeset || !*codeset || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
           std::strcmp(codeset, "ASCII") == 0;
}

// Length of the UTF-8 sequence at `p` (at most `left` bytes), 0 when invalid.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t length;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) return 1;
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
            size_t rc = srcLeft > 0 ? iconv(cd_, &src, &srcLeft, &dst, &dstLeft)
                                    : iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
            const int error = errno;
            out.append(chunk, dst - chunk);
            if (rc != static_cast<size_t>(-1)) {
                if (srcLeft == 0 && dst == chunk) return true;
                continue;
            }
            if (error == E2BIG) continue;
            if (error != EILSEQ && error != EINVAL) return false;
            size_t skip = refused(reinterpret_cast<const unsigned char*>(src), srcLeft, out);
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
    const char* codeset =
        current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
    if (!IsAsciiCodeset(codeset)) return codeset;
    std::string result = "UTF-8";
    if (locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        const char* userCodeset = nl_langinfo_l(CODESET, user);
        if (!IsAsciiCodeset(userCodeset)) result = userCodeset;
        freelocale(user);
    }
    return result;
}

int Utf8ToAnsi(const char* source, char* destination, int destinationSize) {
    return Utf8ToAnsi(source, destination, destinationSize, AnsiCodePage().c_str());
}

int Utf8ToAnsi(const char* source, char* destination, int destinationSize, const char* codePage) {
    if (!source || !codePage) return 0;
    const std::string_view text(source);
    if (!IsValidUtf8(text)) return 0;
    Iconv converter(codePage, "UTF-8");
    if (!converter.ok()) return 0;
    std::string converted;
    // A character the code page lacks becomes '?', as the platform's default character.
    bool ok = converter.Convert(text, converted,
                                [](const unsigned char* p, size_t left, std::string& out) {
                                    out.push_back('?');
                                    return Utf8SequenceLength(p, left);
                                });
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
            return size_t{1};
        });
    if (!ok) return {};
    // The result ends at its first NUL, as a C text would.
    converted.resize(std::strlen(converted.c_str()));
    return converted;
}

std::string UrlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80) {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        } else if (byte == ' ') {
            encoded.append("%20");
        } else {
            encoded.push_back(ch);
        }
    }
    return encoded;
}
