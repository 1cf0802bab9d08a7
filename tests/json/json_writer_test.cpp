/*
 * Checks the text the JSON writer produces, both for trees built by hand and for parsed documents.
 * How a string is written depends on its history: one never read is copied as it stood in the
 * input, while one that was read or built is written from its content. Some tests therefore write
 * a tree before reading from it, and others parse the result again to see that nothing was lost or
 * added.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "json/json_node.h"
#include "json_test_util.h"

namespace {

using namespace json_test;

TEST(JsonWriterTest, WritesABuiltRequestWithTabsAndLineFeeds) {
    NodePtr root(JsonNew(kJsonObject));
    JsonPushBack(root.get(), JsonNewString("a", "1"));
    JsonPushBack(root.get(), JsonNewString("b", "x"));
    EXPECT_EQ(Write(root.get()), "{\n\t\"a\" : \"1\",\n\t\"b\" : \"x\"\n}");

    NodePtr request(JsonNew(kJsonObject));
    JsonPushBack(request.get(), JsonNewString("cmd", "login"));
    // A raw pointer is enough here: JsonPushBack hands the node to its parent, and request then
    // frees the whole tree. The array pushed into it has no name and is written with an empty one.
    JsonNode* data = JsonNew(kJsonObject);
    JsonSetName(data, "data");
    JsonPushBack(data, JsonNewString("user", "u"));
    JsonPushBack(data, JsonNew(kJsonArray));
    JsonPushBack(request.get(), data);
    EXPECT_EQ(
        Write(request.get()),
        "{\n\t\"cmd\" : \"login\",\n\t\"data\" : {\n\t\t\"user\" : \"u\",\n\t\t\"\" : []\n\t}\n}");
}

struct WriteCase {
    const char* document;
    const char* written;
};

// Numbers keep their spelling, so 1.50 does not become 1.5, while TRUE is not a literal and comes
// out as null. A block comment is split into lines one tab deeper than its marks, and the carriage
// return before the line feed is dropped.
TEST(JsonWriterTest, WritesParsedDocumentsBackInItsOwnFormat) {
    const WriteCase cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"[{}]", "[\n\t{}\n]"},
        {"[[],{}]", "[\n\t[],\n\t{}\n]"},
        {R"({"a":0x1F,"b":1.50,"c":-0,"d":+3,"e":true,"f":null,"g":TRUE})",
         "{\n\t\"a\" : 0x1F,\n\t\"b\" : 1.50,\n\t\"c\" : -0,\n\t\"d\" : +3,\n\t\"e\" : true,"
         "\n\t\"f\" : null,\n\t\"g\" : null\n}"},
        // Empty elements, missing values and malformed containers write nothing.
        {"[1,,2]", "[\n\t1,\n\t,\n\t2\n]"},
        {R"({"a":,"b":[1,"k":2],"c":{"x"}})", "{\n\t\"a\" : ,\n\t\"b\" : ,\n\t\"c\" : \n}"},
        {R"({"a":1,"b"})", ""},
        // Strings never read are copied as they stood, escapes and all.
        {R"({"s":"a\tb\u00e9\"q\/","r":"\x41\101"})",
         "{\n\t\"s\" : \"a\\tb\\u00e9\\\"q\\/\",\n\t\"r\" : \"\\x41\\101\"\n}"},
        {"{\"s\":\"\xC3\xA9\"}", "{\n\t\"s\" : \"\xC3\xA9\"\n}"},
        {"// note\n{}", "\n// note\n{}"},
        {"[ /* one\r\n two */ 1]", "[\n\t\n\t/*\n\t\t one\n\t\t two \n\t*/\n\t1\n]"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.document);
        NodePtr root = Parse(c.document);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(Write(root.get()), c.written);
    }
}

TEST(JsonWriterTest, StringsOnceReadAreWrittenFromTheirContent) {
    NodePtr root = Parse(R"({"esc":"a\tb\u00e9\"q\/","plain":"x/y","utf8":"é","key\"q":1})");
    ASSERT_NE(root, nullptr);
    for (const char* name : {"esc", "plain", "utf8"}) Take(JsonAsString(Member(root.get(), name)));
    // Content that had escapes is escaped byte by byte; content without is copied.
    EXPECT_EQ(Write(root.get()),
              "{\n\t\"esc\" : \"a\\tb\\u00E9\\\"q\\/\",\n\t\"plain\" : \"x/y\",\n"
              "\t\"utf8\" : \"\xC3\xA9\",\n\t\"key\\\"q\" : 1\n}");
}

struct EscapeCase {
    std::string value;
    const char* written;
};

TEST(JsonWriterTest, EscapesEachByteOutsidePrintableAsciiOnItsOwn) {
    const EscapeCase cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"/", "\\/"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\b", "\\b"},
        {"\f", "\\f"},
        {"\v", "\\u000B"},
        {"\x01", "\\u0001"},
        {"\x1F", "\\u001F"},
        {" ~", " ~"},
        {"\x7F", "\\u007F"},
        {"\x80", "\\u0080"},
        {"\xFF", "\\u00FF"},
        {"\xC3\xA9", "\\u00C3\\u00A9"},
        {"\xE4\xB8\xAD", "\\u00E4\\u00B8\\u00AD"},
        {"a\"/\tb", "a\\\"\\/\\tb"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.written);
        NodePtr root(JsonNew(kJsonArray));
        JsonPushBack(root.get(), JsonNewString("", c.value.c_str()));
        EXPECT_EQ(Write(root.get()), std::string("[\n\t\"") + c.written + "\"\n]");

        std::string out;
        JsonEscape(c.value, true, out);
        EXPECT_EQ(out, c.written);
    }
    // A NUL is tested through JsonEscape alone, since a value passed as a C string would end at
    // it.
    std::string nul;
    JsonEscape(std::string(1, '\0'), true, nul);
    EXPECT_EQ(nul, "\\u0000");
}

TEST(JsonWriterTest, EscapedBytesReadBackAsTheSameBytes) {
    std::string every;
    // Starts at 1 because c_str() would cut the value at a NUL. The counter is an int since an
    // unsigned char could never reach 256.
    for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
    NodePtr root(JsonNew(kJsonObject));
    JsonPushBack(root.get(), JsonNewString("k\xC3\xA9y\"", every.c_str()));
    const std::string text = Write(root.get());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE((byte >= 0x20 && byte <= 0x7E) || c == '\n' || c == '\t') << int(byte);
    }
    NodePtr back = Parse(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(MemberText(back.get(), "k\xC3\xA9y\""), every);
}

// A raw 0x01 in a string never read must be written as a byte of that string, never as
// the quote an escaped quote is kept as inside the library, whatever else was parsed.
TEST(JsonWriterTest, RawBytesInUnreadStringsNeverBecomeStructure) {
    // Were each 0x01 a quote, "a" would end early and a member "admin" would appear.
    const std::string crafted =
        "x\x01,\x01"
        "admin\x01:\x01"
        "yes";
    const std::string documents[] = {
        "{\"a\":\"" + crafted + "\"}",
        "{\"q\":\"say \\\"hi\\\"\",\"a\":\"" + crafted + "\"}",  // same document
        "{\"a\":\"" + crafted + "\",\"q\":\"\\\"\"}",
        "{\"a\":\"\\\x01" + crafted + "\"}",  // after a backslash too
    };
    // Another document with an escaped quote parsed first.
    NodePtr other = Parse(R"({"q":"\""})");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Write(other.get()), "{\n\t\"q\" : \"\\\"\"\n}");
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        NodePtr root = Parse(document);
        ASSERT_NE(root, nullptr);
        // Writing comes before any read of a, as a read would make the node be written from its
        // content and the copied form would go untested.
        const std::string written = Write(root.get());
        NodePtr again = Parse(written);
        ASSERT_NE(again, nullptr) << written;
        EXPECT_EQ(Member(again.get(), "admin"), nullptr) << written;
        std::string text = MemberText(again.get(), "a");
        // Searches instead of comparing because the last document has one more 0x01 ahead of the
        // crafted text; the backslash before it is taken into the escape.
        EXPECT_NE(text.find(crafted), std::string::npos) << written;
        EXPECT_EQ(text, MemberText(root.get(), "a"));
    }
}

TEST(JsonWriterTest, NamesSetThroughTheInterfaceAreEscaped) {
    NodePtr root(JsonNew(kJsonObject));
    JsonNode* inner = JsonNew(kJsonObject);
    JsonSetName(inner, "say \"hi\"/\xC3\xA9");
    JsonPushBack(root.get(), inner);
    EXPECT_EQ(Write(root.get()), "{\n\t\"say \\\"hi\\\"\\/\\u00C3\\u00A9\" : {}\n}");
}

TEST(JsonWriterTest, LeavesAreNotWrittenOnTheirOwn) {
    NodePtr text(JsonNewString("a", "b"));
    // An empty text, not a null pointer, which Take would turn into a visible marker.
    EXPECT_EQ(Write(text.get()), "");
    NodePtr root = Parse(R"({"n":1})");
    EXPECT_EQ(Write(Member(root.get(), "n")), "");
}

TEST(JsonWriterTest, IndentsDeepTreesWithOneTabPerLevel) {
    const int levels = 30;
    std::string document;
    for (int i = 0; i < levels; ++i) document += "{\"a\":";
    document += "1";
    document += std::string(levels, '}');
    NodePtr root = Parse(document);
    ASSERT_NE(root, nullptr);
    const std::string text = Write(root.get());
    // The member of the thirtieth object sits 30 tabs deep, and the next check finds no run of 31
    // anywhere.
    EXPECT_NE(text.find("\n" + std::string(levels, '\t') + "\"a\" : 1\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(levels + 1, '\t')), std::string::npos);

    // Built trees are not bounded; deep levels keep the same form.
    NodePtr built(JsonNew(kJsonArray));
    JsonNode* parent = built.get();
    for (int i = 0; i < levels; ++i) {
        JsonNode* child = JsonNew(kJsonArray);
        // The child is pushed while still empty and filled afterwards, so the parent must keep the
        // very node it was given.
        JsonPushBack(parent, child);
        parent = child;
    }
    const std::string arrays = Write(built.get());
    EXPECT_NE(arrays.find("\n" + std::string(levels, '\t') + "[]\n" +
                          std::string(levels - 1, '\t') + "]"),
              std::string::npos);
}

TEST(JsonWriterTest, WrittenTextParsesToTheSameText) {
    const char* reply = R"({"code":200,"msg":"ok","data":{"total":2,"list":[
        {"id":101,"name":"Game \"One\"","price":"9.90","tags":["rpg","co-op"],"free":false},
        {"id":102,"name":"\u00e6\u00f8\u00e5","price":"0","tags":[],"dlc":null}]}})";
    NodePtr root = Parse(reply);
    ASSERT_NE(root, nullptr);
    const std::string first = Write(root.get());
    NodePtr again = Parse(first);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Write(again.get()), first);
    JsonNode* list = Member(Member(again.get(), "data"), "list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(MemberText(*JsonBegin(list), "name"), "Game \"One\"");
    EXPECT_EQ(MemberText(JsonBegin(list)[1], "name"), "\xE6\xF8\xE5");
}

}  // namespace
