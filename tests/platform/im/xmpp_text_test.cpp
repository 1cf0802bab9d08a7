// The library's text and address rules.

#include "platform/im/sdk/xmpp_text.h"

#include "gtest/gtest.h"

namespace {

TEST(XmppTextTest, Utf16AndUtf8RoundTrip) {
    const std::u16string texts[] = {u"", u"abc", u"系统管理员", u"😀 a\u00e9\u07ff\uffff"};
    for (const auto& text : texts) {
        auto utf8 = im::Utf16ToUtf8(text.c_str());
        ASSERT_TRUE(utf8);
        auto back = im::Utf8ToUtf16(*utf8);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, text);
    }
    // A round trip alone would miss matching errors in both directions, so this pins the bytes:
    // three for the first character, four for the surrogate pair.
    EXPECT_EQ(*im::Utf16ToUtf8(u"系😀"), "\xe7\xb3\xbb\xf0\x9f\x98\x80");
}

TEST(XmppTextTest, MalformedTextIsRefused) {
    // A high surrogate followed by an ordinary letter, then a low one with nothing before it.
    const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
    const char16_t lone_low[] = {0xDE00, 0};
    EXPECT_FALSE(im::Utf16ToUtf8(lone_high));
    EXPECT_FALSE(im::Utf16ToUtf8(lone_low));
    EXPECT_FALSE(im::Utf16ToUtf8(nullptr));
    std::u16string too_long(im::kMaxArgumentUnits + 1, u'x');
    EXPECT_FALSE(im::Utf16ToUtf8(too_long.c_str()));

    // In order: a stray continuation byte, two overlong forms of "/", an encoded surrogate, a
    // value above U+10FFFF, a cut-off sequence and a byte UTF-8 never uses.
    const char* bad_utf8[] = {
        "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe7\xb3", "\xff"};
    for (const char* text : bad_utf8) EXPECT_FALSE(im::Utf8ToUtf16(text)) << text;
}

TEST(XmppTextTest, ServerValues) {
    struct Case {
        const char* value;
        bool ok;
        const char* host;
        unsigned short port;
    };
    // Without a port the result is 5222. Brackets keep the colons of an IPv6 address apart from
    // the port and are dropped from the host.
    const Case cases[] = {
        {"im.example.com", true, "im.example.com", 5222},
        {"LocalHost:5333", true, "localhost", 5333},
        {"[::1]:5223", true, "::1", 5223},
        {"127.0.0.1", true, "127.0.0.1", 5222},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12a", false, "", 0},
        {"ho st", false, "", 0},
        {"host/path", false, "", 0},
        {"[::1", false, "", 0},
        {"xmpp://host", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto address = im::ParseServer(c.value);
        ASSERT_EQ(address.has_value(), c.ok);
        // A refused value has no address to dereference; its host and port columns are only
        // filler.
        if (!c.ok) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(XmppTextTest, SendersCompareAsBareLowerCaseAddresses) {
    EXPECT_EQ(im::BareAddress("LocalHost/announce"), "localhost");
    // The cut is at the first slash, so "/x/y" goes as a whole.
    EXPECT_EQ(im::BareAddress("News@Example.COM/x/y"), "news@example.com");
    EXPECT_EQ(im::BareAddress("news@example.com"), "news@example.com");
    EXPECT_TRUE(im::IsPlainLocalPart("user_01.name"));
    EXPECT_TRUE(im::IsPlainLocalPart("用户"));
    for (const char* name : {"", "a@b", "a/b", "a b", "a:b", "a<b", "a\"b", "a\x01"}) {
        EXPECT_FALSE(im::IsPlainLocalPart(name)) << name;
    }
}

}  // namespace
