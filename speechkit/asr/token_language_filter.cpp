#include "speechkit/asr/token_language_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "speechkit/shared/asr_constants.h"

namespace sondrel::TokenLanguageFilter {

namespace {

constexpr std::string_view kBoundary = ASRConstants::sentencePieceWordBoundary;

// Decodes one code point; nullopt on malformed UTF-8.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + extra >= text.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return cp;
}

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool inLatin(char32_t c) {
    return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

bool inCyrillic(char32_t c) {
    return (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c)) || (c >= 0x400 && c <= 0x4FF);
}

bool inGreek(char32_t c) {
    return (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c)) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
}

template <class Allowed>
bool containsOutside(std::string_view text, Allowed allowed) {
    size_t i = 0;
    while (i < text.size()) {
        const auto cp = nextCodePoint(text, i);
        if (!cp || !allowed(*cp)) return true;
    }
    return false;
}

bool outsideScript(std::string_view text, Script script) {
    switch (script) {
        case Script::latin: return containsNonLatin(text);
        case Script::cyrillic: return containsNonCyrillic(text);
        case Script::greek: return containsNonGreek(text);
    }
    return true;
}

// The vocabulary text without word-boundary marks; nullopt when the id has none.
std::optional<std::string> tokenText(const Vocabulary& vocabulary, int id) {
    const auto it = vocabulary.find(id);
    if (it == vocabulary.end()) return std::nullopt;
    std::string text;
    text.reserve(it->second.size());
    std::string_view rest = it->second;
    for (size_t pos; (pos = rest.find(kBoundary)) != std::string_view::npos;) {
        text.append(rest.substr(0, pos));
        rest.remove_prefix(pos + kBoundary.size());
    }
    text.append(rest);
    return text;
}

// The highest logit wins; the earlier position on a tie.
template <class Accept>
std::optional<size_t> bestPosition(const std::vector<int>& ids, const std::vector<float>& logits, size_t m,
                                   Accept accept) {
    std::optional<size_t> best;
    for (size_t i = 0; i < m; ++i) {
        if (!accept(ids[i])) continue;
        if (!best || logits[i] > logits[*best]) best = i;
    }
    return best;
}

}  // namespace

bool containsNonLatin(std::string_view text) { return containsOutside(text, inLatin); }
bool containsNonCyrillic(std::string_view text) { return containsOutside(text, inCyrillic); }
bool containsNonGreek(std::string_view text) { return containsOutside(text, inGreek); }

const std::unordered_set<int>& nonEnglishSuppressedTokenIds() {
    static const std::unordered_set<int> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726,
    };
    return ids;
}

std::optional<std::pair<int, float>> bestCandidate(const std::vector<int>& topKIds,
                                                   const std::vector<float>& topKLogits,
                                                   const Vocabulary& vocabulary, Script script) {
    const size_t m = std::min(topKIds.size(), topKLogits.size());
    if (vocabulary.empty()) return std::nullopt;
    const auto winner = bestPosition(topKIds, topKLogits, m, [&](int id) {
        const auto text = tokenText(vocabulary, id);
        return text && (text->empty() || !outsideScript(*text, script));
    });
    if (!winner) return std::nullopt;

    float maxLogit = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < m; ++i) maxLogit = std::max(maxLogit, topKLogits[i]);
    float probability = 0;
    if (std::isfinite(maxLogit)) {
        float sum = 0;
        for (size_t i = 0; i < m; ++i) sum += std::exp(topKLogits[i] - maxLogit);
        if (sum > 0) {
            probability = std::exp(topKLogits[*winner] - maxLogit) / sum;
            probability = std::min(probability, 1.0f);
            if (probability < 0) probability = 0;
        }
    }
    return std::make_pair(topKIds[*winner], probability);
}

void filter(int& tokenId, float& confidence, const std::optional<std::vector<int>>& topKIds,
            const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
            const Vocabulary* vocabulary, int blankId) {
    if (tokenId == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto text = tokenText(*vocabulary, tokenId);
    if (!text || text->empty()) return;
    const Script script = language::script(*language);
    if (!outsideScript(*text, script)) return;
    const auto candidate = bestCandidate(*topKIds, *topKLogits, *vocabulary, script);
    if (!candidate) return;
    tokenId = candidate->first;
    const float p = candidate->second;
    confidence = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
}

void suppressNonEnglishToken(int& tokenId, float& confidence, const std::vector<int>& topKIds,
                             const std::vector<float>& topKLogits, const Vocabulary& vocabulary, int blankId) {
    const auto& suppressed = nonEnglishSuppressedTokenIds();
    if (tokenId == blankId || !suppressed.contains(tokenId)) return;
    const size_t m = std::min(topKIds.size(), topKLogits.size());
    if (m == 0 || vocabulary.empty()) return;
    const auto winner = bestPosition(topKIds, topKLogits, m, [&](int id) {
        if (id == blankId || suppressed.contains(id)) return false;
        const auto text = tokenText(vocabulary, id);
        return text && (text->empty() || !containsNonLatin(*text));
    });
    if (!winner) return;

    // The softmax runs over every top-K logit, not only the paired ones.
    float maxLogit = -std::numeric_limits<float>::infinity();
    for (float l : topKLogits) maxLogit = std::max(maxLogit, l);
    float sum = 0;
    for (float l : topKLogits) sum += std::exp(l - maxLogit);
    tokenId = topKIds[*winner];
    confidence = sum > 0 ? std::exp(topKLogits[*winner] - maxLogit) / sum : 0.0f;
}

void apply(int& tokenId, float& confidence, const std::optional<std::vector<int>>& topKIds,
           const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
           const Vocabulary* vocabulary, int blankId) {
    filter(tokenId, confidence, topKIds, topKLogits, language, vocabulary, blankId);
    if (language && *language != Language::english && language::script(*language) == Script::latin && topKIds &&
        topKLogits && vocabulary)
        suppressNonEnglishToken(tokenId, confidence, *topKIds, *topKLogits, *vocabulary, blankId);
}

}  // namespace sondrel::TokenLanguageFilter
