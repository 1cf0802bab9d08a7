/*
 * Checks Md5Digest against published digests in three ways: all at once from the constructor, in
 * pieces through Update and Finalize, and over a million bytes. A final test pins the order of
 * calls, in which no digest can be read before Finalize and nothing changes it afterwards.
 */
#include "core/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Md5Case {
    // Held as std::string so that the length travels with the bytes: the last case has a NUL in
    // the middle, which a C string would cut to one byte.
    std::string input;
    const char* hex;
};

// RFC 1321, appendix A.5, plus lengths around the 56-byte padding boundary.
const Md5Case kCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
};

TEST(Md5Digest, MatchesKnownDigests) {
    for (const auto& c : kCases) {
        Md5Digest whole(c.input);
        EXPECT_EQ(whole.HexDigest(), c.hex) << "length " << c.input.size();
        EXPECT_EQ(whole.ToHexString(), c.hex);

        // The same bytes fed in uneven parts give the same digest.
        Md5Digest parts;
        // Seven does not divide 64, so parts straddle block edges: in the 80-byte input the part
        // at offset 63 covers bytes 63 to 69. An empty input skips the loop and finalizes with no
        // Update.
        for (std::size_t i = 0; i < c.input.size(); i += 7) {
            parts.Update(c.input.data() + i, std::min<std::size_t>(7, c.input.size() - i));
        }
        parts.Finalize();
        EXPECT_EQ(parts.HexDigest(), c.hex) << "length " << c.input.size();
    }
}

TEST(Md5Digest, MillionBytesAcrossManyBlocks) {
    // 1000000 is exactly 15625 blocks of 64 bytes, so the padding takes a block of its own.
    Md5Digest md5(std::string(1000000, 'a'));
    EXPECT_EQ(md5.HexDigest(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5Digest, EmptyUntilFinalizedAndFinalizeIsOnce) {
    Md5Digest md5;
    md5.Update("abc", 3);
    EXPECT_EQ(md5.HexDigest(), "");
    md5.Finalize();
    md5.Finalize();
    md5.Update("more", 4);  // ignored once final
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
