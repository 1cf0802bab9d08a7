#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char* kGbk = "CP936";

// "中文": six bytes in UTF-8, four in GBK.
const char kChineseUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
const char kChineseGbk[] = "\xD6\xD0\xCE\xC4";

std::optional<std::string> ToGbk(const std::string& utf8) {
    int needed = Utf8ToAnsi(utf8.c_str(), nullptr, 0, kGbk);
    if (needed <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(needed), '\x7F');
    if (Utf8ToAnsi(utf8.c_str(), out.data(), needed, kGbk) != needed) return std::nullopt;
    EXPECT_EQ(out.back(), '\0');
    out.pop_back();
    return out;
}

TEST(Utf8ToAnsi, SizesTheBufferAndRefusesOneTooSmall) {
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, nullptr, 0, kGbk), 5);

    char small[3] = {'a', 'b', 'c'};
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, small, sizeof small, kGbk), 0);
    EXPECT_EQ(std::string(small, 3), "abc");  // untouched

    char four[4] = {};
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, four, sizeof four, kGbk), 0);

    char exact[5] = {};
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, exact, sizeof exact, kGbk), 5);
    EXPECT_STREQ(exact, kChineseGbk);
}

TEST(Utf8ToAnsi, ChineseTextRoundTripsThroughGbk) {
    struct Case {
        const char* utf8;
        const char* gbk;
    } cases[] = {
        {"\xE5\x90\xAF\xE5\x8A\xA8\xE5\xA4\xB1\xE8\xB4\xA5", "\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC"},
        {"Brightvale \xE4\xB8\xAD\xE6\x96\x87 1.0", "Brightvale \xD6\xD0\xCE\xC4 1.0"},
        {"", ""},
        {"plain ascii & symbols ~!", "plain ascii & symbols ~!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        auto gbk = ToGbk(c.utf8);
        ASSERT_TRUE(gbk.has_value());
        EXPECT_EQ(*gbk, c.gbk);
        EXPECT_EQ(AnsiToUtf8(gbk->c_str(), kGbk), c.utf8);
    }
    // A longer text: "简体中文测试，游戏下载完成！"
    const std::string longer =
        "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C"
        "\xE6\xB8\xB8\xE6\x88\x8F\xE4\xB8\x8B\xE8\xBD\xBD\xE5\xAE\x8C\xE6\x88\x90\xEF\xBC\x81";
    auto gbk = ToGbk(longer);
    ASSERT_TRUE(gbk.has_value());
    EXPECT_EQ(gbk->size(), 28u);
    EXPECT_EQ(AnsiToUtf8(gbk->c_str(), kGbk), longer);
}

TEST(Utf8ToAnsi, RefusesWhatIsNotUtf8) {
    char out[16] = {'k', 0};
    for (const char* bad :
         {"\xFF", "abc\xE4\xB8", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80"}) {
        EXPECT_EQ(Utf8ToAnsi(bad, out, sizeof out, kGbk), 0);
        EXPECT_EQ(Utf8ToAnsi(bad, nullptr, 0, kGbk), 0);
    }
    EXPECT_STREQ(out, "k");
    EXPECT_EQ(Utf8ToAnsi(nullptr, out, sizeof out, kGbk), 0);
    EXPECT_EQ(Utf8ToAnsi("abc", out, sizeof out, "NO-SUCH-CODE-PAGE"), 0);
}

TEST(Utf8ToAnsi, CharactersTheCodePageLacksBecomeQuestionMarks) {
    // An emoji and a Thai letter around "中".
    auto gbk = ToGbk("a\xF0\x9F\x98\x80\xE4\xB8\xAD\xE0\xB8\x81z");
    ASSERT_TRUE(gbk.has_value());
    EXPECT_EQ(*gbk, "a?\xD6\xD0?z");
}

TEST(AnsiToUtf8, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(AnsiToUtf8(nullptr, kGbk), "");
    EXPECT_EQ(AnsiToUtf8("", kGbk), "");
    // 0xFF is no GBK lead byte; a lead byte at the end has no partner.
    EXPECT_EQ(AnsiToUtf8("a\xFF"
                         "b\xD6",
                         kGbk),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(AnsiToUtf8("abc", "NO-SUCH-CODE-PAGE"), "");
}

// The ANSI code page follows the user's locale; "C" means UTF-8.
TEST(AnsiCodePage, FollowsTheLocaleAndTreatsPlainCAsUtf8) {
    const char* saved = std::getenv("LC_ALL");
    std::optional<std::string> previous;
    if (saved) previous = saved;

    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(AnsiCodePage(), "UTF-8");
    char out[16] = {};
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, out, sizeof out), 7);
    EXPECT_STREQ(out, kChineseUtf8);
    EXPECT_EQ(AnsiToUtf8(kChineseUtf8), kChineseUtf8);

    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(AnsiCodePage(), "UTF-8");

    if (previous) {
        setenv("LC_ALL", previous->c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

TEST(UrlEncode, EscapesOnlyHighBytesAndSpaces) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b&c", "a%20b&c"},
        {"\xE4", "%E4"},
        {"x=1+2%3?y#z/w", "x=1+2%3?y#z/w"},
        {kChineseUtf8, "%E4%B8%AD%E6%96%87"},
        {"  ", "%20%20"},
        {"\x7F\x80\xFF", "\x7F%80%FF"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
}

}  // namespace
