#include "platform/accelerate/half.h"

namespace platform::accelerate {

// The compiler's _Float16 conversions are IEEE conversions in the default
// rounding mode (round to nearest even), in hardware where F16C exists.

Half floatToHalf(float value) noexcept { return static_cast<Half>(value); }

float halfToFloat(Half value) noexcept { return static_cast<float>(value); }

void convertFloatToHalf(const float* src, Half* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<Half>(src[i]);
}

void convertHalfToFloat(const Half* src, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

}  // namespace platform::accelerate
