/*
 * Turns a tree of JSON nodes into indented text by appending to one output string. Write handles a
 * node and WriteChildren calls it again for each child one level deeper, so the recursion follows
 * the nesting of the document. Names and fetched strings pass through JsonEscape, while other
 * scalar values go out as the text they hold. Line breaks come before children and around
 * comments, not after a node, so the caller decides what follows.
 */
#include "json/json_node.h"

namespace {

void AppendLineAndIndent(std::size_t indent, std::string& output) {
    output.push_back('\n');
    output.append(JsonIndentText(indent));
}

}  // namespace

// For a level above 23 the view points into the thread's own buffer, which the next such call on
// that thread overwrites. Use or copy the text before asking for another.
std::string_view JsonIndentText(std::size_t level) {
    // The first levels share one text; deeper ones are built per thread and kept.
    static constexpr std::string_view kTabs = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    static_assert(kTabs.size() == 23);
    if (level <= kTabs.size()) return kTabs.substr(0, level);
    thread_local std::string deep;
    deep.assign(level, '\t');
    return deep;
}

void JsonEscapeByte(unsigned char byte, std::string& output) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
    output.append(escape, sizeof(escape));
}

void JsonEscape(std::string_view text, bool escapeFlag, std::string& output) {
    if (!escapeFlag) {
        output.append(text);
        return;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                output.append("\\\"");
                break;
            case '\\':
                output.append("\\\\");
                break;
            case '\t':
                output.append("\\t");
                break;
            case '\n':
                output.append("\\n");
                break;
            case '\r':
                output.append("\\r");
                break;
            case '/':
                output.append("\\/");
                break;
            case '\b':
                output.append("\\b");
                break;
            case '\f':
                output.append("\\f");
                break;
            default:
                // Every byte outside printable ASCII on its own, UTF-8 sequences included.
                if (byte >= 0x20 && byte <= 0x7E) {
                    output.push_back(c);
                } else {
                    JsonEscapeByte(byte, output);
                }
                break;
        }
    }
}

void JsonInternalNode::Write(std::size_t indent, bool isArrayChild, std::string& output) {
    WriteComment(indent, output);
    // Array elements have no name, so only object members get the quoted name and colon.
    if (!isArrayChild) WriteName(output);
    // A container that turns out malformed is written as the null node it becomes.
    if (IsContainer()) Fetch();
    switch (type) {
        case kJsonString:
            if (fetched) {
                output.push_back('"');
                JsonEscape(value, valueEscaped, output);
                output.push_back('"');
            } else {
                // A string not fetched yet still holds its source text, so no quotes are added and
                // nothing is escaped again.
                WriteRawValue(output);
            }
            break;
        case kJsonArray:
            output.push_back('[');
            WriteChildren(indent, output);
            output.push_back(']');
            break;
        case kJsonObject:
            output.push_back('{');
            WriteChildren(indent, output);
            output.push_back('}');
            break;
        default:
            output.append(value);
            break;
    }
}

void JsonInternalNode::WriteChildren(std::size_t indent, std::string& output) {
    // Returning before the first line break keeps an empty container on one line, as [] or {}.
    if (children == nullptr || children->size == 0) return;
    const bool isArray = type == kJsonArray;
    for (std::uint32_t i = 0; i < children->size; ++i) {
        AppendLineAndIndent(indent + 1, output);
        children->items[i]->node->Write(indent + 1, isArray, output);
        if (i + 1 < children->size) output.push_back(',');
    }
    // The closing bracket, added by Write, lines up with the container itself, one level left of
    // its children.
    AppendLineAndIndent(indent, output);
}

void JsonInternalNode::WriteComment(std::size_t indent, std::string& output) const {
    if (comment.empty()) return;
    const std::string_view text = comment;
    if (text.find('\n') == kJsonNone) {
        AppendLineAndIndent(indent, output);
        output.append("//");
        output.append(text);
        // This break ends the // comment; without it the node's name and value would become part
        // of the comment.
        AppendLineAndIndent(indent, output);
        return;
    }
    AppendLineAndIndent(indent, output);
    output.append("/*");
    std::size_t start = 0;
    for (;;) {
        AppendLineAndIndent(indent + 1, output);
        const std::size_t lineEnd = text.find('\n', start);
        if (lineEnd == kJsonNone) {
            output.append(text.substr(start));
            break;
        }
        std::size_t end = lineEnd;
        // Drops the carriage return of a CRLF ending: in "a\r\nb" lineEnd is 2 and end becomes 1,
        // so just "a" is written and start moves to 3. The test against start keeps an empty line
        // from reading the character before it.
        if (end > start && text[end - 1] == '\r') --end;
        output.append(text.substr(start, end - start));
        start = lineEnd + 1;
    }
    AppendLineAndIndent(indent, output);
    output.append("*/");
    AppendLineAndIndent(indent, output);
}

void JsonInternalNode::WriteName(std::string& output) const {
    output.push_back('"');
    JsonEscape(name, nameEscaped, output);
    output.append("\" : ");
}

void JsonInternalNode::WriteRawValue(std::string& output) const {
    // Every 0x01 in parsed text is a protected quote (see JsonPrepareText).
    const std::size_t start = output.size();
    output.append(value);
    // Starts at the old end of the output, so text written earlier is left as it is.
    for (std::size_t i = start; i < output.size(); ++i) {
        if (output[i] == '\x01') output[i] = '"';
    }
}
