/*
 * Makes RSA key pairs as PEM text and encrypts or decrypts text with PKCS #1 v1.5 padding through
 * OpenSSL. Long text is cut into pieces, each encrypted into its own slot with its ciphertext
 * length, and a zero-filled slot closes the run. Decryption walks the slots, joins the pieces and
 * succeeds only on reaching that closing slot. Text ends at its first NUL in both directions. A
 * failed call leaves the caller's strings and vectors as they were.
 */
#include "core/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr unsigned kKeyBits = 1024;
constexpr unsigned kPublicExponent = 3;
// PKCS #1 v1.5 padding takes at least 11 bytes of a block, so a 1024-bit key, 128 bytes, leaves
// 117 for plaintext.
constexpr std::size_t kPkcs1Overhead = 11;

// Fails the call and leaves nothing behind in this thread's OpenSSL error queue.
bool Fail() {
    ERR_clear_error();
    return false;
}

// The container is fixed to PEM and the key type to RSA, but the null structure argument leaves
// the inner layout open, so more than one PEM form of an RSA key is accepted.
PkeyPtr ReadKey(const std::string& pem, int selection) {
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    if (ctx == nullptr) return nullptr;
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t length = pem.size();
    int ok = OSSL_DECODER_from_data(ctx, &data, &length);
    OSSL_DECODER_CTX_free(ctx);
    // Ownership is taken before the result is checked, so a key set by a failed decode is freed
    // too.
    PkeyPtr result(key);
    if (ok != 1) result.reset();
    if (!result) ERR_clear_error();
    return result;
}

// For RSA the "type-specific" structure is PKCS #1, so the header reads "BEGIN RSA PUBLIC KEY" or
// "BEGIN RSA PRIVATE KEY" depending on selection.
bool WritePem(EVP_PKEY* key, int selection, std::string& out) {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    if (ctx == nullptr) return false;
    unsigned char* data = nullptr;
    std::size_t length = 0;
    int ok = OSSL_ENCODER_to_data(ctx, &data, &length);
    OSSL_ENCODER_CTX_free(ctx);
    if (ok != 1 || data == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(data), length);
    // The encoder's buffer is ours to free and may hold a private key, so it is wiped first.
    OPENSSL_clear_free(data, length);
    return true;
}

// The key's output size in bytes, when it fits a slot.
std::size_t SlotFitSize(EVP_PKEY* key) {
    int size = EVP_PKEY_get_size(key);
    if (size <= 0 || static_cast<std::size_t>(size) > sizeof(RsaCipherSlot::ciphertext)) return 0;
    return static_cast<std::size_t>(size);
}

std::string_view UpToNul(std::string_view text) {
    std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Encrypts one piece, cutting it at the first NUL and then at what the padding leaves: 200
// characters under a 128-byte key become 117. The cut is not reported, so a caller that must keep
// everything checks the size first.
bool EncryptInto(EVP_PKEY* key, std::string_view plaintext, RsaCipherSlot& slot) {
    // Zeroing first keeps stale bytes out of the slot and leaves length 0 on every early return.
    std::memset(&slot, 0, sizeof(slot));
    std::size_t keySize = SlotFitSize(key);
    if (keySize <= kPkcs1Overhead) return false;
    plaintext = UpToNul(plaintext);
    std::size_t n = std::min(plaintext.size(), keySize - kPkcs1Overhead);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    // Goes in as the room available and comes back as the bytes written; 0 is refused because
    // RsaPrivateDecrypt takes length 0 as the end of a run.
    std::size_t outLength = sizeof(slot.ciphertext);
    if (EVP_PKEY_encrypt(ctx.get(), slot.ciphertext, &outLength,
                         reinterpret_cast<const unsigned char*>(plaintext.data()), n) <= 0 ||
        outLength == 0 || outLength > sizeof(slot.ciphertext)) {
        std::memset(&slot, 0, sizeof(slot));
        return false;
    }
    slot.length = static_cast<std::uint32_t>(outLength);
    return true;
}

bool DecryptWith(EVP_PKEY* key, const std::uint8_t* ciphertext, std::uint32_t length,
                 std::string& outText) {
    std::size_t keySize = SlotFitSize(key);
    if (keySize == 0 || length == 0 || length > keySize) return false;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    // Newer OpenSSL answers a bad padding with random bytes ("implicit rejection");
    // a wrong key must be an error here. Older versions ignore the unknown parameter.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return false;

    unsigned char plain[sizeof(RsaCipherSlot::ciphertext)];
    std::size_t plainLength = sizeof(plain);
    bool ok = EVP_PKEY_decrypt(ctx.get(), plain, &plainLength, ciphertext, length) > 0 &&
              plainLength <= sizeof(plain);
    if (ok) {
        outText = std::string(
            UpToNul(std::string_view(reinterpret_cast<const char*>(plain), plainLength)));
    }
    OPENSSL_cleanse(plain, sizeof(plain));
    return ok;
}

// Builds the little-endian value byte by byte, so neither alignment nor the host's byte order
// matters: hex 80 00 00 00 reads as 128.
std::uint32_t ReadLength(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void WriteSlot(const RsaCipherSlot& slot, std::uint8_t* out) {
    std::memcpy(out, slot.ciphertext, sizeof(slot.ciphertext));
    std::uint8_t* p = out + offsetof(RsaCipherSlot, length);
    p[0] = static_cast<std::uint8_t>(slot.length);
    p[1] = static_cast<std::uint8_t>(slot.length >> 8);
    p[2] = static_cast<std::uint8_t>(slot.length >> 16);
    p[3] = static_cast<std::uint8_t>(slot.length >> 24);
}

}  // namespace

bool RsaGenerateKeyPair(RsaKeyPairText& out) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return Fail();
    unsigned int bits = kKeyBits;
    unsigned int exponent = kPublicExponent;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                           OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                           OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return Fail();
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return Fail();
    PkeyPtr key(raw);

    // Both texts are made before out is touched, so a failure cannot leave it with half a pair.
    RsaKeyPairText pair;
    if (!WritePem(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, pair.publicPem) ||
        !WritePem(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, pair.privatePem)) {
        return Fail();
    }
    pair.publicLength = static_cast<std::uint32_t>(pair.publicPem.size());
    pair.privateLength = static_cast<std::uint32_t>(pair.privatePem.size());
    out = std::move(pair);
    return true;
}

// An RSA private key's PEM also carries the modulus and public exponent, so the public half is
// re-encoded from it.
bool RsaPublicPemFromPrivate(const std::string& privatePem, std::string& publicPem) {
    PkeyPtr key = ReadKey(privatePem, OSSL_KEYMGMT_SELECT_KEYPAIR);
    if (!key) return false;
    std::string pem;
    if (!WritePem(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, pem)) return Fail();
    publicPem = std::move(pem);
    return true;
}

// Fills one slot only: text past the key's limit is dropped while the call still returns true.
// RsaPublicEncrypt splits longer text instead.
bool RsaPublicEncryptBlock(const std::string& publicPem, std::string_view plaintext,
                           RsaCipherSlot& slot) {
    PkeyPtr key = ReadKey(publicPem, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
    if (!key) return false;
    return EncryptInto(key.get(), plaintext, slot) || Fail();
}

bool RsaPublicEncrypt(std::string_view plaintext, std::vector<std::uint8_t>& outBlock,
                      const std::string& publicPem) {
    PkeyPtr key = ReadKey(publicPem, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
    if (!key) return false;
    // Pieces longer than the key's limit would be cut silently.
    std::size_t keySize = SlotFitSize(key.get());
    if (keySize < kRsaPieceSize + kPkcs1Overhead) return Fail();

    plaintext = UpToNul(plaintext);
    // One piece more than the full ones, so empty text still gives one slot, and text of exactly
    // kRsaPieceSize bytes gives two, the second encrypting an empty piece. The extra slot
    // allocated below stays zero and closes the run.
    std::size_t pieces = plaintext.size() / kRsaPieceSize + 1;
    std::vector<std::uint8_t> block((pieces + 1) * kRsaSlotSize, 0);
    RsaCipherSlot slot;
    for (std::size_t i = 0; i < pieces; ++i) {
        std::string_view piece = plaintext.substr(i * kRsaPieceSize, kRsaPieceSize);
        if (!EncryptInto(key.get(), piece, slot)) return Fail();
        WriteSlot(slot, block.data() + i * kRsaSlotSize);
    }
    outBlock = std::move(block);
    return true;
}

bool RsaPrivateDecryptBlock(const std::uint8_t* ciphertext, std::string& outText,
                            std::uint32_t length, const std::string& privatePem) {
    if (ciphertext == nullptr) return false;
    PkeyPtr key = ReadKey(privatePem, OSSL_KEYMGMT_SELECT_KEYPAIR);
    if (!key) return false;
    return DecryptWith(key.get(), ciphertext, length, outText) || Fail();
}

bool RsaPrivateDecrypt(const std::uint8_t* slots, std::size_t size, std::string& outText,
                       const std::string& privatePem) {
    if (slots == nullptr || size < kRsaSlotSize) return false;
    // RsaPublicEncrypt writes at least one piece, so a run that opens with length 0 is not its
    // output and fails before the key is parsed.
    if (ReadLength(slots + offsetof(RsaCipherSlot, length)) == 0) return false;
    PkeyPtr key = ReadKey(privatePem, OSSL_KEYMGMT_SELECT_KEYPAIR);
    if (!key) return false;

    std::string text;
    // Only whole slots are read; leftover bytes shorter than a slot are ignored. With one text
    // slot and its closing slot, the loop decrypts at offset 0 and returns at offset kRsaSlotSize.
    for (std::size_t offset = 0; offset + kRsaSlotSize <= size; offset += kRsaSlotSize) {
        const std::uint8_t* slot = slots + offset;
        std::uint32_t length = ReadLength(slot + offsetof(RsaCipherSlot, length));
        if (length == 0) {
            outText = std::move(text);
            return true;
        }
        std::string piece;
        // One bad slot fails the whole text; the pieces already joined are wiped, not returned.
        if (!DecryptWith(key.get(), slot, length, piece)) {
            OPENSSL_cleanse(text.data(), text.size());
            return Fail();
        }
        text += piece;
        OPENSSL_cleanse(piece.data(), piece.size());
    }
    // The run ended before its closing zero slot.
    OPENSSL_cleanse(text.data(), text.size());
    return false;
}
