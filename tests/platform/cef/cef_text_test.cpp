/*
 * Checks how CefString converts text between UTF-8 and UTF-16 and how CefCommandLine splits one
 * string into program, switches and arguments. The string tests run tables of input and expected
 * output, first valid text in both directions, then malformed text, which must turn into U+FFFD.
 * The command line tests parse a fixed string once and then query the result. No browser is
 * created here.
 */
#include <gtest/gtest.h>

#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_string.h"

namespace {

TEST(CefStringTest, ConvertsBetweenUtf8AndUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"\xF0\x9F\x8E\xAE", u"\U0001F3AE"},  // outside the BMP: a surrogate pair
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CefString(c.utf8).ToString16(), c.utf16) << c.utf8;
        EXPECT_EQ(CefString(c.utf16).ToString(), c.utf8) << c.utf8;
    }
}

TEST(CefStringTest, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // A whole broken sequence gives one U+FFFD, not one per byte: the three bytes ED A0 80 become
    // a single character.
    const Case cases[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},          // cut short
        {"\xC0\xAF", u"\uFFFD"},      // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD"},  // a surrogate written as UTF-8
        {"\xE4\xB8"
         "x",
         u"\uFFFDx"},  // broken sequence, then a good byte
    };
    for (const Case& c : cases) EXPECT_EQ(CefString(c.utf8).ToString16(), c.utf16);
    // A lone high surrogate has no UTF-8 form, so it becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(CefString(std::u16string(1, u'\xD800')).ToString(), "\xEF\xBF\xBD");
}

TEST(CefCommandLineTest, ReadsSwitchesValuesAndArguments) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    ASSERT_TRUE(line);
    line->InitFromString(
        "prog --flag --name=value -single=1 \"--quoted=a b\" --empty= arg -- --not-a-switch");
    EXPECT_EQ(line->GetProgram().ToString(), "prog");
    EXPECT_TRUE(line->HasSwitch("flag"));
    // A switch without a value and a missing switch both read as "", so only HasSwitch tells them
    // apart.
    EXPECT_EQ(line->GetSwitchValue("flag").ToString(), "");
    EXPECT_EQ(line->GetSwitchValue("name").ToString(), "value");
    EXPECT_EQ(line->GetSwitchValue("single").ToString(), "1");
    EXPECT_EQ(line->GetSwitchValue("quoted").ToString(), "a b");
    EXPECT_TRUE(line->HasSwitch("empty"));
    EXPECT_FALSE(line->HasSwitch("Flag"));  // names match exactly
    EXPECT_FALSE(line->HasSwitch("not-a-switch"));
    EXPECT_EQ(line->GetSwitchValue("missing").ToString(), "");
    const std::vector<CefString> arguments = line->GetArguments();
    // The bare "--" ends the switches and is not itself an argument, which leaves two.
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[0].ToString(), "arg");
    EXPECT_EQ(arguments[1].ToString(), "--not-a-switch");
}

TEST(CefCommandLineTest, TheProgramWordAloneCarriesNoSwitch) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    ASSERT_TRUE(line);
    line->InitFromString("service");
    EXPECT_EQ(line->GetProgram().ToString(), "service");
    EXPECT_FALSE(line->HasSwitches());
    EXPECT_TRUE(line->GetArguments().empty());
}

}  // namespace
