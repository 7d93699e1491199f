#pragma once

// The Nemotron 3 streaming diarizer's configuration: model file, chunk
// geometry, speaker-cache and FIFO sizes and compaction thresholds, offered
// as named presets; and the error of the diarizer and its model set.

#include <cstdint>
#include <optional>
#include <string>

#include "speechkit/error.h"

namespace sondrel {

struct Nemotron3Config {
    Nemotron3Config(int64_t chunkLen, int64_t chunkLeftContext, int64_t chunkRightContext, int64_t fifoLen,
                    int64_t spkcacheLen, int64_t spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph);

    int64_t numSpeakers = 8;
    int64_t preEncoderDims = 512;
    int64_t subsamplingFactor = 8;
    int64_t melFeatures = 128;
    int64_t sampleRate = 16000;
    int64_t upsampleFactor = 8;
    int64_t chunkLen;
    int64_t chunkLeftContext;
    int64_t chunkRightContext;
    int64_t fifoLen;
    int64_t spkcacheLen;
    int64_t spkcacheUpdatePeriod;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int64_t spkcacheSilFramesPerSpk = 1;
    int64_t maxIndex = 99999;
    bool debugMode = false;
    std::string modelFileName;
    bool splitGraph = false;

    int64_t chunkEncFrames() const noexcept { return chunkLen + chunkLeftContext + chunkRightContext; }
    int64_t chunkMelFrames() const noexcept { return chunkEncFrames() * subsamplingFactor; }
    int64_t packedFrames() const noexcept { return spkcacheLen + fifoLen + chunkEncFrames(); }
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    float outputFrameSeconds() const noexcept { return 0.01f; }
    double chunkSeconds() const noexcept { return double(chunkLen * subsamplingFactor) * 0.01; }
    double latencySeconds() const noexcept { return double((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01; }

    static Nemotron3Config offline();
    static Nemotron3Config low();
    static Nemotron3Config veryLow();
    static Nemotron3Config ultraLow();
    static Nemotron3Config fast();
    static Nemotron3Config efficient();
    static Nemotron3Config fast24();
    static Nemotron3Config fast32();
    static Nemotron3Config fast128();

    // Exact, case-sensitive names; a trailing "-int8" picks the int8 model file.
    static std::optional<Nemotron3Config> preset(const std::string& name);
};

class Nemotron3Error : public Error {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState };
    Nemotron3Error(Kind kind, std::string detail);
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace sondrel
