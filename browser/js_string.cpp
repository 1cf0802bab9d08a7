/*
 * Builds a quoted JavaScript literal in one pass over the bytes: characters with a meaning in the
 * literal become escapes, the others are copied.
 */
#include "browser/js_string.h"

#include <cstdio>

std::string JsStringLiteral(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because as a negative char a UTF-8 byte above 0x7F would pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '<':
                // Keeps "</script>" from closing a script element the code may sit in.
                out += (i + 1 < text.size() && text[i + 1] == '/') ? "\\x3C" : "<";
                continue;
            default:
                break;
        }
        // U+2028 and U+2029 end a line inside a string literal in older engines.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // The two characters are the byte sequences E2 80 A8 and E2 80 A9; a sequence cut off
            // by the end of the text is copied as it is.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes all three bytes.
            i += 2;
            continue;
        }
        // Byte 0x01 becomes \x01, four characters and a terminator in the buffer of eight.
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    out += "\"";
    return out;
}
