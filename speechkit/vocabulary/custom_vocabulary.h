#pragma once

// The custom vocabulary: terms (names, jargon, specialist words) toward which
// transcripts are corrected, the thresholds that travel with them, and the
// two file formats a vocabulary is read from (a JSON document, or one term
// per line with optional ": alias, alias").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sondrel {

class CtcModels;
enum class CtcModelVariant;

struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int64_t>> tokenIds;     // as the file gave them
    std::optional<std::vector<int64_t>> ctcTokenIds;  // in the CTC tokenizer's vocabulary
    std::optional<float> minSimilarity;               // clamped to 0...1
    std::string textLowercased;                       // derived from text, never stored in a file

    CustomVocabularyTerm() = default;
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;

    // The tokens that spotting and rescoring use: ctcTokenIds, else tokenIds.
    const std::optional<std::vector<int64_t>>& spottingTokens() const noexcept {
        return ctcTokenIds ? ctcTokenIds : tokenIds;
    }

    // One JSON object, keys in field order, absent optionals left out.
    std::string encodeJSON() const;
    // Throws std::invalid_argument for malformed objects.
    static CustomVocabularyTerm decodeJSON(const std::string& json);
};

struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int64_t> minTermLength;

    std::string encodeJSON() const;
    static CustomVocabularyConfig decodeJSON(const std::string& json);
};

class CustomVocabularyContext {
public:
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    int64_t minTermLength = 3;

    CustomVocabularyContext() = default;
    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                            float minSimilarity, float minCombinedConfidence, int64_t minTermLength);

    // The file loaders throw the file layer's or the JSON layer's errors.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // By the first byte that is not a space, tab, line feed or carriage
    // return: "{" is JSON, anything else (also an empty file) the line format.
    static CustomVocabularyContext loadDetectingFormat(const std::filesystem::path& file);
    // Reads the file, loads the CTC models of the variant (from the default
    // cache, through the model hub) and their tokenizer, and gives each term
    // the CTC encoding of its text; terms that encode to nothing are left out.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           CtcModelVariant variant);

    struct Sanitized {
        std::string text;
        std::vector<std::string> warnings;
    };
    static Sanitized sanitize(const std::string& text);
};

}  // namespace sondrel
