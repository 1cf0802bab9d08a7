#pragma once
// Resources of Windows program files (PE images): the fixed file version of
// the version resource, and the first icon group rebuilt as an .ico file.
// Shared by the DirectX probe and the game library's icons. The file is read
// piecewise with every offset and size checked, so a hostile file gives
// "nothing" and never a read outside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace device {

// The fixed file version: the most significant 32 bits (parts a.b) above the
// least significant (c.d), so versions compare as numbers.
std::optional<uint64_t> ReadPeFileVersion(const std::string& path);
std::optional<uint64_t> ParsePeFileVersion(std::string_view image);

// The bytes of an .ico file holding the images of the first icon group.
std::optional<std::string> ReadPeIcon(const std::string& path);
std::optional<std::string> ParsePeIcon(std::string_view image);

// a.b.c.d as one version value.
constexpr uint64_t MakeFileVersion(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
    return (uint64_t{a} << 48) | (uint64_t{b} << 32) | (uint64_t{c} << 16) | d;
}

}  // namespace device
