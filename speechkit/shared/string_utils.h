#pragma once

// Levenshtein edit distance: insertions, deletions and substitutions each
// cost 1; no transpositions.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace sondrel::StringUtils {

template <class T>
std::size_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t m = a.size();
    const std::size_t n = b.size();
    if (m == 0) return n;
    if (n == 0) return m;
    // Two rows of the full matrix are enough for the distance itself.
    std::vector<std::size_t> previous(n + 1), current(n + 1);
    for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= m; ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        }
        std::swap(previous, current);
    }
    return previous[n];
}

// Over user-perceived characters (extended grapheme clusters) of UTF-8
// text; canonically equivalent characters are equal.
std::size_t levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace sondrel::StringUtils
