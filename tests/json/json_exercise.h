// Drives one input through every operation of the JSON library: parse, read every node with
// every accessor, change the tree, write it, parse and write the result again. Shared by the
// random-input test and the libFuzzer target; it checks only what holds for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"
#include "json/json_node.h"

namespace json_exercise {

// Aborts so that both gtest and libFuzzer report the input.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "json exercise: %s\n", what);
        std::abort();
    }
}

inline std::string TakeText(char* text) {
    Check(text != nullptr, "a returned text is null");
    std::string copy(text);
    JsonFree(text);
    return copy;
}

// Reads every node below node; order varies with seed so that lazy fetching is reached from
// different sides.
inline void Walk(JsonNode* node, unsigned seed, int depth) {
    Check(depth < 100000, "tree deeper than its input");
    TakeText(JsonName(node));
    const JsonType type = JsonNodeType(node);
    Check(type <= kJsonObject, "unknown node type");
    if (seed % 3 == 0) {
        TakeText(JsonAsString(node));
        JsonAsInt(node);
    }
    JsonIterator begin = JsonBegin(node);
    JsonIterator end = JsonEnd(node);
    const bool container = JsonNodeType(node) == kJsonArray || JsonNodeType(node) == kJsonObject;
    if (!container) Check(begin == nullptr && end == nullptr, "a leaf has children");
    for (JsonIterator it = begin; it != end; ++it) {
        JsonNode* child = *it;
        Check(child != nullptr, "a null child");
        const std::string stored = child->node->name;
        Check(TakeText(JsonName(child)) == stored.c_str(), "JsonName differs from the name");
        // Names holding a NUL byte cannot be looked up through a C text; searching for every
        // member of a huge object would only make the check quadratic.
        if (stored.find('\0') == std::string::npos && it - begin < 64) {
            JsonIterator found = JsonFind(node, stored.c_str());
            Check(found != JsonEnd(node) && (*found)->node->name == stored,
                  "a child's own name is not found");
        }
        Walk(child, seed * 31 + 7, depth + 1);
    }
    TakeText(JsonAsString(node));
    JsonAsInt(node);
    if (!container) {
        JsonFind(node, "");
        Check(JsonFind(node, "x") == JsonEnd(node), "a leaf finds a member");
    }
}

// Returns whether the input parsed.
inline bool Exercise(const std::uint8_t* data, std::size_t size) {
    // The library reads NUL-terminated texts; the text ends at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    const unsigned seed = size == 0 ? 0 : data[0];

    JsonTextToDouble(text.c_str());
    JsonNode* root = JsonParse(text.c_str());
    if (root == nullptr) return false;
    Check(JsonNodeType(root) == kJsonArray || JsonNodeType(root) == kJsonObject,
          "a parsed root is not a container");

    // A deep copy of the unfetched tree writes what the tree itself writes.
    JsonNode copy{root->node->Clone()};
    const std::string copied = TakeText(JsonWriteFormatted(&copy));
    if (seed % 2 == 0) {
        Check(TakeText(JsonWriteFormatted(root)) == copied, "a copy writes differently");
        Walk(root, seed, 0);
    } else {
        Walk(root, seed, 0);
        Walk(&copy, seed, 0);
    }
    delete copy.node;

    // Once written, a tree is fully fetched, so writing it again gives the same text.
    const std::string first = TakeText(JsonWriteFormatted(root));
    Check(TakeText(JsonWriteFormatted(root)) == first, "writing twice differs");
    JsonNode fetchedCopy{root->node->Clone()};
    Check(TakeText(JsonWriteFormatted(&fetchedCopy)) == first, "a fetched copy writes differently");
    delete fetchedCopy.node;

    // Changes through the interface on a parsed tree.
    JsonNode* added = JsonNewString("added", text.substr(0, 16).c_str());
    const bool rootIsContainer =
        JsonNodeType(root) == kJsonArray || JsonNodeType(root) == kJsonObject;
    JsonPushBack(root, added);
    // A root that turned out malformed is a null node, which takes no children.
    if (!rootIsContainer) JsonDelete(added);
    JsonSetName(root, "root");
    for (JsonIterator it = JsonBegin(root); it != JsonEnd(root); ++it) {
        JsonNode* extra = JsonNew(kJsonObject);
        JsonPushBack(*it, extra);
        if (JsonNodeType(*it) != kJsonArray && JsonNodeType(*it) != kJsonObject) {
            JsonDelete(extra);
        }
        break;
    }
    std::string second = TakeText(JsonWriteFormatted(root));
    JsonDelete(root);

    // Whatever was written parses again without harm.
    JsonNode* again = JsonParse(second.c_str());
    if (again != nullptr) {
        Walk(again, seed + 1, 0);
        TakeText(JsonWriteFormatted(again));
        JsonDelete(again);
    }
    return true;
}

}  // namespace json_exercise
