#pragma once

// The value types the diarizers share: the chunked diarizer's settings and
// the diarization result with its segments, chunk embeddings, confidence
// timeline and stage timings, and the pair of model locations.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace sondrel {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    int64_t numClusters = -1;  // no fixed speaker count
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return {}; }
};

struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    platform::foundation::UUID id;  // fresh for every segment
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    float durationSeconds() const noexcept { return endTimeSeconds - startTimeSeconds; }
};

struct ChunkEmbedding {
    std::string speakerId;
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;  // the local speaker slot within the chunk
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    // Keyed coding: every key required when decoding.
    static constexpr auto fields() {
        using platform::foundation::field;
        using R = ChunkEmbedding;
        return std::make_tuple(field("speakerId", &R::speakerId), field("chunkIndex", &R::chunkIndex),
                               field("speakerIndex", &R::speakerIndex),
                               field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("embedding256", &R::embedding256),
                               field("rho128", &R::rho128));
    }
};

struct DiarizationSpeakerConfidenceTimeline {
    std::vector<std::string> speakerIDs;
    float frameDurationSeconds = 0;
    int64_t frameCount = 0;
    std::vector<float> scores;
    std::vector<uint8_t> activeSpeakerCounts;  // one per frame
};

struct PipelineTimings {
    PipelineTimings() = default;
    // Derives the two totals from the six stages.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;   // segmentation + embedding extraction + clustering
    double totalProcessingSeconds = 0;  // all six stages

    // Stage name to percent of the total; empty when the total is not positive.
    std::map<std::string, double> stagePercentages() const;
    // The largest stage; ties keep the earlier one.
    std::string bottleneckStage() const;

    // Keyed coding: every key required; the totals are decoded as stored.
    static constexpr auto fields() {
        using platform::foundation::field;
        using R = PipelineTimings;
        return std::make_tuple(field("modelCompilationSeconds", &R::modelCompilationSeconds),
                               field("audioLoadingSeconds", &R::audioLoadingSeconds),
                               field("segmentationSeconds", &R::segmentationSeconds),
                               field("embeddingExtractionSeconds", &R::embeddingExtractionSeconds),
                               field("speakerClusteringSeconds", &R::speakerClusteringSeconds),
                               field("postProcessingSeconds", &R::postProcessingSeconds),
                               field("totalInferenceSeconds", &R::totalInferenceSeconds),
                               field("totalProcessingSeconds", &R::totalProcessingSeconds));
    }
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<DiarizationSpeakerConfidenceTimeline> speakerConfidenceTimeline;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

}  // namespace sondrel
