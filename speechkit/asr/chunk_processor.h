#pragma once

// Transcription of audio longer than one model window: overlapping chunks
// decoded on a small pool of managers, each with a fresh decoder state, their
// token lists merged at the seams by chunk index, case-variant repeats
// removed, and one result built. One processor serves one transcription.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/dispatch/cancellation.h"
#include "platform/foundation/clock.h"
#include "speechkit/asr/asr_result.h"
#include "speechkit/asr/token_language_filter.h"
#include "speechkit/shared/app_logger.h"
#include "speechkit/shared/language.h"

namespace sondrel {

class AsrManager;
class AudioSampleSource;
struct ASRConfig;
enum class AsrModelVersion;

struct DecodedToken {
    int64_t token = 0;
    int64_t timestamp = 0;  // encoder frame in the whole recording
    float confidence = 0;
    int64_t duration = 0;  // encoder frames
    bool operator==(const DecodedToken&) const = default;
};

// A token of a seam's overlap, positioned for alignment.
struct IndexedToken {
    int64_t index = 0;  // in the list it was taken from
    DecodedToken token;
    double start = 0;  // seconds
    double end = 0;
};

using WordStartSet = std::unordered_set<int64_t>;
using CaseFoldMap = std::unordered_map<int64_t, int64_t>;

class ChunkProcessor {
public:
    struct ChunkStartDecision {
        int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };
    struct TaskResult {
        int64_t index = 0;
        std::vector<DecodedToken> tokens;
        int64_t workerIndex = 0;
    };
    struct Geometry {
        int64_t chunkSamples = 0;
        int64_t overlapSamples = 0;
        int64_t strideSamples = 0;
        int64_t contextSamples = 0;
        int64_t warmupPrefixSamples = 0;
    };
    using ProgressHandler = std::function<void(double)>;

    explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, double overlapSeconds = 2.0,
                            int64_t melContextSamples = 1280, int64_t noMelWarmupPrefixFrames = 0);

    ASRResult process(AsrManager& manager, platform::foundation::Clock::Duration startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language,
                      const platform::dispatch::CancellationToken& cancellation = {});

    // Chunk geometry and start plans.
    Geometry geometry(const ASRConfig& config, std::optional<AsrModelVersion> version) const;
    int64_t strideSamples(int64_t chunkSamples) const;
    std::vector<ChunkStartDecision> fixedChunkStarts(int64_t strideSamples) const;
    std::vector<ChunkStartDecision> planChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                    bool useWarmupPrefix) const;
    bool speechFollows(int64_t atSample) const;
    double meanEnergy(int64_t around, int64_t halfWidth) const;

    // Seam merging, matching and splicing.
    std::vector<DecodedToken> mergeChunks(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                          const std::optional<WordStartSet>& wordStartTokenIds,
                                          const std::optional<CaseFoldMap>& caseMap) const;
    static bool tokensMatch(const IndexedToken& a, const IndexedToken& b, const std::optional<CaseFoldMap>& caseMap,
                            double tolerance);
    static std::vector<DecodedToken> spliceAlongMatches(const std::vector<std::pair<size_t, size_t>>& pairs,
                                                        const std::vector<IndexedToken>& leftCandidates,
                                                        const std::vector<IndexedToken>& rightCandidates,
                                                        const std::vector<DecodedToken>& left,
                                                        const std::vector<DecodedToken>& right,
                                                        const std::optional<WordStartSet>& wordStartTokenIds);

    // Word-level clean-up.
    static bool hasWordContent(std::string_view text);
    static std::optional<WordStartSet> wordStartTokenIds(const Vocabulary& vocabulary);
    static std::optional<CaseFoldMap> caseFoldedTokenMap(const Vocabulary& vocabulary);
    std::vector<DecodedToken> removeCaseVariantRepeats(const std::vector<DecodedToken>& tokens,
                                                       const Vocabulary& vocabulary) const;

    static std::vector<DecodedToken> makeDecodedTokens(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& durations);

    int64_t totalSamples() const noexcept { return totalSamples_; }
    double overlapSeconds() const noexcept { return overlapSeconds_; }

private:
    struct ChunkJob;
    static TaskResult transcribeChunk(AsrManager& worker, const ChunkJob& job);

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    int64_t totalSamples_;
    AppLogger logger_{"ChunkProcessor"};
    double overlapSeconds_;
    int64_t melContextSamples_;
    int64_t noMelWarmupPrefixFrames_;
};

}  // namespace sondrel
