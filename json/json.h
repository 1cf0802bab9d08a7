// JSON documents as trees of shared nodes behind a small C-style handle interface.
//
// Texts are byte strings (UTF-8 in practice). Every text the library returns is a fresh
// NUL-terminated heap copy that the caller releases with JsonFree. Handles from JsonParse,
// JsonNew and JsonNewString belong to the caller and are released with JsonDelete, unless
// they were handed to a parent with JsonPushBack.
//
// Parsing is lazy: JsonParse only checks the document's outer shape; a container is split into
// children the first time it is searched, iterated, read or written.
//
// Threading: a tree is used by one thread at a time; separate trees may be used on separate
// threads. No function throws.
#pragma once

#include <cstdint>

enum JsonType : std::uint8_t {
    kJsonNull = 0,
    kJsonString = 1,
    kJsonNumber = 2,
    kJsonBoolean = 3,
    kJsonArray = 4,
    kJsonObject = 5,
};

struct JsonInternalNode;

// The handle: one pointer to a (possibly shared) node.
struct JsonNode {
    JsonInternalNode* node;
};

// A slot of a container's children; *it is the child's handle, owned by the container. Valid
// until the container next grows.
using JsonIterator = JsonNode**;

// Parses an array or object document; null for a null or malformed text.
JsonNode* JsonParse(const char* text);
// An empty node of the given type (null for an unknown type or when memory runs out).
JsonNode* JsonNew(JsonType type);
// A string node; a null name or value reads as the empty text. Both are escaped when written.
JsonNode* JsonNewString(const char* name, const char* value);
void JsonDelete(JsonNode* node);
void JsonFree(char* text);

char* JsonName(const JsonNode* node);
// A string's unescaped content, a number's text as written, "true"/"false", "null"; empty for
// containers and a null handle.
char* JsonAsString(JsonNode* node);
// Numbers and strings read as decimal and truncated toward zero; values beyond the 32-bit range
// saturate at its ends. Booleans give 0 or 1, everything else 0.
std::int32_t JsonAsInt(JsonNode* node);
// The node's type as stored (a container that is malformed turns null only once fetched).
JsonType JsonNodeType(const JsonNode* node);
// Tab-indented text of an array or object; empty for anything else.
char* JsonWriteFormatted(JsonNode* node);

void JsonSetName(JsonNode* node, const char* name);
// Appends child to an array or object parent, which owns it from then on; for any other parent
// nothing happens and the caller keeps the child.
void JsonPushBack(JsonNode* parent, JsonNode* child);

// First child named exactly name, or JsonEnd(node) when none; null for a non-container.
JsonIterator JsonFind(JsonNode* node, const char* name);
JsonIterator JsonBegin(JsonNode* node);
JsonIterator JsonEnd(JsonNode* node);

// The leading decimal number of a text, read like the C library's atof but independent of the
// locale and without hexadecimal, infinity or NaN forms: "12abc" is 12, "abc" and "0x1F" are 0
// and 1e999 is infinity.
double JsonTextToDouble(const char* text);
