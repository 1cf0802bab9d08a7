// MD5 (RFC 1321), our own implementation: digests in lower-case hex for the
// passport login, the device id and the portal reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Md5Digest {
public:
    // An empty digest that takes input through Update and ends with Finalize.
    Md5Digest();
    // Digest of all bytes of the string (its length counts, not a terminator), already finalized.
    explicit Md5Digest(std::string_view bytes);

    void Update(const void* bytes, std::size_t length);
    // Does nothing when already finalized.
    void Finalize();

    // 32 lower-case hex digits in digest order; empty when not finalized.
    std::string HexDigest() const;
    std::string ToHexString() const { return HexDigest(); }

    bool IsFinalized() const { return finalized; }
    const std::uint8_t* Digest() const { return digest; }

private:
    void Transform(const std::uint8_t block[64]);

    bool finalized = false;
    std::uint8_t buffer[64] = {};
    std::uint32_t count[2] = {};  // bits so far, low word first
    std::uint32_t state[4];
    std::uint8_t digest[16] = {};
};
