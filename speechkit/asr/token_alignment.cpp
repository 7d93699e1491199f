#include "speechkit/asr/token_alignment.h"

#include <algorithm>

namespace sondrel {

namespace {
bool equalRuns(const std::vector<int64_t>& a, int64_t aStart, const std::vector<int64_t>& b, int64_t bStart,
               int64_t length) {
    return std::equal(a.begin() + aStart, a.begin() + aStart + length, b.begin() + bStart);
}
}  // namespace

std::optional<TokenSequenceMatch> findSuffixPrefixOverlap(const std::vector<int64_t>& left,
                                                          const std::vector<int64_t>& right, int64_t maxLength) {
    const auto n = static_cast<int64_t>(left.size());
    const int64_t a = std::min(n, maxLength);
    const int64_t b = std::min(static_cast<int64_t>(right.size()), maxLength);
    if (a < 2 || b < 2) return std::nullopt;
    for (int64_t k = std::min(a, b); k >= 2; --k) {
        if (equalRuns(left, n - k, right, 0, k)) return TokenSequenceMatch{n - k, 0, k};
    }
    return std::nullopt;
}

std::optional<TokenSequenceMatch> findBoundedDuplicateSequence(const std::vector<int64_t>& left,
                                                               const std::vector<int64_t>& right,
                                                               int64_t maxLength, int64_t boundarySearch) {
    if (left.size() < 2 || right.size() < 2) return std::nullopt;
    const auto n = static_cast<int64_t>(left.size());
    const auto r = static_cast<int64_t>(right.size());
    const int64_t lo = std::max<int64_t>(n - maxLength, 0);
    for (int64_t k = std::min(r, maxLength); k >= 2; --k) {
        for (int64_t s = lo; s + k <= n; ++s) {
            for (int64_t t = 0; t < std::min(r - k + 1, boundarySearch); ++t) {
                if (equalRuns(left, s, right, t, k)) return TokenSequenceMatch{s, t, k};
            }
        }
    }
    return std::nullopt;
}

std::vector<std::pair<size_t, size_t>> longestCommonSubsequence(size_t m, size_t n,
                                                                const std::function<bool(size_t, size_t)>& isEqual) {
    if (m == 0 || n == 0) return {};
    std::vector<int64_t> table((m + 1) * (n + 1), 0);
    auto at = [&](size_t i, size_t j) -> int64_t& { return table[i * (n + 1) + j]; };
    for (size_t i = 1; i <= m; ++i)
        for (size_t j = 1; j <= n; ++j)
            at(i, j) = isEqual(i - 1, j - 1) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    std::vector<std::pair<size_t, size_t>> pairs;
    size_t i = m, j = n;
    while (i > 0 && j > 0) {
        if (isEqual(i - 1, j - 1)) {
            pairs.emplace_back(i - 1, j - 1);
            if (i >= 2 && j >= 2) {
                --i;
                --j;
            } else {
                break;
            }
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace sondrel
