// Image conversions the programs need (a JPEG saved as PNG or as an icon, a PNG encoded
// again in memory, an icon decoded to PNG). Decoding never trusts the input: a file too
// large, an image with too many pixels, a truncated or damaged file, or data of another
// format than the one named all give a failed result and an empty image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Image types, numbered as the programs name them.
enum CxImageType : std::uint32_t {
    kCxImageJpg = 3,
    kCxImagePng = 4,
    kCxImageIco = 5,
};

// Inputs larger than this are not decoded.
inline constexpr std::size_t kMaxImageInputSize = 16 * 1024 * 1024;
// Neither side may be longer than this, and the area not larger than kMaxImagePixels.
inline constexpr int kMaxImageSide = 8192;
inline constexpr std::int64_t kMaxImagePixels = 8192LL * 4096;
// An icon holds at most this many pixels a side; larger images are scaled down to fit.
inline constexpr int kMaxIconSide = 256;

class CxImage {
public:
    CxImage();
    ~CxImage();
    CxImage(const CxImage&) = delete;
    CxImage& operator=(const CxImage&) = delete;

    // Decodes the file or the bytes as the named type. False (and no image) on any failure.
    bool Load(const std::string& path, std::uint32_t type);
    bool Decode(const void* data, std::size_t size, std::uint32_t type);

    // Encodes the image as the named type (an icon scaled down to fit kMaxIconSide). Save
    // replaces the file in one step, so saving over the file it was loaded from is safe and
    // a failed save leaves the old file. False when there is no image or encoding fails.
    bool Save(const std::string& path, std::uint32_t type) const;
    bool Encode(std::vector<unsigned char>* out, std::uint32_t type) const;

    bool IsValid() const;
    int GetWidth() const;
    int GetHeight() const;
    void Destroy();

private:
    struct Data;
    std::unique_ptr<Data> data_;
};
