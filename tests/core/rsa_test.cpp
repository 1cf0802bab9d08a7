#include "core/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class RsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(RsaGenerateKeyPair(pair_));
        ASSERT_TRUE(RsaGenerateKeyPair(other_));
    }
    static RsaKeyPairText pair_;
    static RsaKeyPairText other_;
};
RsaKeyPairText RsaTest::pair_;
RsaKeyPairText RsaTest::other_;

std::string Text(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    return text;
}

std::uint32_t SlotLength(const std::vector<std::uint8_t>& block, std::size_t slot) {
    std::uint32_t length;
    std::memcpy(&length, block.data() + slot * kRsaSlotSize + 1024, 4);
    return length;
}

// A heap copy of exactly `size` bytes, so that a read past the end is caught by ASan.
std::unique_ptr<std::uint8_t[]> Exact(const std::vector<std::uint8_t>& block, std::size_t size) {
    auto copy = std::make_unique<std::uint8_t[]>(size);
    std::memcpy(copy.get(), block.data(), size);
    return copy;
}

TEST_F(RsaTest, KeyPairIsPkcs1PemOf1024BitsWithExponent3) {
    EXPECT_EQ(pair_.publicPem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pair_.privatePem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(pair_.publicLength, pair_.publicPem.size());
    EXPECT_EQ(pair_.privateLength, pair_.privatePem.size());
    EXPECT_NE(pair_.privatePem, other_.privatePem);

    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA",
                                                          EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const auto* data = reinterpret_cast<const unsigned char*>(pair_.publicPem.data());
    std::size_t length = pair_.publicPem.size();
    ASSERT_EQ(OSSL_DECODER_from_data(ctx, &data, &length), 1);
    OSSL_DECODER_CTX_free(ctx);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_TRUE(BN_is_word(e, 3));
    BN_free(e);
    EVP_PKEY_free(key);

    std::string derived;
    ASSERT_TRUE(RsaPublicPemFromPrivate(pair_.privatePem, derived));
    EXPECT_EQ(derived, pair_.publicPem);
}

TEST_F(RsaTest, SlotCountsAndRoundTrips) {
    struct Case {
        std::size_t length;
        std::size_t slots;  // including the closing zero slot
    };
    const Case cases[] = {{0, 2},   {1, 2},   {115, 2}, {116, 3},
                          {117, 3}, {232, 4}, {300, 4}, {1999, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text = Text(c.length);
        std::vector<std::uint8_t> block;
        ASSERT_TRUE(RsaPublicEncrypt(text, block, pair_.publicPem));
        ASSERT_EQ(block.size(), c.slots * 1028);
        for (std::size_t i = 0; i + 1 < c.slots; ++i) EXPECT_EQ(SlotLength(block, i), 128u);
        std::vector<std::uint8_t> zero(kRsaSlotSize, 0);
        EXPECT_TRUE(std::equal(zero.begin(), zero.end(), block.end() - kRsaSlotSize));

        auto exact = Exact(block, block.size());
        std::string back = "untouched";
        ASSERT_TRUE(RsaPrivateDecrypt(exact.get(), block.size(), back, pair_.privatePem));
        EXPECT_EQ(back, text);
    }
}

TEST_F(RsaTest, PlaintextEndsAtItsFirstNul) {
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(RsaPublicEncrypt(std::string("key\0hidden", 10), block, pair_.publicPem));
    std::string back;
    ASSERT_TRUE(RsaPrivateDecrypt(block.data(), block.size(), back, pair_.privatePem));
    EXPECT_EQ(back, "key");
}

TEST_F(RsaTest, SingleBlockIsCutToThePkcs1Limit) {
    RsaCipherSlot slot;
    std::string text = Text(200);
    ASSERT_TRUE(RsaPublicEncryptBlock(pair_.publicPem, text, slot));
    EXPECT_EQ(slot.length, 128u);
    std::string back;
    ASSERT_TRUE(RsaPrivateDecryptBlock(slot.ciphertext, back, slot.length, pair_.privatePem));
    EXPECT_EQ(back, text.substr(0, 117));
}

TEST_F(RsaTest, WrongKeyFailsAndHandsNothingOut) {
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(RsaPublicEncrypt(Text(300), block, pair_.publicPem));
    std::string back = "untouched";
    EXPECT_FALSE(RsaPrivateDecrypt(block.data(), block.size(), back, other_.privatePem));
    EXPECT_EQ(back, "untouched");
    EXPECT_FALSE(
        RsaPrivateDecryptBlock(block.data(), back, SlotLength(block, 0), other_.privatePem));
    EXPECT_EQ(back, "untouched");
}

TEST_F(RsaTest, TruncatedOrDamagedRunsFail) {
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(RsaPublicEncrypt(Text(300), block, pair_.publicPem));  // 4 slots
    const std::size_t sizes[] = {0, 1, 1027, 1028, 2 * 1028 + 500, 3 * 1028, 4 * 1028 - 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        auto exact = Exact(block, std::max<std::size_t>(size, 1));
        std::string back = "untouched";
        EXPECT_FALSE(RsaPrivateDecrypt(exact.get(), size, back, pair_.privatePem));
        EXPECT_EQ(back, "untouched");
    }

    // Lengths that no slot can hold, or that exceed the key's output size.
    const std::uint32_t lengths[] = {127, 129, 1024, 1025, 0xFFFFFFFFu};
    for (std::uint32_t length : lengths) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> damaged = block;
        std::memcpy(damaged.data() + kRsaSlotSize + 1024, &length, 4);
        std::string back = "untouched";
        EXPECT_FALSE(RsaPrivateDecrypt(damaged.data(), damaged.size(), back, pair_.privatePem));
        EXPECT_EQ(back, "untouched");
    }

    std::vector<std::uint8_t> flipped = block;
    flipped[kRsaSlotSize + 5] ^= 0x40;
    std::string back = "untouched";
    EXPECT_FALSE(RsaPrivateDecrypt(flipped.data(), flipped.size(), back, pair_.privatePem));

    std::vector<std::uint8_t> zeroFirst(2 * kRsaSlotSize, 0);
    EXPECT_FALSE(RsaPrivateDecrypt(zeroFirst.data(), zeroFirst.size(), back, pair_.privatePem));
    EXPECT_EQ(back, "untouched");
}

TEST_F(RsaTest, UnreadableKeysFail) {
    const std::string bad[] = {"", "not a key", pair_.privatePem.substr(0, 200)};
    for (const auto& pem : bad) {
        std::vector<std::uint8_t> block;
        RsaCipherSlot slot;
        EXPECT_FALSE(RsaPublicEncrypt("text", block, pem));
        EXPECT_TRUE(block.empty());
        EXPECT_FALSE(RsaPublicEncryptBlock(pem, "text", slot));
    }
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(RsaPublicEncrypt("text", block, pair_.publicPem));
    std::string back;
    // A public key cannot decrypt.
    EXPECT_FALSE(RsaPrivateDecrypt(block.data(), block.size(), back, pair_.publicPem));
    EXPECT_FALSE(RsaPrivateDecrypt(block.data(), block.size(), back, "garbage"));
}

}  // namespace
