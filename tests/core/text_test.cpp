/*
 * Checks the conversions between UTF-8 and a named code page, and the percent-encoding of URLs,
 * against byte strings written out by hand. The conversion tests share one calling pattern: a call
 * with a null buffer returns the size needed, terminator included, and a second call fills a
 * buffer of that size, with 0 meaning refusal. The ToGbk helper wraps that pair for tests that
 * care only about the resulting bytes. The locale test changes LC_ALL for the whole process and
 * puts it back at its end.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kGbk = "CP936";

// "中文": six bytes in UTF-8, four in GBK.
const char kChineseUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
const char kChineseGbk[] = "\xD6\xD0\xCE\xC4";

// Asks for the size first, then converts into a buffer of exactly that size; a refusal, or a
// second result that differs from the first, gives nullopt. The terminator is counted in the size,
// so it is dropped before returning: "中文" needs 5 bytes and comes back as 4.
std::optional<std::string> ToGbk(const std::string& utf8) {
    int needed = Utf8ToAnsi(utf8.c_str(), nullptr, 0, kGbk);
    if (needed <= 0) return std::nullopt;
    // The filler is not zero, so the check of the last byte passes only if the conversion itself
    // wrote the terminator.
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
    // The four bytes of text would fit, but the terminator would not, and that counts as too
    // small.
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
        // Converting back proves that the GBK bytes carry the whole text, ASCII and Chinese mixed,
        // and that empty text stays empty.
        EXPECT_EQ(AnsiToUtf8(gbk->c_str(), kGbk), c.utf8);
    }
    // A longer text: "简体中文测试，游戏下载完成！"
    const std::string longer =
        "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C"
        "\xE6\xB8\xB8\xE6\x88\x8F\xE4\xB8\x8B\xE8\xBD\xBD\xE5\xAE\x8C\xE6\x88\x90\xEF\xBC\x81";
    auto gbk = ToGbk(longer);
    ASSERT_TRUE(gbk.has_value());
    // Fourteen characters, full-width punctuation included, take two bytes each.
    EXPECT_EQ(gbk->size(), 28u);
    EXPECT_EQ(AnsiToUtf8(gbk->c_str(), kGbk), longer);
}

TEST(Utf8ToAnsi, RefusesWhatIsNotUtf8) {
    // The 'k' is a marker: it must survive all the refused calls, so not even the valid "abc"
    // before a cut-off sequence may be written. The inputs are a byte UTF-8 never uses, a
    // truncated character, an overlong '/', a surrogate and a value above U+10FFFF.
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

// A UTF-8 code page takes valid text as it is, sized like any other, and still refuses
// what is not UTF-8.
TEST(Utf8ToAnsi, Utf8CodePageKeepsValidTextAsItIs) {
    for (const char* page : {"UTF-8", "utf8", "Utf-8"}) {
        SCOPED_TRACE(page);
        for (const std::string text :
             {"", "plain", "\xE4\xB8\xAD\xE6\x96\x87 1.0", "a\xF0\x9F\x98\x80z"}) {
            EXPECT_EQ(Utf8ToAnsi(text.c_str(), nullptr, 0, page),
                      static_cast<int>(text.size()) + 1);
            std::vector<char> out(text.size() + 1, 'k');
            // One byte less than needed is refused here too, even though no conversion takes
            // place.
            EXPECT_EQ(Utf8ToAnsi(text.c_str(), out.data(), static_cast<int>(out.size()) - 1, page),
                      0);
            EXPECT_EQ(Utf8ToAnsi(text.c_str(), out.data(), static_cast<int>(out.size()), page),
                      static_cast<int>(out.size()));
            EXPECT_EQ(std::string(out.data()), text);
        }
        for (const char* bad : {"\xFF", "abc\xE4\xB8", "\xC0\xAF", "\xED\xA0\x80"}) {
            char out[16] = {'k', 0};
            EXPECT_EQ(Utf8ToAnsi(bad, out, sizeof out, page), 0);
            EXPECT_STREQ(out, "k");
        }
    }
}

TEST(Utf8ToAnsi, CharactersTheCodePageLacksBecomeQuestionMarks) {
    // An emoji and a Thai letter around "中".
    auto gbk = ToGbk("a\xF0\x9F\x98\x80\xE4\xB8\xAD\xE0\xB8\x81z");
    ASSERT_TRUE(gbk.has_value());
    // Each missing character gives one '?', not one per byte: the emoji's four bytes become a
    // single mark.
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
    // Copied, because the pointer from getenv may no longer hold the old value after setenv.
    if (saved) previous = saved;

    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(AnsiCodePage(), "UTF-8");
    char out[16] = {};
    EXPECT_EQ(Utf8ToAnsi(kChineseUtf8, out, sizeof out), 7);
    EXPECT_STREQ(out, kChineseUtf8);
    EXPECT_EQ(AnsiToUtf8(kChineseUtf8), kChineseUtf8);

    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_EQ(AnsiCodePage(), "UTF-8");

    // A variable that was not set is removed again, since an empty value is not the same as none.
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

// One text with a byte of every kind, through each rule: what stays and what becomes %XX.
TEST(PercentEncode, EachRuleKeepsOnlyItsBytes) {
    const std::string text = std::string("aZ9-._~/ +&=%2f%zq\"\\\t\x7F\xC3\xA9");
    // "%2f" is a complete escape and "%zq" is not, which separates the rules: kLink keeps the
    // first and turns the second into "%25zq", kVisible and kAscii keep both, and the strict rules
    // escape both percent signs.
    const struct {
        UrlKeep keep;
        std::string out;
    } cases[] = {
        {UrlKeep::kWord, "aZ9-%2E_%7E%2F%20%2B%26%3D%252f%25zq%22%5C%09%7F%C3%A9"},
        {UrlKeep::kUnreserved, "aZ9-._~%2F%20%2B%26%3D%252f%25zq%22%5C%09%7F%C3%A9"},
        {UrlKeep::kUnreservedAndSlash, "aZ9-._~/%20%2B%26%3D%252f%25zq%22%5C%09%7F%C3%A9"},
        {UrlKeep::kVisible, "aZ9-._~/%20+&=%2f%zq\"\\%09%7F%C3%A9"},
        {UrlKeep::kLink, "aZ9-._~/%20+&=%2f%25zq%22%5C%09%7F%C3%A9"},
        {UrlKeep::kAscii, "aZ9-._~/%20+&=%2f%zq\"\\\t\x7F%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentEncode(text, c.keep), c.out) << static_cast<int>(c.keep);
    }
    EXPECT_EQ(PercentEncode(text), PercentEncode(text, UrlKeep::kWord));
    EXPECT_EQ(UrlEncode(text), PercentEncode(text, UrlKeep::kAscii));
    // A '%' at the very end, or one short of two digits, is no escape.
    EXPECT_EQ(PercentEncode("a%4", UrlKeep::kLink), "a%254");
    EXPECT_EQ(PercentEncode("%41", UrlKeep::kLink), "%41");
}

TEST(UrlDecode, ReadsEscapesButLeavesLettersAndDigitsEscaped) {
    // '+' reads as a space and "%2C" as a comma, but "%41" stays because it stands for a letter.
    // The last result is given a length, as it contains a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"a+b%2Cc%41%4", "a b,c%41%4"},
        {"%", "%"},
        {"%2c%2C", ",,"},
        {"%7a%5A%30", "%7a%5A%30"},
        {"%zz%2", "%zz%2"},
        {"%C3%A9%00x", std::string("\xC3\xA9\0x", 4)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;
    // What the strict rules write comes back unchanged.
    const std::string text = std::string("a b+c/%2C\x01\xFF.~\0", 14);
    // This holds because both rules escape '%' and '+' themselves: the literal "%2C" travels as
    // "%252C" and decodes once, back to "%2C" and not to a comma.
    EXPECT_EQ(UrlDecode(PercentEncode(text)), text);
    EXPECT_EQ(UrlDecode(PercentEncode(text, UrlKeep::kUnreserved)), text);
}

}  // namespace
