// Small helpers shared by the JSON library's tests.
#pragma once

#include <memory>
#include <string>

#include "json/json.h"

namespace json_test {

// Takes over a text returned by the library.
inline std::string Take(char* text) {
    if (text == nullptr) return "<null>";
    std::string copy(text);
    JsonFree(text);
    return copy;
}

struct NodeDeleter {
    void operator()(JsonNode* node) const { JsonDelete(node); }
};
using NodePtr = std::unique_ptr<JsonNode, NodeDeleter>;

inline NodePtr Parse(const std::string& text) { return NodePtr(JsonParse(text.c_str())); }

inline std::string Write(JsonNode* node) { return Take(JsonWriteFormatted(node)); }

// The member named name, or null when the object has none.
inline JsonNode* Member(JsonNode* object, const char* name) {
    JsonIterator it = JsonFind(object, name);
    return it == JsonEnd(object) ? nullptr : *it;
}

inline std::string MemberText(JsonNode* object, const char* name) {
    JsonNode* member = Member(object, name);
    return member == nullptr ? "<missing>" : Take(JsonAsString(member));
}

}  // namespace json_test
