// Internals of the JSON library: the node behind a handle, its children, and the parser and
// writer steps. Only the library and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

// A container's children. Owns the handles in it.
struct JsonChildren {
    JsonNode** items = nullptr;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;

    JsonChildren() = default;
    JsonChildren(const JsonChildren&) = delete;
    JsonChildren& operator=(const JsonChildren&) = delete;
    ~JsonChildren();

    // Reserves exactly n slots on an empty array; false when memory runs out.
    bool Reserve(std::uint32_t n);
    // Appends a handle (8 slots first, then doubling); false, with nothing changed, when the
    // array cannot grow.
    bool Append(JsonNode* child);
};

// Holds a number's double, or in its first byte a boolean.
union JsonNumberField {
    double real;
    std::uint8_t boolean;
};
static_assert(sizeof(JsonNumberField) == 8);

// Parsed containers this deep (the root is 0) turn into null nodes when fetched, so that no walk
// over a tree from untrusted input (writing, copying, deleting) can exhaust the stack.
inline constexpr std::uint32_t kJsonMaxDepth = 256;

struct JsonInternalNode {
    JsonType type = kJsonNull;
    std::string name;
    bool nameEscaped = false;
    std::string value;
    bool valueEscaped = false;
    JsonNumberField number{0.0};
    std::uint32_t refCount = 1;
    bool fetched = false;
    std::string comment;
    JsonChildren* children = nullptr;
    // Nesting level inside the parsed document it came from.
    std::uint32_t depth = 0;

    JsonInternalNode() = default;
    JsonInternalNode(const JsonInternalNode&) = delete;
    JsonInternalNode& operator=(const JsonInternalNode&) = delete;
    ~JsonInternalNode();

    bool IsContainer() const { return type == kJsonArray || type == kJsonObject; }

    // Points the handle at a private copy when its node is shared.
    static void MakeUnique(JsonNode* handle);
    // Deep copy with refCount 1; a copied children array has exactly size slots.
    JsonInternalNode* Clone() const;
    // Completes the parse of this node; no-op once fetched.
    void Fetch();
    // Null node with value "null".
    void MakeNull();
    // Null node with an empty value, for containers that turned out malformed.
    void MakeEmptyNull();
    // Slot of the first child with that name, or one past the last; null for a non-container.
    JsonIterator FindChild(std::string_view childName);

    void Write(std::size_t indent, bool isArrayChild, std::string& output);
    void WriteChildren(std::size_t indent, std::string& output);
    void WriteComment(std::size_t indent, std::string& output) const;
    void WriteName(std::string& output) const;
    void WriteRawValue(std::string& output) const;

private:
    void SplitArray();
    void SplitObject();
};

// Releases the handle's node (destroying it when no handle is left) and frees the handle.
void JsonReleaseHandle(JsonNode* handle);

// Parser steps.
inline constexpr std::size_t kJsonNone = std::string_view::npos;

// Root node (array or object, unfetched) of a text; throws std::invalid_argument when the text
// is not one array or one object.
JsonInternalNode* JsonParseText(const char* text);
// White space dropped, comments turned into '#' marks, escaped quotes stored as backslash 0x01.
// A raw 0x01 inside a string becomes the escape "\u0001", so every 0x01 in a prepared string
// is a protected quote.
std::string JsonPrepareText(std::string_view text);
bool JsonValidateNumber(std::string_view text);
std::size_t JsonFindSeparator(std::string_view text, std::size_t start, char separator);
std::string JsonUnescape(std::string_view text, bool* escaped);
// Decodes the escape whose bytes follow a backslash; returns how many of them it consumed.
std::size_t JsonDecodeEscape(std::string_view rest, std::string& output);
// A node made from a name text and a value text (name unescaped, type decided, unfetched).
JsonInternalNode* JsonNodeFromText(std::string_view nameText, std::string_view valueText);
// False when the parent's children array cannot grow.
bool JsonAddParsedChild(JsonInternalNode& parent, std::string_view nameText,
                        std::string_view valueText, bool isArrayElement);

// Number reading.
double JsonReadDecimal(std::string_view text);
std::int32_t JsonTruncateToInt32(double value);

// Writer steps.
void JsonEscape(std::string_view text, bool escapeFlag, std::string& output);
void JsonEscapeByte(unsigned char byte, std::string& output);
// The indentation of level `level`: that many TABs. Valid until the next call on the same thread.
std::string_view JsonIndentText(std::size_t level);
