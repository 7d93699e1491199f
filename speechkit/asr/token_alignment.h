#pragma once

// Exact repeats between the end of one token sequence and the start of the
// next.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sondrel {

struct TokenSequenceMatch {
    int64_t leftStart = 0;
    int64_t rightStart = 0;
    int64_t length = 0;
    bool operator==(const TokenSequenceMatch&) const = default;
};

// The longest k in [2, maxLength] with the last k of left equal to the first k of right.
std::optional<TokenSequenceMatch> findSuffixPrefixOverlap(const std::vector<int64_t>& left,
                                                          const std::vector<int64_t>& right, int64_t maxLength);

// The longest run (2..maxLength) inside the last maxLength ids of left that
// also starts within the first boundarySearch positions of right; ties go to
// the smaller left start, then the smaller right start.
std::optional<TokenSequenceMatch> findBoundedDuplicateSequence(const std::vector<int64_t>& left,
                                                               const std::vector<int64_t>& right,
                                                               int64_t maxLength, int64_t boundarySearch);

// Longest-common-subsequence alignment of two sequences of m and n
// elements (both non-empty) under isEqual(leftIndex, rightIndex); the
// index pairs come back ascending in both. A match always takes the diagonal.
std::vector<std::pair<size_t, size_t>> longestCommonSubsequence(size_t m, size_t n,
                                                                const std::function<bool(size_t, size_t)>& isEqual);

}  // namespace sondrel
