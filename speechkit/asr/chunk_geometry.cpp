// Chunk geometry and chunk-start planning of long transcriptions.

#include <algorithm>
#include <cmath>

#include "speechkit/asr/asr_config.h"
#include "speechkit/asr/asr_models.h"
#include "speechkit/asr/chunk_processor.h"
#include "speechkit/audio/audio_sample_source.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t kWindow = ASRConstants::maxModelSamples;
constexpr int64_t kMargin = 160;           // keeps a chunk plus its context inside the window
constexpr int64_t kTailGuard = 6 * kFrame;  // a chunk's last 6 frames are never a start
constexpr int64_t kSpeechBlock = 320;      // 20 ms
constexpr int64_t kSpeechHorizon = 3200;   // 200 ms
constexpr double kSpeechRMS = 0.003;

int64_t floorToFrame(int64_t samples) { return samples / kFrame * kFrame; }

}  // namespace

int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
    const int64_t overlap =
        floorToFrame(std::min(chunkSamples / 2, static_cast<int64_t>(overlapSeconds_ * 16000)));
    return floorToFrame(std::max(chunkSamples - overlap, kFrame));
}

ChunkProcessor::Geometry ChunkProcessor::geometry(const ASRConfig& config,
                                                  std::optional<AsrModelVersion> version) const {
    Geometry g;
    g.contextSamples = config.melChunkContext ? melContextSamples_ : 0;
    g.chunkSamples = floorToFrame(std::max(kWindow - g.contextSamples - kMargin, kFrame));
    g.overlapSamples = floorToFrame(std::min(g.chunkSamples / 2, static_cast<int64_t>(overlapSeconds_ * 16000)));
    g.strideSamples = strideSamples(g.chunkSamples);
    g.warmupPrefixSamples =
        !config.melChunkContext && version == AsrModelVersion::v3 ? noMelWarmupPrefixFrames_ * kFrame : 0;
    return g;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::fixedChunkStarts(int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    for (int64_t start = stride; stride > 0 && start < totalSamples_; start += stride) plan.push_back({start, false});
    return plan;
}

double ChunkProcessor::meanEnergy(int64_t around, int64_t halfWidth) const {
    const int64_t lo = std::max<int64_t>(around - halfWidth, 0);
    const int64_t hi = std::min(around + halfWidth, totalSamples_);
    if (hi <= lo) return 0;
    std::vector<float> samples(static_cast<size_t>(hi - lo), 0.0f);
    sampleSource_->copySamples(samples.data(), lo, hi - lo);
    double sum = 0;
    for (const float x : samples) sum += static_cast<double>(x) * x;
    return sum / static_cast<double>(samples.size());
}

bool ChunkProcessor::speechFollows(int64_t atSample) const {
    std::vector<float> block(static_cast<size_t>(kSpeechBlock));
    for (int64_t read = 0; read < kSpeechHorizon; read += kSpeechBlock) {
        const int64_t position = atSample + read;
        if (position >= totalSamples_) return true;
        const int64_t n = std::min(kSpeechBlock, totalSamples_ - position);
        std::fill(block.begin(), block.end(), 0.0f);
        sampleSource_->copySamples(block.data(), position, n);
        double sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(block[static_cast<size_t>(i)]) * block[static_cast<size_t>(i)];
        if (std::sqrt(sum / static_cast<double>(n)) >= kSpeechRMS) return true;
    }
    return false;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::planChunkStarts(int64_t chunkSamples, int64_t stride,
                                                                                bool useWarmupPrefix) const {
    const int64_t n = totalSamples_;
    std::vector<ChunkStartDecision> plan{{0, false}};
    int64_t previous = 0;
    struct Search {
        std::vector<double> energies;
        int64_t best = 0;
        double bestEnergy = 0;
        double median() const {
            std::vector<double> sorted = energies;
            std::sort(sorted.begin(), sorted.end());
            return sorted[sorted.size() / 2];
        }
    };
    for (int64_t nominal = stride; stride > 0 && nominal < n; nominal += stride) {
        const int64_t w = nominal / kFrame;
        const int64_t last = (n - 1) / kFrame;
        const int64_t earliest = previous + kFrame;
        const int64_t latest = previous + chunkSamples - kTailGuard;
        const int64_t fallback = std::min(latest, std::max(earliest, w * kFrame));
        auto search = [&](int64_t radius) {
            Search s;
            for (int64_t k = std::max<int64_t>(w - radius, 1); k <= std::min(w + radius, last); ++k) {
                const int64_t b = k * kFrame;
                if (!(previous < b && b <= latest)) continue;
                const double e = meanEnergy(b, kFrame);
                if (s.energies.empty() || e < s.bestEnergy) {
                    s.best = b;
                    s.bestEnergy = e;
                }
                s.energies.push_back(e);
            }
            return s;
        };

        int64_t start = fallback;
        bool warm = false;
        const Search wide = search(50);
        bool decided = false;
        if (!wide.energies.empty()) {
            const double median = wide.median();
            const bool clearDip = (median > 0 && wide.bestEnergy <= 0.05 * median) || (median <= 0 && wide.bestEnergy <= 0);
            if (clearDip) {
                decided = true;
                start = wide.best;
                if (useWarmupPrefix) {
                    warm = speechFollows(wide.best);
                    const int64_t s = wide.best + chunkSamples - kTailGuard;
                    if (median > 0 && warm && wide.best < fallback && s < n) {
                        const double u = meanEnergy(fallback, kFrame);
                        const double v = meanEnergy(s, kFrame);
                        if (u > 0.8 * median && v > 0.8 * median) {
                            start = fallback;
                            warm = false;
                        }
                    }
                }
            }
        }
        if (!decided) {
            const Search narrow = search(6);
            start = fallback;
            if (!narrow.energies.empty()) {
                const double median = narrow.median();
                if ((median > 0 && narrow.bestEnergy <= 0.35 * median) || (median <= 0 && narrow.bestEnergy <= 0))
                    start = narrow.best;
            }
            warm = false;
        }
        if (start <= previous) start = std::min(n, previous + stride);
        plan.push_back({start, warm});
        previous = start;
    }
    return plan;
}

}  // namespace sondrel
