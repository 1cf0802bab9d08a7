// RSA helpers of the device binding over OpenSSL: 1024-bit key pairs with
// public exponent 3 as PKCS#1 PEM texts, PKCS#1 v1.5 encryption of texts into
// a run of fixed-size slots, and decryption of such a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One encrypted piece as it is stored: the RSA output in the first `length`
// bytes of `ciphertext`, zero after them. A slot whose length is 0 ends a run.
#pragma pack(push, 1)
struct RsaCipherSlot {
    std::uint8_t ciphertext[1024];
    std::uint32_t length;  // little-endian
};
#pragma pack(pop)

static_assert(sizeof(RsaCipherSlot) == 1028);
static_assert(offsetof(RsaCipherSlot, ciphertext) == 0);
static_assert(offsetof(RsaCipherSlot, length) == 1024);

constexpr std::size_t kRsaSlotSize = sizeof(RsaCipherSlot);
// Plaintext bytes per slot; below the PKCS#1 v1.5 limit of any key of 1024 bits or more.
constexpr std::size_t kRsaPieceSize = 116;

struct RsaKeyPairText {
    std::string publicPem;  // "RSA PUBLIC KEY" (PKCS#1)
    std::uint32_t publicLength = 0;
    std::string privatePem;  // "RSA PRIVATE KEY" (PKCS#1, not encrypted)
    std::uint32_t privateLength = 0;
};

// A new 1024-bit key pair with public exponent 3.
bool RsaGenerateKeyPair(RsaKeyPairText& out);

// The public half, as PKCS#1 PEM, of a private key given as PEM.
bool RsaPublicPemFromPrivate(const std::string& privatePem, std::string& publicPem);

// Encrypts the text (up to its first NUL, cut to the key's PKCS#1 limit) into one slot.
bool RsaPublicEncryptBlock(const std::string& publicPem, std::string_view plaintext,
                           RsaCipherSlot& slot);

// Encrypts the text (up to its first NUL) in pieces of 116 bytes, one slot per piece
// (a length that is a multiple of 116, also 0, gets a last empty piece), followed by
// one all-zero slot. On failure outBlock is left as it was.
bool RsaPublicEncrypt(std::string_view plaintext, std::vector<std::uint8_t>& outBlock,
                      const std::string& publicPem);

// Decrypts `length` bytes of ciphertext; the text ends at the first NUL of the output.
// A wrong key fails (PKCS#1 padding check). On failure outText is left as it was.
bool RsaPrivateDecryptBlock(const std::uint8_t* ciphertext, std::string& outText,
                            std::uint32_t length, const std::string& privatePem);

// Decrypts a run of slots of `size` bytes in all, reading nothing past it. Fails on
// an empty run, a slot whose length cannot be, a run without its closing zero slot,
// or a piece that does not decrypt. On failure outText is left as it was.
bool RsaPrivateDecrypt(const std::uint8_t* slots, std::size_t size, std::string& outText,
                       const std::string& privatePem);
