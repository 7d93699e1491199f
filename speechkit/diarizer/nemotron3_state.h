#pragma once

// The memories the streaming Nemotron 3 model is given with every chunk (a
// long-term speaker cache and a short-term FIFO of pre-encoder embeddings)
// and their update after each model call, which also cuts out the chunk's
// own high-resolution speaker probabilities.

#include <cstdint>
#include <vector>

#include "speechkit/diarizer/nemotron3_config.h"

namespace sondrel {

struct Nemotron3StreamingState {
    explicit Nemotron3StreamingState(const Nemotron3Config& config);

    std::vector<float> spkcache;       // spkcacheLen rows x preEncoderDims
    int64_t spkcacheLength = 0;        // valid cache rows
    std::vector<float> spkcachePreds;  // spkcacheLen rows x numSpeakers
    bool spkcacheCompressed = false;   // true after the first compaction
    std::vector<float> fifo;           // fifoLen rows x preEncoderDims, valid rows first
    int64_t fifoLength = 0;
    std::vector<float> fifoPreds;      // fifoLen rows x numSpeakers
};

struct Nemotron3ChunkResult {
    std::vector<float> probabilities;  // frameCount rows x numSpeakers, 10 ms rows
    int64_t frameCount = 0;
    int64_t numSpeakers = 0;
};

class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // Folds one model call into the state; throws Nemotron3Error(invalidState)
    // when the outputs are smaller than the state and chunk require.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, const std::vector<float>& chunkEmbeddings,
                                int64_t chunkEncLength, const std::vector<float>& predictions,
                                const std::vector<float>& highResPredictions, int64_t lc, int64_t rc) const;

    // Compacts n frames (embeddings n x E, probabilities n x S) into
    // spkcacheLen rows; returns (embeddings, probabilities).
    std::pair<std::vector<float>, std::vector<float>> compress(const std::vector<float>& embeddings,
                                                               const std::vector<float>& probabilities,
                                                               int64_t n) const;

private:
    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace sondrel
