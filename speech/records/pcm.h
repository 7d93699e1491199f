#pragma once

// Samples as both worker protocols carry them: IEEE 754 binary32, 4 bytes
// each, little-endian, in time order.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velnor {

std::vector<uint8_t> littleEndianFloat32Bytes(std::span<const float> samples);

inline uint32_t littleEndianFloat32Bits(const uint8_t* bytes) noexcept {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline float littleEndianFloat32(const uint8_t* bytes) noexcept {
    return std::bit_cast<float>(littleEndianFloat32Bits(bytes));
}

// Infinity and NaN: all exponent bits set.
inline bool isNonFiniteFloat32Bits(uint32_t bits) noexcept { return (bits & 0x7F800000u) == 0x7F800000u; }

}  // namespace velnor
