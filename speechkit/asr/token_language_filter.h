#pragma once

// Keeps decoded tokens within the writing script of a hinted language by
// swapping an out-of-script token for the best top-K alternative that fits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "speechkit/shared/language.h"

namespace sondrel {

using Vocabulary = std::unordered_map<int64_t, std::string>;  // ids are signed 64-bit

namespace TokenLanguageFilter {

// Whether the UTF-8 text has a code point outside the script's set. Invalid
// UTF-8 counts as outside.
bool containsNonLatin(std::string_view text);
bool containsNonCyrillic(std::string_view text);
bool containsNonGreek(std::string_view text);

// The ids no Latin-script language other than English may emit.
const std::unordered_set<int>& nonEnglishSuppressedTokenIds();

// The script filter; replaces tokenId and confidence in place.
void filter(int& tokenId, float& confidence, const std::optional<std::vector<int>>& topKIds,
            const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
            const Vocabulary* vocabulary, int blankId);

// Replaces a token of nonEnglishSuppressedTokenIds by the best other Latin
// top-K alternative.
void suppressNonEnglishToken(int& tokenId, float& confidence, const std::vector<int>& topKIds,
                             const std::vector<float>& topKLogits, const Vocabulary& vocabulary, int blankId);

// The highest-logit top-K id whose text fits the script, with its softmax
// probability over the top-K logits.
std::optional<std::pair<int, float>> bestCandidate(const std::vector<int>& topKIds,
                                                   const std::vector<float>& topKLogits,
                                                   const Vocabulary& vocabulary, Script script);

// Both filters in order, as the decoder applies them to one decision.
void apply(int& tokenId, float& confidence, const std::optional<std::vector<int>>& topKIds,
           const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
           const Vocabulary* vocabulary, int blankId);

}  // namespace TokenLanguageFilter
}  // namespace sondrel
