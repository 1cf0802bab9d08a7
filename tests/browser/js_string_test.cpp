/*
 * Checks JsStringLiteral against a table of texts and the exact quoted literals expected, covering
 * quotes, control characters, line separators and a closing script tag, where only the "<" before
 * a slash is escaped.
 */
#include "browser/js_string.h"

#include <gtest/gtest.h>

namespace {

TEST(JsStringLiteralTest, EscapesEverythingThatCouldEndTheLiteral) {
    const struct {
        const char* text;
        const char* literal;
    } cases[] = {
        {"", "\"\""},
        {"plain key 42", "\"plain key 42\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"it's", "\"it\\'s\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
        {"\x01\x1f\x7f", "\"\\x01\\x1F\\x7F\""},
        {"</script><script>", "\"\\x3C/script><script>\""},
        {"a < b", "\"a < b\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},  // other UTF-8 stays
    };
    for (const auto& c : cases) EXPECT_EQ(JsStringLiteral(c.text), c.literal) << c.text;
    // The explicit length 3 keeps the zero byte and the "b" after it.
    EXPECT_EQ(JsStringLiteral(std::string_view("a\0b", 3)), "\"a\\x00b\"");
}

}  // namespace
