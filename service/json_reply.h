// A parsed reply of the portal or the store, released with the object.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "json/json.h"

class JsonReply {
public:
    explicit JsonReply(const std::string& text);
    ~JsonReply();
    JsonReply(const JsonReply&) = delete;
    JsonReply& operator=(const JsonReply&) = delete;

    bool valid() const { return root_ != nullptr; }
    JsonNode* root() const { return root_; }

    // The member at path below the root; null when it or a step is missing.
    JsonNode* Find(std::initializer_list<const char*> path) const;
    bool Has(std::initializer_list<const char*> path) const { return Find(path) != nullptr; }
    // The member's text; nullopt when it is missing.
    std::optional<std::string> Text(std::initializer_list<const char*> path) const;
    // The member as an integer; nullopt when it is missing.
    std::optional<int> Int(std::initializer_list<const char*> path) const;

    static std::string TextOf(JsonNode* node);

private:
    JsonNode* root_;
};
