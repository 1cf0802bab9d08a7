/*
 * Parses a reply once, then finds members by walking names down from the root; Text and Int
 * convert what Find returns.
 */
#include "service/json_reply.h"

JsonReply::JsonReply(const std::string& text)
    : root_(text.empty() ? nullptr : JsonParse(text.c_str())) {}

JsonReply::~JsonReply() { JsonDelete(root_); }

JsonNode* JsonReply::Find(std::initializer_list<const char*> path) const {
    JsonNode* node = root_;
    for (const char* name : path) {
        // Checked before each step: in {"a":5} the path a, b ends here at b, since 5 is no object.
        if (node == nullptr || JsonNodeType(node) != kJsonObject) return nullptr;
        JsonIterator it = JsonFind(node, name);
        if (it == nullptr || it == JsonEnd(node)) return nullptr;
        node = *it;
    }
    return node;
}

std::string JsonReply::TextOf(JsonNode* node) {
    if (node == nullptr) return {};
    char* text = JsonAsString(node);
    // Copied before the buffer is freed; null becomes empty text, so Text gives nullopt only when
    // Find finds nothing.
    std::string out = text != nullptr ? text : "";
    JsonFree(text);
    return out;
}

std::optional<std::string> JsonReply::Text(std::initializer_list<const char*> path) const {
    JsonNode* node = Find(path);
    if (node == nullptr) return std::nullopt;
    return TextOf(node);
}

std::optional<int> JsonReply::Int(std::initializer_list<const char*> path) const {
    JsonNode* node = Find(path);
    if (node == nullptr) return std::nullopt;
    return JsonAsInt(node);
}
