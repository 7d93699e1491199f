#pragma once

// Transcription settings: the TDT decoding parameters and the manager's
// configuration.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sondrel {

struct TdtConfig {
    bool includeTokenDuration = true;  // carried along; the decoding loop does not read it
    int maxSymbolsPerStep = 10;        // tokens one frame may emit; also the final flush's attempt budget
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    int blankId = 8192;
    int boundarySearchFrames = 20;  // read by boundary de-duplication only
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;  // blanks in a row that end the final flush

    static TdtConfig makeDefault() { return TdtConfig{}; }
    bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
    int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    int64_t encoderHiddenSize = 1024;
    int64_t parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int64_t streamingThreshold = 480000;  // samples at sampleRate
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;

    ASRConfig() = default;
    // The memberwise form: concurrency at least 1, minimum gap at least 0.5 s.
    ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize, int64_t parallelChunkConcurrency,
              bool streamingEnabled, int64_t streamingThreshold, bool melChunkContext, bool dualDecodeArbitration,
              bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 1.5)
        : sampleRate(sampleRate),
          tdtConfig(std::move(tdtConfig)),
          encoderHiddenSize(encoderHiddenSize),
          parallelChunkConcurrency(std::max<int64_t>(1, parallelChunkConcurrency)),
          streamingEnabled(streamingEnabled),
          streamingThreshold(streamingThreshold),
          melChunkContext(melChunkContext),
          dualDecodeArbitration(dualDecodeArbitration),
          seamGapRepair(seamGapRepair),
          seamGapRepairMinGapSeconds(std::max(0.5, seamGapRepairMinGapSeconds)) {}

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace sondrel
