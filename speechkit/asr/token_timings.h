#pragma once

// Turns a decoded hypothesis into result data: per-token timings, the
// utterance confidence, and the removal of tokens a new window repeats.

#include <string>
#include <utility>
#include <vector>

#include "speechkit/asr/asr_config.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/asr/token_language_filter.h"

namespace sondrel {

class AppLogger;

// Start = (frame - delay) * 80 ms, delay from TDT_EMISSION_DELAY_FRAMES
// (default 1, read on every call). Empty unless frames and confidences match
// the ids in number; an empty durations list means "no durations".
std::vector<TokenTiming> makeTokenTimings(const Vocabulary& vocabulary, const std::vector<int>& tokenIds,
                                          const std::vector<int>& timestamps, const std::vector<float>& confidences,
                                          const std::vector<int>& durations);

// Mean token confidence clamped to [0.1, 1]; 0.1 for an empty text, 0.5
// (with a warning) when the confidences do not match the tokens.
float calculateConfidence(const AppLogger& logger, size_t tokenCount, bool textIsEmpty,
                          const std::vector<float>& tokenConfidences);

// The new window's ids without the front that repeats the end of previous,
// and how many were removed.
std::pair<std::vector<int>, int> removeBoundaryDuplicates(const AppLogger& logger, const ASRConfig& config,
                                                          const std::vector<int>& previous,
                                                          const std::vector<int>& current, int maxOverlap);

// The ids' pieces joined, "▁" read as a space, trimmed of blanks.
std::string convertTokensToText(const Vocabulary& vocabulary, const std::vector<int>& tokenIds);

}  // namespace sondrel
