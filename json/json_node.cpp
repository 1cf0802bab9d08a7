/*
 * Implements the public handle functions on top of reference-counted nodes and turns memory
 * failures into null, false or no effect instead of exceptions. A function that edits a node or
 * hands out its slots first passes through SplitIfShared, which gives the handle a private deep
 * copy when the node is shared; plain reads skip that step. Parsed containers hold raw text until
 * Fetch splits them, so searching and iterating fetch before they look at the children. Ownership
 * runs downward: the last released handle deletes the node, which deletes its children array,
 * which releases the handles inside.
 */
#include "json/json_node.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr std::uint32_t kFirstCapacity = 8;

// A fresh NUL-terminated heap copy; null only when memory runs out.
char* CopyText(std::string_view text) {
    // Comes from malloc because JsonFree releases it with free; new[] would not match.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    // An empty view may carry a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

std::string_view TextOrEmpty(const char* text) {
    // Building a string_view from a null pointer is undefined, hence the test first.
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// Takes the node over in either case: on failure it is deleted here, so callers just pass the null
// on.
JsonNode* NewHandle(JsonInternalNode* node) {
    JsonNode* handle = new (std::nothrow) JsonNode{node};
    if (handle == nullptr) delete node;
    return handle;
}

// Splits a shared node before it is changed or searched; false when the copy cannot be made.
bool SplitIfShared(JsonNode* handle) {
    try {
        // MakeUnique touches the handle only after the copy is complete, so after a bad_alloc it
        // still points at the shared node with the count unchanged.
        JsonInternalNode::MakeUnique(handle);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

JsonChildren::~JsonChildren() {
    // Releasing a child may destroy its node and so its own children; the recursion goes as deep
    // as the tree.
    for (std::uint32_t i = 0; i < size; ++i) JsonReleaseHandle(items[i]);
    delete[] items;
}

bool JsonChildren::Reserve(std::uint32_t n) {
    if (n == 0) return true;
    // Overwrites items without freeing it, so the array must not have storage yet.
    items = new (std::nothrow) JsonNode*[n];
    if (items == nullptr) return false;
    capacity = n;
    return true;
}

bool JsonChildren::Append(JsonNode* child) {
    if (size == capacity) {
        // Beyond this capacity the doubling would wrap around to a smaller number and the memcpy
        // below would overrun the new array.
        if (capacity > UINT32_MAX / 2) return false;
        // From empty the capacities run 8, 16, 32; after Reserve(3) the next growth gives 6.
        std::uint32_t grown = capacity == 0 ? kFirstCapacity : capacity * 2;
        JsonNode** larger = new (std::nothrow) JsonNode*[grown];
        if (larger == nullptr) return false;
        if (size != 0) std::memcpy(larger, items, size * sizeof(JsonNode*));
        // Freed only once the larger array is filled, which keeps a failed growth harmless. Slots
        // handed out earlier pointed into this block and end here.
        delete[] items;
        items = larger;
        capacity = grown;
    }
    items[size++] = child;
    return true;
}

JsonInternalNode::~JsonInternalNode() { delete children; }

void JsonInternalNode::MakeUnique(JsonNode* handle) {
    JsonInternalNode* node = handle->node;
    if (node->refCount <= 1) return;
    // Cloned before the count drops, because Clone may throw. The count was at least 2, so another
    // holder remains and the old node need not be deleted.
    JsonInternalNode* copy = node->Clone();
    --node->refCount;
    handle->node = copy;
}

// Recurses through the children, so the copy shares no node with the original. An unfetched
// container is copied as raw text with fetched still false, and each side splits its own text
// later.
JsonInternalNode* JsonInternalNode::Clone() const {
    auto* copy = new JsonInternalNode;
    try {
        copy->type = type;
        copy->name = name;
        copy->nameEscaped = nameEscaped;
        copy->value = value;
        copy->valueEscaped = valueEscaped;
        copy->number = number;
        copy->fetched = fetched;
        copy->comment = comment;
        copy->depth = depth;
        if (children != nullptr) {
            copy->children = new JsonChildren;
            // With all slots reserved, the Append calls below never have to grow, so their result
            // needs no check.
            if (!copy->children->Reserve(children->size)) throw std::bad_alloc();
            for (std::uint32_t i = 0; i < children->size; ++i) {
                JsonInternalNode* child = children->items[i]->node->Clone();
                JsonNode* handle = NewHandle(child);
                if (handle == nullptr) throw std::bad_alloc();
                copy->children->Append(handle);
            }
        }
    } catch (...) {
        // The destructor also releases the children appended so far; a child whose handle failed
        // was already deleted by NewHandle.
        delete copy;
        throw;
    }
    return copy;
}

void JsonInternalNode::MakeNull() {
    type = kJsonNull;
    value = "null";
    fetched = true;
    delete children;
    children = nullptr;
}

void JsonInternalNode::MakeEmptyNull() {
    type = kJsonNull;
    // Clearing allocates nothing, so Fetch can call this while handling a bad_alloc.
    value.clear();
    fetched = true;
    delete children;
    children = nullptr;
}

JsonIterator JsonInternalNode::FindChild(std::string_view childName) {
    // Must precede the type test, since fetching can turn a malformed container into a null node.
    Fetch();
    if (!IsContainer() || children == nullptr) return nullptr;
    JsonNode** end = children->items + children->size;
    // Linear search in document order, so with duplicate names the first wins. In an empty
    // container without storage both items and end are null, and the result still equals JsonEnd.
    for (JsonNode** it = children->items; it != end; ++it) {
        if ((*it)->node->name == childName) return it;
    }
    return end;
}

void JsonReleaseHandle(JsonNode* handle) {
    JsonInternalNode* node = handle->node;
    if (node != nullptr && --node->refCount == 0) delete node;
    delete handle;
}

JsonNode* JsonParse(const char* text) {
    if (text == nullptr) return nullptr;
    try {
        return NewHandle(JsonParseText(text));
    } catch (const std::invalid_argument&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

JsonNode* JsonNew(JsonType type) {
    // The enumeration has an 8-bit base, so a caller can pass values past the last enumerator.
    if (type > kJsonObject) return nullptr;
    auto* node = new (std::nothrow) JsonInternalNode;
    if (node == nullptr) return nullptr;
    node->type = type;
    // There is no text to parse, so Fetch must leave the node alone.
    node->fetched = true;
    if (node->IsContainer()) {
        node->children = new (std::nothrow) JsonChildren;
        if (node->children == nullptr) {
            delete node;
            return nullptr;
        }
    }
    return NewHandle(node);
}

JsonNode* JsonNewString(const char* name, const char* value) {
    auto* node = new (std::nothrow) JsonInternalNode;
    if (node == nullptr) return nullptr;
    try {
        node->type = kJsonString;
        node->name = TextOrEmpty(name);
        node->value = TextOrEmpty(value);
    } catch (const std::bad_alloc&) {
        delete node;
        return nullptr;
    }
    node->nameEscaped = true;
    node->valueEscaped = true;
    // The value already is the plain content. Without this flag Fetch would strip its first and
    // last characters as quotes, turning abc into b.
    node->fetched = true;
    return NewHandle(node);
}

void JsonDelete(JsonNode* node) {
    if (node != nullptr) JsonReleaseHandle(node);
}

void JsonFree(char* text) { std::free(text); }

char* JsonName(const JsonNode* node) {
    if (node == nullptr) return CopyText({});
    // Needs no Fetch: names are unescaped when the node is created.
    return CopyText(node->node->name);
}

char* JsonAsString(JsonNode* node) {
    if (node == nullptr) return CopyText({});
    JsonInternalNode* n = node->node;
    // Strips a string's quotes and decodes its escapes before the value is copied.
    n->Fetch();
    if (n->IsContainer()) return CopyText({});
    return CopyText(n->value);
}

std::int32_t JsonAsInt(JsonNode* node) {
    if (node == nullptr) return 0;
    JsonInternalNode* n = node->node;
    n->Fetch();
    switch (n->type) {
        case kJsonString:
            // A string is converted on each call and the result left in number: "12.9" gives 12
            // and "-3.7" gives -3. The text itself stays.
            n->number.real = JsonReadDecimal(n->value);
            return JsonTruncateToInt32(n->number.real);
        case kJsonBoolean:
            return n->number.boolean != 0 ? 1 : 0;
        case kJsonNumber:
            return JsonTruncateToInt32(n->number.real);
        default:
            return 0;
    }
}

JsonType JsonNodeType(const JsonNode* node) {
    return node == nullptr ? kJsonNull : node->node->type;
}

char* JsonWriteFormatted(JsonNode* node) {
    if (node == nullptr || !node->node->IsContainer()) return CopyText({});
    try {
        std::string output;
        output.reserve(2048);
        node->node->Write(0, true, output);
        return CopyText(output);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void JsonSetName(JsonNode* node, const char* name) {
    if (node == nullptr || !SplitIfShared(node)) return;
    try {
        // Assigned before the flag, so a failed allocation leaves both the old name and its flag.
        node->node->name = TextOrEmpty(name);
        node->node->nameEscaped = true;
    } catch (const std::bad_alloc&) {
    }
}

void JsonPushBack(JsonNode* parent, JsonNode* child) {
    if (parent == nullptr || child == nullptr || !SplitIfShared(parent)) return;
    JsonInternalNode* p = parent->node;
    // Returns without releasing the child, which still belongs to the caller here.
    if (!p->IsContainer()) return;
    if (p->children == nullptr) {
        p->children = new (std::nothrow) JsonChildren;
        if (p->children == nullptr) {
            JsonReleaseHandle(child);
            return;
        }
    }
    // The parent took the child over; when it cannot hold it the child is released rather
    // than leaked, since the caller no longer owns it.
    if (!p->children->Append(child)) JsonReleaseHandle(child);
}

JsonIterator JsonFind(JsonNode* node, const char* name) {
    if (node == nullptr || !SplitIfShared(node)) return nullptr;
    return node->node->FindChild(TextOrEmpty(name));
}

JsonIterator JsonBegin(JsonNode* node) {
    // JsonBegin and JsonEnd both split, but after the first call the node is unshared and the
    // second copies nothing, so both slots come from the same array.
    if (node == nullptr || !SplitIfShared(node)) return nullptr;
    JsonInternalNode* n = node->node;
    n->Fetch();
    if (!n->IsContainer() || n->children == nullptr) return nullptr;
    return n->children->items;
}

JsonIterator JsonEnd(JsonNode* node) {
    if (node == nullptr || !SplitIfShared(node)) return nullptr;
    JsonInternalNode* n = node->node;
    n->Fetch();
    if (!n->IsContainer() || n->children == nullptr) return nullptr;
    return n->children->items + n->children->size;
}

double JsonTextToDouble(const char* text) { return JsonReadDecimal(TextOrEmpty(text)); }
