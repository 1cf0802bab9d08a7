// The RTF reader and the rich edit's StreamIn.
#include "platform/duilib/rtf_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

using namespace DuiLib;

namespace {

// A small agreement as a word processor writes it: GBK bytes under
// \ansicpg936, a font table with a Chinese font name, \uN with fallbacks,
// an ignorable destination and escaped braces.
const char* const kAgreement =
    "{\\rtf1\\ansi\\ansicpg936\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}"
    "{\\f1\\fnil\\fcharset0 Arial;}}\r\n"
    "{\\colortbl ;\\red255\\green0\\blue0;}\r\n"
    "{\\*\\generator Msftedit 5.41;}\\viewkind4\\uc1\\pard\\lang2052\\f0\\fs20 "
    "\\'d3\\'c3\\'bb\\'a7\\'d0\\'ad\\'d2\\'e9\\par\r\n"
    "\\f1 Version 1.0\\tab ok\\par\r\n"
    "\\f0\\u20013?\\u25991?\\'a3\\'a1 {\\*\\ignoreme hidden}\\{braces\\}\\par\r\n"
    "}";

TEST(RtfReaderTest, ReadsChineseFromCodePageBytesAndUnicodeEscapes) {
    std::string text;
    ASSERT_TRUE(RtfToText(kAgreement, text));
    EXPECT_EQ(text, "用户协议\nVersion 1.0\tok\n中文！ {braces}\n");
}

TEST(RtfReaderTest, EdgeCases) {
    struct Case {
        const char* rtf;
        const char* codePage;
        const char* text;
    } cases[] = {
        // No \ansicpg: the caller's code page decodes the bytes.
        {"{\\rtf1 \\'d6\\'d0\\'ce\\'c4}", "CP936", "中文"},
        // A font's charset wins over the document's code page.
        {"{\\rtf1\\ansi{\\fonttbl{\\f2\\fcharset134 x;}}\\f2\\'d6\\'d0}", "CP1252", "中"},
        // \uc2 skips two fallback bytes; \uc0 none.
        {"{\\rtf1 \\uc2\\u20013\\'d6\\'d0A\\uc0\\u25991 B}", "CP1252", "中A文B"},
        // Negative \u values and a surrogate pair.
        {"{\\rtf1 \\u-10179?\\u-8704?}", "CP1252", "\xF0\x9F\x98\x80"},
        // Pictures and \* destinations leave no trace; \line and \~ do.
        {"{\\rtf1 a{\\pict 0102ff}b{\\*\\fldinst HYPERLINK}c\\line d\\~e}", "CP1252",
         "abc\nd\xC2\xA0"
         "e"},
        // A byte that is no character in the code page becomes U+FFFD.
        {"{\\rtf1\\ansicpg936 \\'d6}", "CP1252", "\xEF\xBF\xBD"},
        // A cut-off document ends cleanly.
        {"{\\rtf1 abc{\\b def", "CP1252", "abcdef"},
        // \u beyond U+10FFFF, far beyond, below -32768, and a lone low
        // surrogate give U+FFFD, never an invalid sequence.
        {"{\\rtf1 \\u1114112?\\u4294967361?\\u-70000?\\u56320?}", "CP1252",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_TRUE(RtfToText(c.rtf, text, c.codePage)) << c.rtf;
        EXPECT_EQ(text, c.text) << c.rtf;
    }
}

TEST(RtfReaderTest, PlainTextIsNotRtf) {
    std::string text;
    EXPECT_FALSE(RtfToText("just words", text));
    EXPECT_EQ(text, "just words");
}

struct Source {
    std::string data;
    size_t pos = 0;
    size_t chunk = 7;
    bool fail = false;
};

DWORD ReadChunk(DWORD_PTR cookie, BYTE* buf, LONG cb, LONG* pcb) {
    auto* src = reinterpret_cast<Source*>(cookie);
    if (src->fail) return 5;
    const size_t n = std::min({src->chunk, static_cast<size_t>(cb), src->data.size() - src->pos});
    std::memcpy(buf, src->data.data() + src->pos, n);
    src->pos += n;
    *pcb = static_cast<LONG>(n);
    return 0;
}

class RichEditTest : public duitest::DuiTest {};

TEST_F(RichEditTest, StreamInReadsRtfThroughTheCallback) {
    CRichEditUI edit;
    Source src{kAgreement};
    EDITSTREAM es;
    es.dwCookie = reinterpret_cast<DWORD_PTR>(&src);
    es.pfnCallback = ReadChunk;
    EXPECT_EQ(edit.StreamIn(SF_RTF, es), static_cast<long>(std::strlen(kAgreement)));
    EXPECT_EQ(es.dwError, 0u);
    EXPECT_EQ(edit.GetText(), "用户协议\nVersion 1.0\tok\n中文！ {braces}\n");

    Source plain{"第一行\n第二行"};
    es.dwCookie = reinterpret_cast<DWORD_PTR>(&plain);
    edit.StreamIn(SF_TEXT, es);
    EXPECT_EQ(edit.GetText(), "第一行\n第二行");

    // A failing source leaves the text as it was.
    Source broken{"{\\rtf1 x}", 0, 7, true};
    es.dwCookie = reinterpret_cast<DWORD_PTR>(&broken);
    EXPECT_EQ(edit.StreamIn(SF_RTF, es), 0);
    EXPECT_EQ(es.dwError, 5u);
    EXPECT_EQ(edit.GetText(), "第一行\n第二行");
}

}  // namespace
