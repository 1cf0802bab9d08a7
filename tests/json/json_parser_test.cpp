/*
 * Pins down how the JSON parser behaves. A text is prepared in one pass, accepted or refused by
 * its outer brackets, and then turned into a tree; number checks and unescaping are also called
 * directly. Children are split and strings unescaped when a node is first asked for them, so some
 * tests look at a node before and after that access. Each tree belongs to a NodePtr, and nodes
 * reached through Member or JsonBegin are borrowed from it, so the root must outlive them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "json/json_node.h"
#include "json_test_util.h"

namespace {

using namespace json_test;

struct PrepareCase {
    std::string input;
    std::string prepared;
};

TEST(JsonParserTest, PreparesTextInOnePass) {
    // An escaped quote becomes a backslash and 0x01, so a quote still standing marks a string
    // boundary. Literals are split after \x01 because a C++ hex escape takes in all hex digits
    // that follow, here the b.
    const PrepareCase cases[] = {
        {"[ 1,\t2 ,\r\n3 ]", "[1,2,3]"},
        {"{\"a b\": \" x\ty \"}", "{\"a b\":\" x\ty \"}"},
        {R"({"a": "\t"})", R"({"a":"\t"})"},
        {R"(["a\"b"])",
         "[\"a\\\x01"
         "b\"]"},
        {R"(["a\\"])", R"(["a\\"])"},
        {"[1, // one\n2]", "[1,# one#2]"},
        {"[1, # one\r\n2]", "[1,# one\r#2]"},
        {"[1, /* a\n b */ 2]", "[1,# a\n b #2]"},
        {"[1] // end", "[1]# end#"},
        {"[1] /* open", "[1]# open#"},
        {"[1] /*/", "[1]#/#"},
        {"[1] /x ]", "[1]"},
        {"[1] /", "[1]"},
        {"\xEF\xBB\xBF{}", ""},
        {"{\"a\":1}\x7F}", "{\"a\":1}"},
        {"[1,\x01 2]", "[1,"},
        // Raw 0x01 bytes are spelled as escapes, also after a backslash.
        {"[\"\xC3\xA9\x01\"]", "[\"\xC3\xA9\\u0001\"]"},
        {"[\"a\\\x01"
         "b\"]",
         "[\"a\\u0001b\"]"},
        {"[\"open", "[\"open"},
        // A backslash ending the input escapes nothing and does not read past it.
        {"[\"open\\", "[\"open\\"},
        {"", ""},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(JsonPrepareText(c.input), c.prepared);
    }
}

struct AcceptCase {
    const char* text;
    bool parses;
};

// Acceptance rests on the first and last characters of the prepared text, which must pair up. So
// [1],[2] passes, and so does an unterminated string followed by a bracket. \x80 cuts the text
// after a closing brace and passes; \x02 cuts it after a comma and fails.
TEST(JsonParserTest, AcceptsOnlyOneBracketedArrayOrObject) {
    const AcceptCase cases[] = {
        {"[1, 2]", true},
        {"[1, 2] x", false},
        {"{}", true},
        {"[]", true},
        {"  \n[1]\n  ", true},
        {"", false},
        {"// only a comment", false},
        {"/* one */ # two", false},
        {"[", false},
        {"{]", false},
        {"[}", false},
        {"\"text\"", false},
        {"42", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},
        {"{\"a\":\"cut\x01 here\"}", true},
        {"{\"a\":1,\x02\"b\":2}", false},
        {"{\"a\":1}\x80garbage", true},
        {"[\"unterminated]", true},
        {"[\"trailing backslash\\", false},
        {"{\"a\":{}} {\"b\":1}", true},
        {"[1],[2]", true},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.text);
        NodePtr root = Parse(c.text);
        EXPECT_EQ(root != nullptr, c.parses);
        if (root) {
            const JsonType type = JsonNodeType(root.get());
            EXPECT_TRUE(type == kJsonArray || type == kJsonObject);
        }
    }
}

// Several comments are joined with line feeds, and an empty one still counts, which gives the
// blank line between a and b.
TEST(JsonParserTest, LeadingCommentsBecomeTheRootComment) {
    NodePtr root = Parse("// note\n{\"a\":1}");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->node->comment, " note");

    root = Parse("/*a*/ /**/ /*b*/ [1]");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->node->comment, "a\n\nb");
}

TEST(JsonParserTest, CommentsBeforeChildrenAreKept) {
    NodePtr root = Parse("{ /* c */ \"a\": 1, \"b\": [ // x\n 2 ], \"n\" /* here */ : 3 }");
    ASSERT_NE(root, nullptr);
    JsonNode* a = Member(root.get(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->node->comment, " c ");
    JsonNode* b = Member(root.get(), "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((*JsonBegin(b))->node->comment, " x");
    EXPECT_EQ(JsonAsInt(*JsonBegin(b)), 2);
    // A mark between a name and its colon stays in the name.
    EXPECT_EQ(Member(root.get(), "n"), nullptr);
}

struct NumberCase {
    const char* text;
    bool valid;
};

// These are the parser's own rules, which differ from the JSON grammar. After a leading 0, digits
// are octal, so 017 passes and 018 fails, but -05 passes because the sign comes first. A lone
// point passes, a lone sign does not. 1e+ fails for lack of exponent digits, yet 0e+ passes.
TEST(JsonParserTest, ValidatesNumberTexts) {
    const NumberCase cases[] = {
        {"0", true},         {"7", true},      {"-0", true},     {"-05", true},   {"+1", true},
        {"+3", true},        {".", true},      {".5", true},     {"1.", true},    {"0.5", true},
        {"1e5", true},       {"1E+5", true},   {"1e-5", true},   {"0e5", true},   {"0e+", true},
        {"0x1F", true},      {"0x", true},     {"0xg", false},   {"017", true},   {"018", false},
        {"08", false},       {"00", false},    {"0a", false},    {"1e", false},   {"1e+", false},
        {"--1", false},      {"-.5", false},   {"-e1", false},   {"-", false},    {"+", false},
        {"1.2.3", false},    {"1e5.5", false}, {"1e5e5", false}, {"1.5e3", true}, {"12a", false},
        {"\xC3\xA9", false}, {"", false},      {"0e", false},    {"0ex", false},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(JsonValidateNumber(c.text), c.valid);
    }
}

struct TypeCase {
    const char* value;
    JsonType type;
    const char* text;
};

// A value that fits no type becomes a null node whose text is "null", so nil and 08 read alike. An
// empty value is null too, but with empty text. Numbers keep their spelling: 0x1F is not
// converted.
TEST(JsonParserTest, DecidesEachValueTypeFromItsText) {
    const TypeCase cases[] = {
        {"true", kJsonBoolean, "true"}, {"false", kJsonBoolean, "false"},
        {"TRUE", kJsonNull, "null"},    {"True", kJsonNull, "null"},
        {"NULL", kJsonNull, "null"},    {"null", kJsonNull, "null"},
        {"nil", kJsonNull, "null"},     {"0x1F", kJsonNumber, "0x1F"},
        {"017", kJsonNumber, "017"},    {".5", kJsonNumber, ".5"},
        {"-0", kJsonNumber, "-0"},      {"+3", kJsonNumber, "+3"},
        {"08", kJsonNull, "null"},      {"00", kJsonNull, "null"},
        {"1e", kJsonNull, "null"},      {"--1", kJsonNull, "null"},
        {"1.2.3", kJsonNull, "null"},   {"\"s\"", kJsonString, "s"},
        {"\"\"", kJsonString, ""},      {"\"open", kJsonNull, "null"},
        {"{}", kJsonObject, ""},        {"[]", kJsonArray, ""},
        {"[1", kJsonNull, "null"},      {"", kJsonNull, ""},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.value);
        NodePtr root = Parse(std::string("{\"m\":") + c.value + "}");
        ASSERT_NE(root, nullptr);
        JsonNode* m = Member(root.get(), "m");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(JsonNodeType(m), c.type);
        EXPECT_EQ(Take(JsonAsString(m)), c.text);
    }
}

TEST(JsonParserTest, AStringOfOneQuoteIsNoString) {
    // The value text is the lone quote before the closing brace.
    NodePtr root = Parse("{\"a\":\"}");
    ASSERT_NE(root, nullptr);
    JsonNode* a = Member(root.get(), "a");
    ASSERT_NE(a, nullptr);
    // The one quote is both first and last character, so a string must also be at least two
    // characters long.
    EXPECT_EQ(JsonNodeType(a), kJsonNull);
    EXPECT_EQ(Take(JsonAsString(a)), "null");
    EXPECT_EQ(Write(root.get()), "{\n\t\"a\" : null\n}");
}

struct UnescapeCase {
    std::string raw;
    std::string text;
    bool escaped;
};

TEST(JsonParserTest, UnescapesEveryEscapeFormToOneByte) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the expected strings. The digits stand in a separate
    // literal because \0 followed by octal digits would be one longer escape.
    const UnescapeCase cases[] = {
        {"plain", "plain", false},
        {"\\u0041", "A", true},
        {"\\u00e9", "\xE9", true},
        {"\\u00E9", "\xE9", true},
        {"\\u4e2d", "\x2D", true},
        {"\\u004",
         "\0"s
         "004",
         true},
        {"a\\u41",
         "a\0"s
         "41",
         true},
        {"\\x41z", "Az", true},
        {"\\x41",
         "\0"s
         "41",
         true},
        {"\\x4",
         "\0"s
         "4",
         true},
        {"\\101z", "Az", true},
        {"\\101",
         "\0"s
         "01",
         true},
        {"\\777z",
         "\xFF"s
         "z",
         true},
        {"\\t\\n\\r\\b\\f\\v", "\t\n\r\b\f\v", true},
        {"\\\\\\/", "\\/", true},
        {"\\\x01", "\"", true},
        {"\\q\\'", "q'", true},
        {"\\u00zz", "3", true},
        {"end\\", "end", true},
        {"\\", "", true},
    };
    for (const UnescapeCase& c : cases) {
        SCOPED_TRACE(c.raw);
        // The flag starts with the wrong value, so the test fails if JsonUnescape leaves it unset
        // on either outcome.
        bool escaped = !c.escaped;
        EXPECT_EQ(JsonUnescape(c.raw, &escaped), c.text);
        EXPECT_EQ(escaped, c.escaped);
    }
}

TEST(JsonParserTest, StringValuesAreUnescapedWhenRead) {
    NodePtr root = Parse(R"({"u":"x\u0041","x":"y\x41","q":"a\"b","name\"q":"v"})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(MemberText(root.get(), "u"), "xA");
    // An x escape ending the text reads as a NUL byte, so the C text ends there.
    EXPECT_EQ(MemberText(root.get(), "x"), "y");
    // The read above stored the unescaped content in the node: y, NUL, 4 and 1. Without the
    // explicit length the expected string would stop at the NUL.
    EXPECT_EQ(Member(root.get(), "x")->node->value, std::string("y\0"
                                                                "41",
                                                                4));
    EXPECT_EQ(MemberText(root.get(), "q"), "a\"b");
    EXPECT_EQ(MemberText(root.get(), "name\"q"), "v");
}

TEST(JsonParserTest, ANameEndingInABackslashStaysInsideItsText) {
    // The character before the colon is dropped, leaving a backslash at the name's end.
    NodePtr root = Parse(R"({xab\c:1})");
    ASSERT_NE(root, nullptr);
    JsonIterator it = JsonBegin(root.get());
    ASSERT_NE(it, JsonEnd(root.get()));
    // The name text xab\c loses its first and last characters, leaving ab\, and unescaping then
    // drops the final backslash.
    EXPECT_EQ(Take(JsonName(*it)), "ab");
    EXPECT_EQ(JsonAsInt(*it), 1);
}

TEST(JsonParserTest, NameQuotesAreNotChecked) {
    NodePtr root = Parse("{xay:1,:2,\"b\":3}");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "a")), 1);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "")), 2);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "b")), 3);
}

// A container is split when its children are first asked for, so bad contents do not stop the
// parse. One bad member discards the whole container: in nocolon even the well-formed a is gone.
TEST(JsonParserTest, MalformedContainersTurnNullWhenFetched) {
    NodePtr root = Parse(R"({"ok":[1,{"a":1},[2]],"colon":[1,"k":2],"nocolon":{"a":1,"b"},
                            "bare":{"a"},"after":1})");
    ASSERT_NE(root, nullptr);

    JsonNode* ok = Member(root.get(), "ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(JsonEnd(ok) - JsonBegin(ok), 3);

    for (const char* name : {"colon", "nocolon", "bare"}) {
        SCOPED_TRACE(name);
        JsonNode* bad = Member(root.get(), name);
        ASSERT_NE(bad, nullptr);
        // Must come before the first JsonFind: until then the type follows from the brackets, and
        // the search turns the node to null.
        EXPECT_NE(JsonNodeType(bad), kJsonNull);
        EXPECT_EQ(JsonFind(bad, "a"), nullptr);
        EXPECT_EQ(JsonFind(bad, "a"), JsonEnd(bad));
        EXPECT_EQ(JsonNodeType(bad), kJsonNull);
        EXPECT_EQ(Take(JsonAsString(bad)), "");
    }
    EXPECT_EQ(JsonAsInt(Member(root.get(), "after")), 1);

    // The root itself: the parse succeeds, the first search finds nothing.
    NodePtr object = Parse(R"({"a":1,"b"})");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(JsonFind(object.get(), "a"), JsonEnd(object.get()));
}

// What follows the last comma counts as an element too, so [1,,2,] has four, the second and fourth
// empty.
TEST(JsonParserTest, EmptyElementsAndMissingValuesAreNullNodesWithoutText) {
    NodePtr root = Parse(R"({"list":[1,,2,],"a":,"b":})");
    ASSERT_NE(root, nullptr);
    JsonNode* list = Member(root.get(), "list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(JsonEnd(list) - JsonBegin(list), 4);
    JsonIterator it = JsonBegin(list);
    EXPECT_EQ(JsonAsInt(it[0]), 1);
    EXPECT_EQ(JsonNodeType(it[1]), kJsonNull);
    EXPECT_EQ(Take(JsonAsString(it[1])), "");
    EXPECT_EQ(JsonAsInt(it[2]), 2);
    EXPECT_EQ(JsonNodeType(it[3]), kJsonNull);
    for (const char* name : {"a", "b"}) {
        JsonNode* m = Member(root.get(), name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(JsonNodeType(m), kJsonNull);
        EXPECT_EQ(Take(JsonAsString(m)), "");
    }
}

// The escaped quote in g does not close its string, so the comma and colon after it stay text.
TEST(JsonParserTest, SeparatorsInsideStringsAndNestedContainersAreSkipped) {
    NodePtr root = Parse(R"({"a":"x,y:z","b":{"c":[1,2],"d":"]}"},"e":[{"f":","}],"g":"\",:"})");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(MemberText(root.get(), "a"), "x,y:z");
    JsonNode* b = Member(root.get(), "b");
    EXPECT_EQ(MemberText(b, "d"), "]}");
    EXPECT_EQ(JsonEnd(Member(b, "c")) - JsonBegin(Member(b, "c")), 2);
    JsonNode* e = Member(root.get(), "e");
    EXPECT_EQ(MemberText(*JsonBegin(e), "f"), ",");
    EXPECT_EQ(MemberText(root.get(), "g"), "\",:");
}

TEST(JsonParserTest, NestingBeyondTheBoundEndsInANullNode) {
    const int levels = 20000;
    NodePtr root = Parse(std::string(levels, '[') + std::string(levels, ']'));
    ASSERT_NE(root, nullptr);
    JsonNode* node = root.get();
    std::uint32_t depth = 0;
    // Follows first children until a node has none. Without a bound this would end 19999 steps
    // down, at the innermost empty array, not at a null node.
    while (JsonBegin(node) != JsonEnd(node)) {
        node = *JsonBegin(node);
        ++depth;
    }
    EXPECT_EQ(depth, kJsonMaxDepth);
    EXPECT_EQ(JsonNodeType(node), kJsonNull);

    // Writing walks the whole tree; it stops at the bound as well.
    std::string nested;
    for (int i = 0; i < levels; ++i) nested += "{\"a\":";
    NodePtr again = Parse(nested + "1" + std::string(levels, '}'));
    ASSERT_NE(again, nullptr);
    const std::string objects = Write(again.get());
    // Each level writes two lines indented by at most its depth, so the size grows with the square
    // of the bound; the factor ten leaves room for names and brackets.
    EXPECT_LT(objects.size(), 10u * kJsonMaxDepth * kJsonMaxDepth);

    // The inner brackets do not pair up but the outermost characters do, so the parse goes ahead.
    // No text is compared; both calls just have to return.
    NodePtr mixed = Parse("[" + std::string(levels, '{') + "\"a\":[" + std::string(levels, ']'));
    ASSERT_NE(mixed, nullptr);
    Write(mixed.get());
}

TEST(JsonParserTest, EscapedQuotesParseOnSeveralThreadsAtOnce) {
    const std::string text = R"({"a":"say \"hi\"","b":[1,"\"",{"c\"":"d"}]})";
    const std::string expected =
        "{\n\t\"a\" : \"say \\\"hi\\\"\",\n\t\"b\" : [\n\t\t1,\n\t\t\"\\\"\",\n\t\t{\n"
        "\t\t\t\"c\\\"\" : \"d\"\n\t\t}\n\t]\n}";
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                NodePtr root = Parse(text);
                if (!root || Write(root.get()) != expected ||
                    MemberText(root.get(), "a") != "say \"hi\"") {
                    // Each thread counts in its own element, so no lock is needed, and the counts
                    // are compared only after all threads are joined.
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
