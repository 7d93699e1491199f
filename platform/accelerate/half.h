#pragma once

// IEEE binary16 conversion, the planar float <-> half conversions of vImage.
// float -> half rounds to nearest, ties to even; values beyond the half range
// become infinities, NaN stays NaN. half -> float is exact.

#include <cstddef>

namespace platform::accelerate {

using Half = _Float16;

Half floatToHalf(float value) noexcept;
float halfToFloat(Half value) noexcept;

// Converts n consecutive values; source and destination must not overlap.
void convertFloatToHalf(const float* src, Half* dst, std::size_t n) noexcept;
void convertHalfToFloat(const Half* src, float* dst, std::size_t n) noexcept;

}  // namespace platform::accelerate
