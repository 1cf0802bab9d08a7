/*
 * Converts text between the SDK's UTF-16 and the session's UTF-8, and checks the server and
 * account name before a sign-in uses them. Malformed input gives no result; nothing is repaired or
 * replaced. ParseServer and BareAddress both lower-case through the same helper, so a server's
 * host used as the default sender compares equal to the bare address of an incoming message.
 */
#include "platform/im/sdk/xmpp_text.h"

#include <charconv>
#include <cstdint>

namespace im {

std::optional<std::string> Utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    std::string out;
    for (std::size_t i = 0;; ++i) {
        // Bounds the scan when no terminator turns up: it must come at index kMaxArgumentUnits or
        // earlier.
        if (i > kMaxArgumentUnits) return std::nullopt;
        char32_t c = text[i];
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Reading one further is fine because text[i] was not the terminator; a terminator
            // here fails the range check. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, written below as F0 9F 98 80.
            char32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<std::uint8_t>(text[i]);
        int extra;
        char32_t c;
        char32_t min;
        if (lead < 0x80) {
            extra = 0, c = lead, min = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // The lead byte and its extra bytes must all lie inside text, which has no terminator to
        // stop the loop below.
        if (text.size() - i <= static_cast<std::size_t>(extra)) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogate values
        // are refused too, as they are not characters by themselves.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return out;
}

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool IsHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
}

}  // namespace

// Splits "host", "host:port" or "[address]:port"; without a port, address.port keeps its initial
// value. An IPv6 address needs the brackets: "[::1]:5223" gives "::1" and 5223, while a bare "::1"
// splits at its first colon and fails on the empty host.
std::optional<ServerAddress> ParseServer(std::string_view value) {
    ServerAddress address;
    std::string_view host = value;
    std::string_view port;
    if (!value.empty() && value.front() == '[') {
        auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = value.substr(1, close - 1);
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (auto colon = value.find(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host) {
        // The host also becomes the domain of the sign-in address, so '@' and '/' must not get in.
        if (!IsHostByte(c)) return std::nullopt;
    }
    if (!port.empty()) {
        unsigned number = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // from_chars stops at the first non-digit, so the end check refuses "5222x"; "70000"
        // parses but fails the range.
        if (error != std::errc() || end != port.data() + port.size() || number == 0 ||
            number > 65535) {
            return std::nullopt;
        }
        address.port = static_cast<unsigned short>(number);
    }
    address.host = Lower(host);
    return address;
}

// The name is placed before "@host/resource", where an '@' or '/' of its own would shift the
// address's parts.
bool IsPlainLocalPart(std::string_view name) {
    if (name.empty() || name.size() > 1023) return false;
    for (char c : name) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass and are not taken for negative values
        // below 0x20.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
        switch (c) {
            case '"':
            case '&':
            case '\'':
            case '/':
            case ':':
            case '<':
            case '>':
            case '@':
                return false;
            default:
                break;
        }
    }
    return true;
}

// Cuts at the first '/', since a resource may contain more; without one, the whole text stays.
// "News@Host/a/b" becomes "news@host".
std::string BareAddress(std::string_view jid) { return Lower(jid.substr(0, jid.find('/'))); }

}  // namespace im
