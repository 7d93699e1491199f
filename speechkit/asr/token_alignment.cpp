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

}  // namespace sondrel
