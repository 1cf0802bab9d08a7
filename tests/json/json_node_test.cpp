/*
 * Fixes the rules for reading, searching, changing and sharing JSON nodes. The tests go through
 * the library's public functions and look into the internal node behind a handle where those
 * functions show nothing, as for sharing counts, capacity and lazy fetching. Trees come from short
 * literal documents or are built node by node.
 */
#include "json/json_node.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>

#include "json/json.h"
#include "json_test_util.h"

namespace {

using namespace json_test;

TEST(JsonNodeTest, NullHandlesGiveFreshEmptyTextsAndNoOps) {
    // Even a null handle yields a text the caller owns and must release with JsonFree, so callers
    // need no special case.
    for (char* text : {JsonName(nullptr), JsonAsString(nullptr), JsonWriteFormatted(nullptr)}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
        JsonFree(text);
    }
    EXPECT_EQ(JsonAsInt(nullptr), 0);
    EXPECT_EQ(JsonNodeType(nullptr), kJsonNull);
    EXPECT_EQ(JsonParse(nullptr), nullptr);
    // Find, begin and end all give null here, so a comparison with the end works and a loop over
    // the children runs zero times.
    EXPECT_EQ(JsonFind(nullptr, "a"), nullptr);
    EXPECT_EQ(JsonBegin(nullptr), nullptr);
    EXPECT_EQ(JsonEnd(nullptr), nullptr);
    JsonDelete(nullptr);
    JsonFree(nullptr);
    JsonSetName(nullptr, "a");
    JsonPushBack(nullptr, nullptr);

    NodePtr object(JsonNew(kJsonObject));
    JsonPushBack(object.get(), nullptr);
    JsonSetName(object.get(), nullptr);
    EXPECT_EQ(Take(JsonName(object.get())), "");
    EXPECT_EQ(Write(object.get()), "{}");
}

TEST(JsonNodeTest, NewStringReadsNullTextsAsEmpty) {
    NodePtr node(JsonNewString(nullptr, nullptr));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(JsonNodeType(node.get()), kJsonString);
    EXPECT_EQ(Take(JsonName(node.get())), "");
    EXPECT_EQ(Take(JsonAsString(node.get())), "");
    // The value 6 is no type that JsonNew can make, and the answer is null instead of a node.
    EXPECT_EQ(JsonNew(static_cast<JsonType>(6)), nullptr);
}

// One member with both of its readings, as an integer and as text.
struct IntCase {
    const char* member;
    std::int32_t asInt;
    const char* asString;
};

// The integer comes from the leading decimal number, cut toward zero and held within 32 bits:
// "-3.7" gives -3, "2.5e3x" gives 2500 and "3000000000" gives INT_MAX. Hexadecimal stops at the x
// and gives 0, and a leading zero does not mean octal. The text keeps the document's spelling, so
// 012 reads as 12 but is returned as "012". Arrays and objects give 0 and an empty text.
TEST(JsonNodeTest, ReadsMembersAsIntegersAndTexts) {
    NodePtr root = Parse(R"({
        "neg": "-3.7", "tail": "12abc", "hex": "0x1F", "yes": true, "no": false,
        "obj": {"a": 1}, "arr": [1], "nil": null, "negzero": -0, "space": "  7",
        "word": "abc", "inf": "inf", "nan": "nan", "huge": 1e400, "tiny": "1e-400",
        "minushuge": -1e400, "big": "3000000000", "small": "-3000000000",
        "max": 2147483647, "min": -2147483648, "hexnum": 0x1F, "octal": 012,
        "frac": 1.9, "negfrac": -1.9, "plus": +3, "dot": .5, "exp": "2.5e3x"
    })");
    ASSERT_NE(root, nullptr);
    const IntCase cases[] = {
        {"neg", -3, "-3.7"},
        {"tail", 12, "12abc"},
        {"hex", 0, "0x1F"},
        {"yes", 1, "true"},
        {"no", 0, "false"},
        {"obj", 0, ""},
        {"arr", 0, ""},
        {"nil", 0, "null"},
        {"negzero", 0, "-0"},
        {"space", 7, "  7"},
        {"word", 0, "abc"},
        {"inf", 0, "inf"},
        {"nan", 0, "nan"},
        {"huge", INT_MAX, "1e400"},
        {"tiny", 0, "1e-400"},
        {"minushuge", INT_MIN, "-1e400"},
        {"big", INT_MAX, "3000000000"},
        {"small", INT_MIN, "-3000000000"},
        {"max", INT_MAX, "2147483647"},
        {"min", INT_MIN, "-2147483648"},
        {"hexnum", 0, "0x1F"},
        {"octal", 12, "012"},
        {"frac", 1, "1.9"},
        {"negfrac", -1, "-1.9"},
        {"plus", 3, "+3"},
        {"dot", 0, ".5"},
        {"exp", 2500, "2.5e3x"},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.member);
        JsonNode* member = Member(root.get(), c.member);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(JsonAsInt(member), c.asInt);
        EXPECT_EQ(Take(JsonAsString(member)), c.asString);
    }
}

struct DecimalCase {
    const char* text;
    double value;
};

// Reading stops at the first character that cannot continue a decimal number, and without digits
// the result is 0. An exponent without digits is dropped, so "1e+" is 1. Too large a value becomes
// infinity and too small a one 0, while a zero stays 0 whatever its exponent, as in "0e999999".
TEST(JsonNodeTest, TextToDoubleReadsTheLeadingDecimalNumberOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    const DecimalCase cases[] = {
        {"12", 12},
        {"  \t\n-3.5", -3.5},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {".", 0},
        {"1.", 1},
        {".25", 0.25},
        {"1e3", 1000},
        {"1e", 1},
        {"1e+", 1},
        {"2E-2", 0.02},
        {"0x1F", 0},
        {"inf", 0},
        {"-infinity", 0},
        {"nan", 0},
        {"1,5", 1},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0},
        {"0e999999", 0},
        {"1.5e99999999999999999999", inf},
        {"0.1", 0.1},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The comparison is exact, so the result must be the very double the compiler makes of the
        // literal; close is not enough.
        EXPECT_EQ(JsonTextToDouble(c.text), c.value);
    }
    EXPECT_EQ(JsonTextToDouble(nullptr), 0);
}

// Of the two members named a, the first wins, giving 1 and not 3, and case matters. The search
// takes the unescaped name: a"b is found, while the spelling with the backslash is not.
TEST(JsonNodeTest, FindReturnsTheFirstExactMatchAndEndOtherwise) {
    NodePtr root = Parse(R"({"a":1,"A":2,"a":3,"a\"b":4,"s":"x"})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "a")), 1);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "A")), 2);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "a\"b")), 4);
    EXPECT_EQ(Member(root.get(), "b"), nullptr);
    EXPECT_EQ(Member(root.get(), "a\\\"b"), nullptr);

    JsonNode* s = Member(root.get(), "s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(JsonFind(s, "x"), nullptr);
    // On a leaf both sides are null, so the usual test against the end still reports a miss.
    EXPECT_EQ(JsonFind(s, "x"), JsonEnd(s));
    EXPECT_EQ(JsonBegin(s), nullptr);
}

TEST(JsonNodeTest, MemberNamesAreStoredUnescaped) {
    NodePtr root = Parse(R"({"a\"b":1,"plain":2})");
    ASSERT_NE(root, nullptr);
    JsonIterator it = JsonBegin(root.get());
    ASSERT_NE(it, JsonEnd(root.get()));
    EXPECT_EQ(Take(JsonName(*it)), "a\"b");
    // The flag records that the name was written with an escape in the document; the stored name
    // no longer shows it.
    EXPECT_TRUE((*it)->node->nameEscaped);
    EXPECT_FALSE(it[1]->node->nameEscaped);
}

TEST(JsonNodeTest, IteratesChildrenInDocumentOrder) {
    NodePtr root = Parse(R"([1, {"a": 2}, [3], "s", true, null])");
    ASSERT_NE(root, nullptr);
    const JsonType expected[] = {kJsonNumber, kJsonObject,  kJsonArray,
                                 kJsonString, kJsonBoolean, kJsonNull};
    std::size_t i = 0;
    for (JsonIterator it = JsonBegin(root.get()); it != JsonEnd(root.get()); ++it, ++i) {
        // Stops before expected is read past its end, should the array yield too many children.
        ASSERT_LT(i, std::size(expected));
        EXPECT_EQ(JsonNodeType(*it), expected[i]);
        EXPECT_EQ(Take(JsonName(*it)), "");
    }
    EXPECT_EQ(i, std::size(expected));
    // Nested members are reached by searching again in the child.
    EXPECT_EQ(JsonAsInt(Member(JsonBegin(root.get())[1], "a")), 2);
}

// A container takes over a pushed child, but a leaf refuses it. The caller then still owns the
// child and has to delete it, or it leaks.
TEST(JsonNodeTest, PushBackOntoALeafLeavesTheChildWithTheCaller) {
    NodePtr leaf(JsonNewString("n", "v"));
    JsonNode* child = JsonNewString("c", "d");
    JsonPushBack(leaf.get(), child);
    EXPECT_EQ(JsonBegin(leaf.get()), nullptr);
    EXPECT_EQ(Take(JsonAsString(child)), "d");
    JsonDelete(child);
    EXPECT_EQ(Write(leaf.get()), "");
}

// The first push makes room for 8 children and the ninth doubles that to 16. A clone holds just
// the 9 in use and starts with a count of its own.
TEST(JsonNodeTest, ChildrenGrowByDoublingAndCopiesAreExact) {
    NodePtr array(JsonNew(kJsonArray));
    for (int i = 0; i < 9; ++i) JsonPushBack(array.get(), JsonNewString("", "x"));
    const JsonChildren* children = array->node->children;
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->size, 9u);
    EXPECT_EQ(children->capacity, 16u);

    JsonInternalNode* copy = array->node->Clone();
    EXPECT_EQ(copy->children->size, 9u);
    EXPECT_EQ(copy->children->capacity, 9u);
    EXPECT_EQ(copy->refCount, 1u);
    // Different node addresses show that the clone has its own children instead of sharing them.
    EXPECT_NE(copy->children->items[0]->node, children->items[0]->node);
    // Clone returns a bare internal node without a handle, so it is deleted directly and not
    // through JsonDelete.
    delete copy;

    NodePtr empty(JsonNew(kJsonArray));
    EXPECT_EQ(empty->node->children->capacity, 0u);
    JsonPushBack(empty.get(), JsonNewString("", "x"));
    EXPECT_EQ(empty->node->children->capacity, 8u);
}

// A node with a count above 1 is copied before a change, and the changing handle moves to the
// copy. The other handle keeps the old node with its count lowered by one.
TEST(JsonNodeTest, ChangingASharedNodeSplitsItFirst) {
    NodePtr first(JsonNew(kJsonObject));
    JsonPushBack(first.get(), JsonNewString("a", "1"));
    // A second handle onto the same node, as copy-on-write sharing makes it.
    NodePtr second(new JsonNode{first->node});
    // The handle was made by hand, so the count must be raised by hand too. Left at 1, the node
    // would look unshared, and changes through second would show in first.
    ++first->node->refCount;

    // This call makes the split, as the count is 2. The push after it works on a node that second
    // already has to itself.
    JsonSetName(second.get(), "renamed");
    JsonPushBack(second.get(), JsonNewString("b", "2"));
    EXPECT_NE(first->node, second->node);
    EXPECT_EQ(first->node->refCount, 1u);
    EXPECT_EQ(Take(JsonName(first.get())), "");
    EXPECT_EQ(Take(JsonName(second.get())), "renamed");
    EXPECT_EQ(Write(first.get()), "{\n\t\"a\" : \"1\"\n}");
    EXPECT_EQ(Write(second.get()), "{\n\t\"a\" : \"1\",\n\t\"b\" : \"2\"\n}");

    // Searching splits too, so iterators never point into a node another handle sees.
    NodePtr third(new JsonNode{first->node});
    ++first->node->refCount;
    JsonIterator it = JsonFind(third.get(), "a");
    EXPECT_NE(third->node, first->node);
    EXPECT_EQ(Take(JsonAsString(*it)), "1");
}

// Parsing leaves the root unfetched, and looking up a member fetches only the level searched.
// Reading code therefore fetches the root but leaves data and msg untouched until something looks
// inside them.
TEST(JsonNodeTest, ParsingIsLazyAlongThePathThatIsRead) {
    NodePtr root = Parse(R"({"code":200,"data":{"list":[{"id":1},{"id":2}]},"msg":"ok"})");
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->node->fetched);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "code")), 200);
    EXPECT_TRUE(root->node->fetched);
    JsonNode* data = Member(root.get(), "data");
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(data->node->fetched);
    // Finding a member does not fetch it, so this check does not disturb what it measures.
    EXPECT_FALSE(Member(root.get(), "msg")->node->fetched);

    JsonNode* list = Member(data, "list");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(data->node->fetched);
    // Once fetched, the node keeps nothing in value; its content is held by the children.
    EXPECT_TRUE(data->node->value.empty());
    EXPECT_FALSE(list->node->fetched);
    // The index picks the second element, and the lookup in it fetches one level further down.
    EXPECT_EQ(JsonAsInt(Member(JsonBegin(list)[1], "id")), 2);
}

}  // namespace
