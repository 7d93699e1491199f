#pragma once

// Spelling comparison of vocabulary boosting: texts as sequences of
// user-perceived characters (canonically equivalent clusters compare
// equal), their edit distance, and the similarity 1 - distance / longer
// length over lower-cased texts. ASCII text takes a fast path.

#include <cstddef>
#include <string>
#include <string_view>

namespace sondrel::matching {

// One element per grapheme cluster; clusters of several code points are
// interned to ids above the Unicode range.
using Characters = std::u32string;

Characters characters(std::string_view text);
std::size_t editDistance(const Characters& a, const Characters& b);
// Lower-cases with the full Unicode mapping (ASCII directly).
std::string lowercasedFast(std::string_view text);
std::size_t characterCount(std::string_view text);
float similarity(std::string_view a, std::string_view b);
// The same over texts already lower-cased and split into characters.
float similarity(const Characters& a, const Characters& b);
// The similarity when it can reach the floor; otherwise a value below the
// floor (its length bound), without the edit distance.
float similarityReaching(const Characters& a, const Characters& b, float floor);

}  // namespace sondrel::matching
