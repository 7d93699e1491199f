#pragma once

// The streaming Nemotron 3 speaker diarizer: 16 kHz samples in pieces of
// any size become 128-band log-mel frames incrementally, are cut into fixed
// chunks (left context, core, right context), run through the model set and
// folded into the speaker cache and FIFO; each chunk yields the speaker
// activity probabilities of its core frames at 10 ms.
//
// Not thread-safe: one owner calls it at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "speechkit/diarizer/nemotron3_config.h"
#include "speechkit/diarizer/nemotron3_models.h"
#include "speechkit/diarizer/nemotron3_state.h"
#include "speechkit/shared/app_logger.h"

namespace sondrel {

class AudioMelSpectrogram;

// Incremental audio-to-mel front end and chunk cutter.
class Nemotron3StreamingFrontend {
public:
    struct Chunk {
        std::vector<float> features;  // capacity x melFeatures, zero rows after the valid ones
        int64_t length = 0;           // valid mel frames
        int64_t left = 0;             // left-context mel frames included
        int64_t right = 0;            // right-context mel frames included
    };

    explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);
    ~Nemotron3StreamingFrontend();
    Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept;
    Nemotron3StreamingFrontend& operator=(Nemotron3StreamingFrontend&&) noexcept;

    void reset();
    void append(const std::vector<float>& samples);
    std::optional<Chunk> nextChunk(bool final);
    void computeMel(bool final);

    int64_t melFramesComputed() const noexcept { return melFramesComputed_; }
    int64_t samplesReceived() const noexcept { return samplesReceived_; }
    // Cached mel rows from melCacheStart(), frame-major.
    const std::vector<float>& melCache() const noexcept { return melCache_; }
    int64_t melCacheStart() const noexcept { return melCacheStart_; }

private:
    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    float preemph_ = 0.97f;
    std::vector<float> audio_;         // retained samples
    int64_t audioStart_ = 0;           // absolute index of audio_[0]
    int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;      // rows of melFeatures values
    int64_t melCacheStart_ = 0;        // absolute index of the first cached row
    int64_t melFramesComputed_ = 0;
    int64_t nextCoreMel_ = 0;          // where the next chunk's core starts
};

class Nemotron3Diarizer {
public:
    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);
    ~Nemotron3Diarizer();

    const Nemotron3Config& config() const noexcept { return config_; }
    int64_t streamedFrameCount() const noexcept { return streamedFrameCount_; }

    void reset();
    // Buffers only. Throws Nemotron3Error(invalidState) once the stream is finished.
    void appendAudio(const std::vector<float>& samples);
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // The first call flushes every remaining frame; later calls return nothing.
    std::vector<Nemotron3ChunkResult> finishStream();
    Nemotron3ChunkResult step(const std::vector<float>& chunkFeatures, int64_t chunkMelLength, int64_t leftOffsetMel,
                              int64_t rightOffsetMel);

private:
    std::vector<Nemotron3ChunkResult> processChunks(bool final);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    AppLogger logger_;
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    int64_t streamedFrameCount_ = 0;
};

}  // namespace sondrel
