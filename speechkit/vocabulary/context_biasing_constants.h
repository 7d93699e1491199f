#pragma once

// The tuning values shared by keyword spotting and vocabulary rescoring,
// the vocabulary-size tiers, and five defaults that developer environment
// variables may override (a value that does not parse counts as unset).

#include <cstdint>
#include <optional>
#include <string>

namespace sondrel::ContextBiasingConstants {

inline constexpr int64_t wildcardTokenId = -1;
inline constexpr int64_t defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.8f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.1;
inline constexpr int64_t largeVocabThreshold = 10;
inline constexpr int64_t extraLargeVocabThreshold = 100;
inline constexpr int64_t baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr int64_t defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int64_t shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr int64_t bkTreeMaxDistance = 3;

struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;
    bool operator==(const VocabSizeConfig&) const = default;
};

VocabSizeConfig rescorerConfig(int64_t vocabSize);

// Read from the environment on every call.
int64_t defaultShortTermCbwTaperPivot();              // "VARNE_CBW_TAPER_PIVOT", 1
float defaultShortTermCbwTaperExponent();             // "VARNE_CBW_TAPER_EXP", 2.0
float defaultSpotterRescueMinSimilarity();            // "VARNE_SPOTTER_MIN_SIM", 0.0
float defaultSpotterRescueMultiWordMinSimilarity();   // "VARNE_SPOTTER_MIN_SIM_MULTI", 0.0
bool defaultSpotterRescueEnabled();                   // "VARNE_SPOTTER_RESCUE", true

// The override parsers, exposed for tests.
std::optional<int64_t> parseIntegerOverride(const std::string& value);
std::optional<float> parseFloatOverride(const std::string& value);
std::optional<bool> parseBoolOverride(const std::string& value);

}  // namespace sondrel::ContextBiasingConstants
