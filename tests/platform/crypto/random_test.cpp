#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/crypto/random.h"

using namespace platform::crypto;

TEST(Random, GivesTheAskedLengthAndDiffersBetweenCalls) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{300},
                          std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        auto a = randomBytes(n);
        auto b = randomBytes(n);
        EXPECT_EQ(a.size(), n);
        EXPECT_EQ(b.size(), n);
        if (n >= 32) {
            EXPECT_NE(a, b);
        }
    }
}

TEST(Random, FillsTheWholeBuffer) {
    // A 1 MiB buffer of zeros must come back with no long zero run left
    // behind (a short read that stopped early would leave one).
    std::vector<uint8_t> buf(std::size_t{1} << 20, 0);
    fillRandom(buf);
    std::size_t longestZeroRun = 0, run = 0;
    for (uint8_t b : buf) {
        run = (b == 0) ? run + 1 : 0;
        longestZeroRun = std::max(longestZeroRun, run);
    }
    EXPECT_LT(longestZeroRun, 16u);

    std::set<uint8_t> seen(buf.begin(), buf.begin() + 4096);
    EXPECT_GT(seen.size(), 200u);
}
