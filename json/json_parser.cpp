/*
 * Turns text into a node tree one level at a time. JsonParseText normalises the whole text once,
 * checks the outer brackets and keeps the result as the root's value. Fetch later cuts a
 * container's value at its top-level separators and passes each piece through JsonAddParsedChild
 * to JsonNodeFromText, where nested containers again keep their raw text. The splitting relies on
 * the prepared form: white space between tokens is gone, and an escaped quote inside a string is
 * stored as 0x01, so the next quote character always closes the string.
 */
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "json/json_node.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [begin, end) of text, empty when the range is reversed.
std::string_view Slice(std::string_view text, std::size_t begin, std::size_t end) {
    // A begin past the end must not reach substr, which would throw std::out_of_range, an
    // exception Fetch does not catch.
    if (end <= begin || begin >= text.size()) return {};
    return text.substr(begin, end - begin);
}

// Appends the '#' comment marks at the start of text to comment, joined by line feeds;
// returns where they end.
std::size_t CollectCommentMarks(std::string_view text, std::string& comment) {
    // For "#a##b#[1]" the comment becomes a and b on two lines, and the returned position is 6,
    // that of the bracket.
    std::size_t p = 0;
    while (p < text.size() && text[p] == '#') {
        const std::size_t close = text.find('#', p + 1);
        // A mark without its closing '#' stays in the text, and the returned position is that of
        // its opening '#'.
        if (close == kJsonNone) break;
        comment.append(text.substr(p + 1, close - p - 1));
        p = close + 1;
        if (p < text.size() && text[p] == '#') comment.push_back('\n');
    }
    return p;
}

// Copies a comment running to the end of the line as a mark; returns where the input goes on.
std::size_t CopyLineComment(std::string_view in, std::size_t start, std::string& out) {
    out.push_back('#');
    const std::size_t lineEnd = in.find('\n', start);
    // A comment on a last line without a line feed still gets its closing mark, since
    // CollectCommentMarks looks for pairs.
    if (lineEnd == kJsonNone) {
        out.append(in.substr(start));
        out.push_back('#');
        return in.size();
    }
    out.append(in.substr(start, lineEnd - start));
    out.push_back('#');
    // The line feed is skipped too; outside strings it is only white space.
    return lineEnd + 1;
}

std::size_t CopyBlockComment(std::string_view in, std::size_t start, std::string& out) {
    out.push_back('#');
    const std::size_t close = in.find("*/", start);
    if (close == kJsonNone) {
        out.append(in.substr(start));
        out.push_back('#');
        return in.size();
    }
    out.append(in.substr(start, close - start));
    out.push_back('#');
    return close + 2;
}

unsigned char HexValue(char c) {
    // Expects a hexadecimal digit. '0' to '9' give 0 to 9 here; 'A' gives 17, which the next range
    // maps to 65 - 55 = 10; 'a' gives 49 and falls through to 97 - 87 = 10.
    const auto v = static_cast<unsigned char>(c - 48);
    if (v <= 9) return v;
    if (v <= 48) return static_cast<unsigned char>(c - 55);
    return static_cast<unsigned char>(c - 87);
}

char HexByte(char high, char low) {
    // The digits 4 and 1 give 4 * 16 | 1 = 65, the letter A.
    return static_cast<char>(static_cast<unsigned char>(HexValue(high) * 16) | HexValue(low));
}

char OctalByte(char d0, char d1, char d2) {
    const auto v0 = static_cast<unsigned char>(d0 - 48);
    const auto v1 = static_cast<unsigned char>(d1 - 48);
    const auto v2 = static_cast<unsigned char>(d2 - 48);
    return static_cast<char>(static_cast<unsigned char>(v0 * 64) |
                             static_cast<unsigned char>(v1 * 8) | v2);
}

bool AllOf(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == kJsonNone;
}

}  // namespace

// Never reports an error: at a byte that cannot stand outside a string it returns what it has
// copied so far, and the bracket check in JsonParseText judges the shortened text.
std::string JsonPrepareText(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 1);
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(in[i]);
        switch (c) {
            case '\t':
            case '\n':
            case '\r':
            case ' ':
                ++i;
                break;
            case '"': {
                out.push_back('"');
                ++i;
                for (;;) {
                    // Ordinary string bytes are copied in runs, spaces included. A run stops at
                    // the three bytes that need care: the quote, the backslash and 0x01.
                    std::size_t run = i;
                    while (run < n && in[run] != '"' && in[run] != '\\' && in[run] != '\x01') {
                        ++run;
                    }
                    out.append(in.substr(i, run - i));
                    i = run;
                    if (i >= n) return out;  // the input ends inside the string
                    if (in[i] == '"') {
                        out.push_back('"');
                        ++i;
                        break;
                    }
                    if (in[i] == '\x01') {
                        // A raw 0x01 of the input is spelled as an escape, so that a
                        // 0x01 in prepared text is always a protected quote.
                        out.append("\\u0001");
                        ++i;
                        continue;
                    }
                    out.push_back('\\');
                    if (i + 1 >= n) return out;  // a backslash ending the input escapes nothing
                    if (in[i + 1] == '"') {
                        // Protected so that the quote can no longer end the string.
                        out.push_back('\x01');
                    } else if (in[i + 1] == '\x01') {
                        out.append("u0001");
                    } else {
                        out.push_back(in[i + 1]);
                    }
                    // Both bytes of the escape are consumed together, so the second backslash of
                    // "\\" cannot escape the quote that closes the string.
                    i += 2;
                }
                break;
            }
            case '#':
                i = CopyLineComment(in, i + 1, out);
                break;
            case '/':
                if (i + 1 < n && in[i + 1] == '/') {
                    i = CopyLineComment(in, i + 2, out);
                } else if (i + 1 < n && in[i + 1] == '*') {
                    i = CopyBlockComment(in, i + 2, out);
                } else {
                    // A lone slash starts no comment and has no meaning outside strings, so
                    // preparation ends.
                    return out;
                }
                break;
            default:
                // Outside strings only visible ASCII passes; control bytes and bytes of multi-byte
                // characters end the preparation.
                if (c < 0x21 || c > 0x7E) return out;
                out.push_back(static_cast<char>(c));
                ++i;
                break;
        }
    }
    return out;
}

JsonInternalNode* JsonParseText(const char* text) {
    std::string prepared = JsonPrepareText(text);
    std::string comment;
    // Comments ahead of the document go to the root, and the bracket test starts behind them.
    const std::size_t start = CollectCommentMarks(prepared, comment);
    const std::size_t n = prepared.size();
    // Guarantees that the two bytes read below exist; an empty text ends here.
    if (n - start < 2) throw std::invalid_argument("");
    const char first = prepared[start];
    const char last = prepared[n - 1];
    // Only the outermost pair is compared. What lies between is examined when the root is fetched.
    if (!((first == '[' && last == ']') || (first == '{' && last == '}'))) {
        throw std::invalid_argument("");
    }
    // Held by a unique_ptr so that a bad_alloc from the following steps does not leak the node.
    auto root = std::make_unique<JsonInternalNode>();
    root->type = first == '[' ? kJsonArray : kJsonObject;
    root->children = new JsonChildren;
    // The marks are cut off because the splitting steps expect the opening bracket at index 0.
    prepared.erase(0, start);
    root->value = std::move(prepared);
    root->comment = std::move(comment);
    return root.release();
}

bool JsonValidateNumber(std::string_view t) {
    const std::size_t n = t.size();
    if (n == 0) return false;
    // Gives a NUL past the end, which matches none of the characters tested, so looking ahead
    // needs no length checks.
    auto at = [&](std::size_t i) { return i < n ? t[i] : '\0'; };
    bool decimal = false;
    bool exponent = false;
    // Index of the last byte already judged; the loop at the end goes on behind it. For "0.5" the
    // branch below sets decimal and moves p to 1, so the loop reads just the 5 and would refuse a
    // second point.
    std::size_t p = 0;
    const char first = t[0];
    if (first == '+' || first == '-') {
        const char next = at(1);
        if (n == 1 || next == '.' || next == 'e' || next == 'E') return false;
        if (next == '0') p = 1;
    } else if (first >= '1' && first <= '9') {
    } else if (first == '.') {
        decimal = true;
    } else if (first == '0') {
        if (n == 1) return true;
        const char next = t[1];
        if (next == '.') {
            decimal = true;
            p = 1;
        } else if (next == 'e' || next == 'E') {
            exponent = true;
            const char after = at(2);
            if (!(after == '+' || after == '-' || IsDigit(after))) return false;
            p = 2;
        } else if (next == 'x') {
            return AllOf(t.substr(2), "0123456789ABCDEFabcdef");
        } else if (next >= '1' && next <= '7') {
            return AllOf(t.substr(1), "01234567");
        } else {
            return false;
        }
    } else {
        return false;
    }
    for (++p; p < n; ++p) {
        const char c = t[p];
        if (c == '.') {
            // A point may appear once and not after the exponent: "1.2.3" and "1e5.2" both fail.
            if (decimal || exponent) return false;
            decimal = true;
        } else if (c == 'e' || c == 'E') {
            if (exponent) return false;
            exponent = true;
            const char next = at(p + 1);
            if ((next == '+' || next == '-') && IsDigit(at(p + 2))) {
                // Steps onto the sign so that the loop continues with the digit behind it; in
                // "1e-5" that is the 5.
                ++p;
            } else if (!IsDigit(next)) {
                return false;
            }
        } else if (!IsDigit(c)) {
            return false;
        }
    }
    return true;
}

// Looks for the separator on the level where start lies, stepping over strings and nested
// containers. In {"a":[1,2],"b":3} a search for a comma from index 5 returns 10, not the 7 inside
// the array.
std::size_t JsonFindSeparator(std::string_view t, std::size_t start, char separator) {
    const std::size_t n = t.size();
    for (std::size_t p = start; p < n; ++p) {
        const char c = t[p];
        if (c == separator) return p;
        switch (c) {
            case '[':
            case '{': {
                // Only brackets of the opening kind are counted inside.
                const char close = c == '[' ? ']' : '}';
                std::size_t level = 1;
                for (++p; p < n; ++p) {
                    const char d = t[p];
                    // Strings are stepped over inside brackets as well, so a bracket within a
                    // string does not change the level.
                    if (d == '"') {
                        p = t.find('"', p + 1);
                        if (p == kJsonNone) return kJsonNone;
                    } else if (d == c) {
                        ++level;
                    } else if (d == close && --level == 0) {
                        // Leaves p on the closing bracket; the outer loop then moves past it.
                        break;
                    }
                }
                if (p >= n) return kJsonNone;
                break;
            }
            case '"':
                // In prepared text this finds the real end of the string, because escaped quotes
                // no longer appear as quotes.
                p = t.find('"', p + 1);
                if (p == kJsonNone) return kJsonNone;
                break;
            case ']':
            case '}':
                // A closing bracket on this level ends the enclosing container, so no separator
                // follows. The splitters take this result as the sign of the last piece.
                return kJsonNone;
            default:
                break;
        }
    }
    return kJsonNone;
}

std::size_t JsonDecodeEscape(std::string_view rest, std::string& output) {
    // A backslash at the very end has nothing to decode: it is dropped and nothing is written.
    if (rest.empty()) return 0;
    const char c = rest[0];
    switch (c) {
        case '\x01':
            output.push_back('"');
            return 1;
        case 't':
            output.push_back('\t');
            return 1;
        case 'n':
            output.push_back('\n');
            return 1;
        case 'r':
            output.push_back('\r');
            return 1;
        case 'b':
            output.push_back('\b');
            return 1;
        case 'f':
            output.push_back('\f');
            return 1;
        case 'v':
            output.push_back('\v');
            return 1;
        case 'u':
            // Only the low byte of the code unit is kept.
            if (rest.size() >= 5) {
                output.push_back(HexByte(rest[3], rest[4]));
                return 5;
            }
            // With fewer than four characters left, a zero byte is written and just the u
            // consumed; what remains follows as ordinary text.
            output.push_back('\0');
            return 1;
        case 'x':
            if (rest.size() >= 4) {
                output.push_back(HexByte(rest[1], rest[2]));
                return 3;
            }
            output.push_back('\0');
            return 1;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
            if (rest.size() >= 4) {
                output.push_back(OctalByte(rest[0], rest[1], rest[2]));
                return 3;
            }
            output.push_back('\0');
            return 1;
        default:
            // Any other character stands for itself, which covers the escaped backslash and turns
            // \/ into a slash.
            output.push_back(c);
            return 1;
    }
}

std::string JsonUnescape(std::string_view text, bool* escaped) {
    std::string out;
    bool any = false;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t slash = text.find('\\', p);
        if (slash == kJsonNone) {
            out.append(text.substr(p));
            break;
        }
        // One reservation is enough, since an escape yields a single byte and the result never
        // outgrows the input.
        if (!any) out.reserve(text.size());
        any = true;
        out.append(text.substr(p, slash - p));
        p = slash + 1;
        // The decoder sees the text behind the backslash and returns how far to move on, so the
        // characters it used are not read again.
        p += JsonDecodeEscape(text.substr(p), out);
    }
    // Callers keep this as nameEscaped or valueEscaped.
    if (escaped != nullptr) *escaped = any;
    return out;
}

// Picks the type from the first byte and, for strings and containers, checks that the last byte
// closes it. Strings, numbers and containers stay unfetched and keep their text as it stands,
// delimiters included; booleans and nulls are complete at once.
JsonInternalNode* JsonNodeFromText(std::string_view nameText, std::string_view valueText) {
    auto node = std::make_unique<JsonInternalNode>();
    bool escaped = false;
    node->name = JsonUnescape(nameText, &escaped);
    node->nameEscaped = escaped;
    const std::size_t n = valueText.size();
    // Nothing between two separators gives a null node with an empty value, such as the second
    // element of [1,].
    if (n == 0) {
        node->fetched = true;
        return node.release();
    }
    const char first = valueText.front();
    const char last = valueText.back();
    auto makeContainer = [&](JsonType type) {
        node->type = type;
        // Must be a copy: the view points into the parent's text, which is gone once the parent
        // has been split.
        node->value = valueText;
        node->children = new JsonChildren;
    };
    auto makeBoolean = [&](bool truth) {
        node->type = kJsonBoolean;
        node->value = truth ? "true" : "false";
        // Zeroes all eight bytes first, so the bytes beside the boolean have a defined value.
        node->number = JsonNumberField{0.0};
        node->number.boolean = truth ? 1 : 0;
        node->fetched = true;
    };
    switch (first) {
        case '"':
            // A lone quote opens a string that is never closed.
            if (n >= 2 && last == '"') {
                node->type = kJsonString;
                node->value = valueText;
            } else {
                node->MakeNull();
            }
            break;
        case '{':
            if (last == '}') {
                makeContainer(kJsonObject);
            } else {
                node->MakeNull();
            }
            break;
        case '[':
            if (last == ']') {
                makeContainer(kJsonArray);
            } else {
                node->MakeNull();
            }
            break;
        case 't':
        case 'T':
            // The comparison is exact, so "True" arrives here by its first letter but becomes a
            // null node.
            if (valueText == "true") {
                makeBoolean(true);
            } else {
                node->MakeNull();
            }
            break;
        case 'f':
        case 'F':
            if (valueText == "false") {
                makeBoolean(false);
            } else {
                node->MakeNull();
            }
            break;
        case 'n':
        case 'N':
            // The first letter alone decides; whatever follows, the node's value is the text
            // "null".
            node->MakeNull();
            break;
        default:
            // Only the form is checked now; Fetch computes the double from the stored text.
            if (JsonValidateNumber(valueText)) {
                node->type = kJsonNumber;
                node->value = valueText;
            } else {
                node->MakeNull();
            }
            break;
    }
    return node.release();
}

bool JsonAddParsedChild(JsonInternalNode& parent, std::string_view nameText,
                        std::string_view valueText, bool isArrayElement) {
    std::string comment;
    if (isArrayElement) {
        // In an array a comment stands before the element itself; in an object it stands before
        // the member's name, so the marks are taken from there instead.
        valueText.remove_prefix(CollectCommentMarks(valueText, comment));
        nameText = {};
    } else {
        nameText.remove_prefix(CollectCommentMarks(nameText, comment));
        // The opening quote (or whatever stands in its place) is dropped unchecked.
        if (!nameText.empty()) nameText.remove_prefix(1);
    }
    // Owns the node until the array has accepted its handle, so the early returns below free it.
    std::unique_ptr<JsonInternalNode> child(JsonNodeFromText(nameText, valueText));
    child->comment = std::move(comment);
    // One level below the parent; Fetch compares this with kJsonMaxDepth.
    child->depth = parent.depth + 1;
    if (parent.children == nullptr) {
        parent.children = new (std::nothrow) JsonChildren;
        if (parent.children == nullptr) return false;
    }
    auto* handle = new (std::nothrow) JsonNode{child.get()};
    if (handle == nullptr) return false;
    if (!parent.children->Append(handle)) {
        // Plain delete rather than JsonReleaseHandle, because child still owns the node and
        // releasing the handle would destroy it twice.
        delete handle;
        return false;
    }
    // The handle in the array is the owner from here on.
    child.release();
    return true;
}

void JsonInternalNode::Fetch() {
    // Each node is completed once. A second pass over a string would cut off two more characters
    // and decode its content again.
    if (fetched) return;
    try {
        switch (type) {
            case kJsonString: {
                // Views into value, so the unescaped text is built apart from it and moved in only
                // when complete.
                const std::string_view raw = value;
                const std::string_view inner =
                    raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
                bool escaped = false;
                std::string text = JsonUnescape(inner, &escaped);
                value = std::move(text);
                valueEscaped = escaped;
                break;
            }
            case kJsonNumber:
                number.real = JsonReadDecimal(value);
                break;
            case kJsonArray:
            case kJsonObject:
                // Containers at depth 256 or deeper are not split, so no deeper level is created
                // below them.
                if (depth >= kJsonMaxDepth) {
                    MakeEmptyNull();
                    return;
                }
                if (type == kJsonArray) {
                    SplitArray();
                } else {
                    SplitObject();
                }
                break;
            default:
                break;
        }
    } catch (const std::bad_alloc&) {
        // Children added before memory ran out are dropped, so a caller sees a null node and not
        // half a container.
        MakeEmptyNull();
        return;
    }
    fetched = true;
}

void JsonInternalNode::SplitArray() {
    std::string text;
    // Moves the text out and leaves value empty. The views below point into this local string,
    // which must outlive the loop.
    text.swap(value);
    const std::string_view t = text;
    const std::size_t n = t.size();
    // "[]" has nothing to split and keeps its empty children array.
    if (n <= 2) return;
    std::size_t start = 1;
    std::size_t sep = JsonFindSeparator(t, start, ',');
    for (;;) {
        const bool last = sep == kJsonNone;
        // The last element stops before the closing bracket at n - 1. For "[1,[2,3]]" the first
        // comma is at 2 and gives "1"; from 3 no further comma is found on this level, so the rest
        // is "[2,3]".
        const std::string_view element = Slice(t, start, last ? n - 1 : sep);
        // A colon outside strings means this is no array.
        if (JsonFindSeparator(element, 0, ':') != kJsonNone ||
            !JsonAddParsedChild(*this, {}, element, true)) {
            // Discards the elements added so far as well. The colons of a nested object do not
            // lead here, since the search steps over its braces.
            MakeEmptyNull();
            return;
        }
        if (last) return;
        start = sep + 1;
        sep = JsonFindSeparator(t, start, ',');
    }
}

void JsonInternalNode::SplitObject() {
    std::string text;
    text.swap(value);
    const std::string_view t = text;
    const std::size_t n = t.size();
    if (n <= 2) return;
    std::size_t nameStart = 1;
    std::size_t colon = JsonFindSeparator(t, nameStart, ':');
    // One member per round. For {"a":1,"b":2} the first colon is at 4 and the comma at 6: the name
    // piece is the opening quote and a, the value piece is 1, and the next name starts at 7.
    for (;;) {
        // A member without a colon turns the whole object into a null node. This includes
        // {"a":1,}, where the search meets the closing brace at once; an array with a trailing
        // comma gets an empty null element instead.
        if (colon == kJsonNone) {
            MakeEmptyNull();
            return;
        }
        // The character before the colon (the closing quote) is dropped unchecked.
        const std::string_view nameText = Slice(t, nameStart, colon - 1);
        // Starts behind the colon, so a comma inside the name cannot end the member.
        const std::size_t comma = JsonFindSeparator(t, colon + 1, ',');
        const bool last = comma == kJsonNone;
        const std::string_view valueText = Slice(t, colon + 1, last ? n - 1 : comma);
        if (!JsonAddParsedChild(*this, nameText, valueText, false)) {
            MakeEmptyNull();
            return;
        }
        if (last) return;
        nameStart = comma + 1;
        colon = JsonFindSeparator(t, nameStart, ':');
    }
}
