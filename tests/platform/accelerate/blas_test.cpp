#include "platform/accelerate/blas.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace platform::accelerate;

TEST(BlasTest, SgemmHonoursTransposesLeadingDimensionsAndBeta) {
    // A = [[1 2 3] [4 5 6]] stored with a padded row (lda 4).
    const std::vector<float> a = {1, 2, 3, -99, 4, 5, 6, -99};
    // B = [[1 0] [0 1] [1 1]] (3 x 2).
    const std::vector<float> b = {1, 0, 0, 1, 1, 1};
    // Bt stored as its transpose (2 x 3).
    const std::vector<float> bt = {1, 0, 1, 0, 1, 1};
    const std::vector<float> expected = {4, 5, 10, 11};  // A * B

    std::vector<float> c(4, 0.0f);
    sgemm(Transpose::no, Transpose::no, 2, 2, 3, 1.0f, a.data(), 4, b.data(), 2, 0.0f, c.data(), 2);
    EXPECT_EQ(c, expected);

    c.assign({1, 1, 1, 1});
    sgemm(Transpose::no, Transpose::yes, 2, 2, 3, 2.0f, a.data(), 4, bt.data(), 3, 0.5f, c.data(), 2);
    EXPECT_EQ(c, (std::vector<float>{8.5f, 10.5f, 20.5f, 22.5f}));

    // At stored as 3 x 2: op(At) = A.
    const std::vector<float> at = {1, 4, 2, 5, 3, 6};
    c.assign(4, 0.0f);
    sgemm(Transpose::yes, Transpose::no, 2, 2, 3, 1.0f, at.data(), 2, b.data(), 2, 0.0f, c.data(), 2);
    EXPECT_EQ(c, expected);
}

TEST(BlasTest, SgemvMatrixVectorProduct) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
    const std::vector<float> x = {1, 0, -1};
    std::vector<float> y(2, 7.0f);
    sgemv(Transpose::no, 2, 3, 1.0f, a.data(), 3, x.data(), 1, 0.0f, y.data(), 1);
    EXPECT_EQ(y, (std::vector<float>{-2, -2}));
    const std::vector<float> x2 = {1, 1};
    std::vector<float> y2(3, 0.0f);
    sgemv(Transpose::yes, 2, 3, 1.0f, a.data(), 3, x2.data(), 1, 0.0f, y2.data(), 1);
    EXPECT_EQ(y2, (std::vector<float>{5, 7, 9}));
}

}  // namespace
