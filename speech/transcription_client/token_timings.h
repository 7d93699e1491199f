#pragma once

// Token timings to words: carrying the worker's token timings back through a
// silence compaction map onto the recording's time line, and joining
// sub-word tokens into timed words.

#include <cstdint>
#include <string>
#include <vector>

#include "speech/records/parakeet_records.h"
#include "speech/transcription_client/transcription_orchestration.h"

namespace velnor {

struct ParakeetWordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    bool operator==(const ParakeetWordTiming&) const = default;
};

// The same tokens in the same order, in source time. Throws
// SilenceCompactionError invalidMap or unresolvedTokenTiming.
std::vector<ParakeetWorkerTokenTiming> remapTokenTimingsToSource(const std::vector<ParakeetWorkerTokenTiming>& tokens,
                                                                 int64_t sourceFrameCount,
                                                                 const std::vector<SilenceCompactionMap::Span>& spans);

std::vector<ParakeetWordTiming> wordTimingsFromTokenTimings(const std::vector<ParakeetWorkerTokenTiming>& tokens);

}  // namespace velnor
