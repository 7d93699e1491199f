#include "platform/accelerate/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace platform::accelerate;

uint16_t bits(Half h) { return std::bit_cast<uint16_t>(h); }

TEST(HalfTest, RoundsToNearestEven) {
    struct Case {
        float input;
        uint16_t expected;
    };
    const float ulpAtOne = 1.0f / 1024.0f;  // half spacing in [1, 2)
    const std::vector<Case> cases = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {1.0f + ulpAtOne / 2, 0x3C00},              // tie, even neighbour below
        {1.0f + 3 * ulpAtOne / 2, 0x3C02},          // tie, even neighbour above
        {1.0f + ulpAtOne / 2 + 1e-7f, 0x3C01},      // just above the tie
        {65504.0f, 0x7BFF},                         // largest finite
        {65519.99f, 0x7BFF},                        // below the overflow tie
        {65520.0f, 0x7C00},                         // tie rounds to even: infinity
        {1e9f, 0x7C00},
        {-1e9f, 0xFC00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {std::ldexp(1.0f, -24), 0x0001},            // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},            // tie to even: zero
        {std::ldexp(3.0f, -25), 0x0002},            // tie between 1 and 2 subnormal units
        {std::ldexp(1.0f, -14), 0x0400},            // smallest normal
        {0.1f, 0x2E66},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(floatToHalf(c.input)), c.expected) << c.input;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(HalfTest, BulkConversionRoundTripsEveryHalf) {
    std::vector<Half> all;
    for (uint32_t b = 0; b <= 0xFFFF; ++b) {
        const auto h = std::bit_cast<Half>(uint16_t(b));
        if (!std::isnan(float(h))) all.push_back(h);
    }
    std::vector<float> floats(all.size());
    std::vector<Half> back(all.size());
    convertHalfToFloat(all.data(), floats.data(), all.size());
    convertFloatToHalf(floats.data(), back.data(), floats.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(bits(back[i]), bits(all[i])) << i;
    EXPECT_EQ(halfToFloat(std::bit_cast<Half>(uint16_t(0x3555))), 0.333251953125f);
}

}  // namespace
