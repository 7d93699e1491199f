#include "platform/accelerate/vdsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace platform::accelerate;

TEST(VdspTest, StridedOperandsAddressEveryIthElement) {
    // Interleaved buffer: even slots hold a, odd slots hold b.
    const std::vector<float> ab = {1, 10, 2, 20, 3, 30};
    std::vector<float> c(6, -1.0f);

    vadd(ab.data(), 2, ab.data() + 1, 2, c.data(), 2, 3);
    EXPECT_EQ(c, (std::vector<float>{11, -1, 22, -1, 33, -1}));

    vmul(ab.data(), 2, ab.data() + 1, 2, c.data() + 1, 2, 3);
    EXPECT_EQ(c, (std::vector<float>{11, 10, 22, 40, 33, 90}));

    // A negative stride walks backwards from the given pointer.
    std::vector<float> reversed(3);
    vcopy(ab.data() + 4, -2, reversed.data(), 1, 3);
    EXPECT_EQ(reversed, (std::vector<float>{3, 2, 1}));

    EXPECT_FLOAT_EQ(dotpr(ab.data(), 2, ab.data() + 1, 2, 3), 140.0f);
    EXPECT_FLOAT_EQ(maxv(ab.data() + 1, 2, 3), 30.0f);
    EXPECT_TRUE(std::isinf(maxv(ab.data(), 1, 0)));

    vclr(c.data(), 3, 2);
    EXPECT_EQ(c, (std::vector<float>{0, 10, 22, 0, 33, 90}));
}

TEST(VdspTest, PreEmphasisWithMultiplyAdd) {
    // y[k] = x[k] - 0.5 x[k-1], the mel front end's use of vsma.
    const std::vector<float> x = {2, 4, 6, 8};
    std::vector<float> y(4);
    y[0] = x[0];
    vsma(x.data(), 1, -0.5f, x.data() + 1, 1, y.data() + 1, 1, 3);
    EXPECT_EQ(y, (std::vector<float>{2, 3, 4, 5}));

    std::vector<float> v = {1, -2, 3};
    vsq(v.data(), 1, v.data(), 1, 3);  // in place
    EXPECT_EQ(v, (std::vector<float>{1, 4, 9}));
    vsmul(v.data(), 1, 0.5f, v.data(), 1, 3);
    EXPECT_EQ(v, (std::vector<float>{0.5f, 2, 4.5f}));
}

}  // namespace
