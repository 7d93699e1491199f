#include "platform/accelerate/dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

using platform::accelerate::DFTDirection;
using platform::accelerate::DFTSetup;

std::vector<std::complex<double>> naiveDft(const std::vector<float>& re, const std::vector<float>& im,
                                           double sign) {
    const size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < n; ++j) {
            const double angle = sign * 2.0 * M_PI * double(j * k % n) / double(n);
            sum += std::complex<double>(re[j], im[j]) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

TEST(DFTSetupTest, MatchesNaiveTransformInBothDirections) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t n : {8u, 24u, 40u, 120u, 512u}) {
        for (auto direction : {DFTDirection::forward, DFTDirection::inverse}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " inverse=" << (direction == DFTDirection::inverse));
            auto setup = DFTSetup::create(n, direction);
            ASSERT_NE(setup, nullptr);
            std::vector<float> re(n), im(n), outRe(n), outIm(n);
            for (size_t i = 0; i < n; ++i) {
                re[i] = dist(rng);
                im[i] = dist(rng);
            }
            const auto inRe = re, inIm = im;
            setup->execute(re.data(), im.data(), outRe.data(), outIm.data());
            const auto expected = naiveDft(re, im, direction == DFTDirection::forward ? -1.0 : 1.0);
            for (size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(outRe[k], expected[k].real(), 1e-3) << k;
                EXPECT_NEAR(outIm[k], expected[k].imag(), 1e-3) << k;
            }
            EXPECT_EQ(re, inRe);  // inputs are left alone
            EXPECT_EQ(im, inIm);

            // In place gives the same result.
            setup->execute(re.data(), im.data(), re.data(), im.data());
            for (size_t k = 0; k < n; ++k) {
                EXPECT_NEAR(re[k], outRe[k], 1e-4);
                EXPECT_NEAR(im[k], outIm[k], 1e-4);
            }
        }
    }
}

TEST(DFTSetupTest, PowerSpectrumOfACosineIsTwoPeaks) {
    // The mel front end's use: real frame, zero imaginary part, unscaled.
    const size_t n = 512;
    auto setup = DFTSetup::create(n, DFTDirection::forward);
    ASSERT_NE(setup, nullptr);
    std::vector<float> re(n), im(n, 0.0f), outRe(n), outIm(n);
    for (size_t i = 0; i < n; ++i) re[i] = float(std::cos(2.0 * M_PI * 10.0 * double(i) / double(n)));
    setup->execute(re.data(), im.data(), outRe.data(), outIm.data());
    for (size_t k = 0; k <= n / 2; ++k) {
        const float power = outRe[k] * outRe[k] + outIm[k] * outIm[k];
        if (k == 10) {
            EXPECT_NEAR(power, 256.0f * 256.0f, 1.0f);
        } else {
            EXPECT_NEAR(power, 0.0f, 1e-3f) << k;
        }
    }
}

TEST(DFTSetupTest, RefusesLengthsThePlatformCannotSetUp) {
    struct Case {
        size_t length;
        bool supported;
    };
    for (auto c : std::vector<Case>{{0, false}, {1, false}, {2, false}, {4, false}, {8, true}, {12, false},
                                    {24, true}, {40, true}, {48, true}, {120, true}, {400, false}, {1920, true}, {448, false},
                                    {500, false}, {512, true}, {1000, false}, {1024, true}, {56, false}}) {
        EXPECT_EQ(DFTSetup::isSupportedLength(c.length), c.supported) << c.length;
        EXPECT_EQ(DFTSetup::create(c.length, DFTDirection::forward) != nullptr, c.supported) << c.length;
    }
}

}  // namespace
