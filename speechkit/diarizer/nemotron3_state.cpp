#include "speechkit/diarizer/nemotron3_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sondrel {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kPositiveInfinity = std::numeric_limits<float>::infinity();

[[noreturn]] void invalidUpdate(const char* what) { throw Nemotron3Error(Nemotron3Error::Kind::invalidState, what); }

float clippedLog(float value, float floor) {
    return std::log(std::clamp(value, floor, std::numeric_limits<float>::max()));
}

}  // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(std::size_t(config.spkcacheLen * config.preEncoderDims), 0.0f),
      spkcachePreds(std::size_t(config.spkcacheLen * config.numSpeakers), 0.0f),
      fifo(std::size_t(config.fifoLen * config.preEncoderDims), 0.0f),
      fifoPreds(std::size_t(config.fifoLen * config.numSpeakers), 0.0f) {}

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   const std::vector<float>& chunkEmbeddings, int64_t chunkEncLength,
                                                   const std::vector<float>& predictions,
                                                   const std::vector<float>& highResPredictions, int64_t lc,
                                                   int64_t rc) const {
    const int64_t S = config_.numSpeakers, E = config_.preEncoderDims, U = config_.upsampleFactor;
    const int64_t h = state.spkcacheLength, A = state.fifoLength;
    const int64_t maxCore = config_.chunkLen + config_.chunkLeftContext + config_.chunkRightContext - lc - rc;
    const int64_t a = std::min(std::max<int64_t>(chunkEncLength - lc, 0), std::max<int64_t>(maxCore, 0));
    const int64_t D = h + A + lc;
    if (int64_t(predictions.size()) < (D + a) * S || int64_t(highResPredictions.size()) < (D + a) * U * S ||
        int64_t(chunkEmbeddings.size()) < (lc + a) * E || int64_t(state.spkcache.size()) != config_.spkcacheLen * E ||
        int64_t(state.fifo.size()) != config_.fifoLen * E || int64_t(silenceEmbedding_.size()) < E)
        invalidUpdate("model outputs or state smaller than the chunk requires");

    Nemotron3ChunkResult result;
    result.probabilities.assign(highResPredictions.begin() + D * U * S, highResPredictions.begin() + (D + a) * U * S);
    result.frameCount = a * U;
    result.numSpeakers = S;

    // The FIFO rows followed by the chunk's core, with this call's probabilities.
    const int64_t J = A + a;
    int64_t pop = 0;
    if (a == 0) {
        pop = A;
    } else if (J > config_.fifoLen) {
        pop = std::min(std::max(config_.spkcacheUpdatePeriod, J - config_.fifoLen), J);
    }
    std::vector<float> sequence(std::size_t(J * E));
    std::vector<float> sequencePreds(std::size_t(J * S));
    std::copy_n(state.fifo.begin(), A * E, sequence.begin());
    std::copy_n(chunkEmbeddings.begin() + lc * E, a * E, sequence.begin() + A * E);
    std::copy_n(predictions.begin() + h * S, A * S, sequencePreds.begin());
    std::copy_n(predictions.begin() + (h + A + lc) * S, a * S, sequencePreds.begin() + A * S);

    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    const int64_t kept = J - pop;
    if (kept > config_.fifoLen) invalidUpdate("the FIFO would overflow");
    std::copy_n(sequence.begin() + pop * E, kept * E, state.fifo.begin());
    std::copy_n(sequencePreds.begin() + pop * S, kept * S, state.fifoPreds.begin());
    state.fifoLength = kept;

    if (pop == 0) return result;
    const int64_t V = h + pop;
    if (V > config_.spkcacheLen) {
        std::vector<float> frames(std::size_t(V * E));
        std::vector<float> framePreds(std::size_t(V * S));
        std::copy_n(state.spkcache.begin(), h * E, frames.begin());
        std::copy_n(sequence.begin(), pop * E, frames.begin() + h * E);
        const std::vector<float>& cachePreds = state.spkcacheCompressed ? state.spkcachePreds : predictions;
        std::copy_n(cachePreds.begin(), h * S, framePreds.begin());
        std::copy_n(sequencePreds.begin(), pop * S, framePreds.begin() + h * S);
        auto [embeddings, probabilities] = compress(frames, framePreds, V);
        state.spkcache = std::move(embeddings);
        state.spkcachePreds = std::move(probabilities);
        state.spkcacheLength = config_.spkcacheLen;
        state.spkcacheCompressed = true;
    } else {
        std::copy_n(sequence.begin(), pop * E, state.spkcache.begin() + h * E);
        std::copy_n(sequencePreds.begin(), pop * S, state.spkcachePreds.begin() + h * S);
        state.spkcacheLength = V;
    }
    return result;
}

std::pair<std::vector<float>, std::vector<float>> Nemotron3StateUpdater::compress(
    const std::vector<float>& embeddings, const std::vector<float>& probabilities, int64_t n) const {
    const int64_t S = config_.numSpeakers, E = config_.preEncoderDims, K = config_.spkcacheLen;
    const float perSpk = float(config_.spkcacheLen / S - config_.spkcacheSilFramesPerSpk);
    const int64_t strongCount = int64_t(config_.strongBoostRate * perSpk);
    const int64_t weakCount = int64_t(config_.weakBoostRate * perSpk);
    const int64_t minPos = int64_t(config_.minPosScoresRate * perSpk);
    const float t = config_.predScoreThreshold;

    // Scores, frame-major n x S.
    std::vector<float> scores(std::size_t(n * S));
    for (int64_t f = 0; f < n; ++f) {
        const float* p = probabilities.data() + f * S;
        float silence = 0;
        for (int64_t s = 0; s < S; ++s) silence += clippedLog(1.0f - p[s], t);
        for (int64_t s = 0; s < S; ++s)
            scores[f * S + s] = clippedLog(p[s], t) - clippedLog(1.0f - p[s], t) + silence + kLn2;
    }
    std::vector<int64_t> positives(std::size_t(S), 0);
    for (int64_t f = 0; f < n; ++f)
        for (int64_t s = 0; s < S; ++s)
            if (probabilities[f * S + s] > 0.5f && scores[f * S + s] > 0) ++positives[s];
    for (int64_t f = 0; f < n; ++f) {
        for (int64_t s = 0; s < S; ++s) {
            float& score = scores[f * S + s];
            if (probabilities[f * S + s] <= 0.5f) {
                score = kNegativeInfinity;
            } else if (score <= 0 && positives[s] >= minPos) {
                score = kNegativeInfinity;
            }
        }
    }
    if (config_.scoresBoostLatest > 0 && K < n) {
        for (int64_t f = K; f < n; ++f)
            for (int64_t s = 0; s < S; ++s)
                if (scores[f * S + s] != kNegativeInfinity) scores[f * S + s] += config_.scoresBoostLatest;
    }
    auto boost = [&](int64_t count, float factor) {
        if (count <= 0) return;
        const int64_t take = std::min(count, n);
        for (int64_t s = 0; s < S; ++s) {
            std::vector<int64_t> frames;
            for (int64_t f = 0; f < n; ++f)
                if (scores[f * S + s] != kNegativeInfinity) frames.push_back(f);
            // Highest first; an equal later score never displaces an earlier frame.
            std::stable_sort(frames.begin(), frames.end(),
                             [&](int64_t x, int64_t y) { return scores[x * S + s] > scores[y * S + s]; });
            const int64_t chosen = std::min<int64_t>(take, int64_t(frames.size()));
            for (int64_t i = 0; i < chosen; ++i) scores[frames[i] * S + s] += factor * kLn2;
        }
    };
    boost(strongCount, 2.0f);
    boost(weakCount, 1.0f);

    // Speaker-major flat scores with the silence padding frames.
    const int64_t padded = n + config_.spkcacheSilFramesPerSpk;
    std::vector<float> flat(std::size_t(padded * S));
    for (int64_t s = 0; s < S; ++s)
        for (int64_t f = 0; f < padded; ++f) flat[s * padded + f] = f < n ? scores[f * S + s] : kPositiveInfinity;
    std::vector<int64_t> order(flat.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
    const int64_t keep = std::min<int64_t>(int64_t(flat.size()), K);
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), [&](int64_t x, int64_t y) {
        return flat[x] > flat[y] || (flat[x] == flat[y] && x < y);
    });
    std::vector<int64_t> slots(std::size_t(K), config_.maxIndex);
    for (int64_t r = 0; r < keep; ++r)
        if (flat[order[r]] != kNegativeInfinity) slots[r] = order[r];
    std::sort(slots.begin(), slots.end());

    std::vector<float> outEmbeddings(std::size_t(K * E), 0.0f);
    std::vector<float> outPreds(std::size_t(K * S), 0.0f);
    for (int64_t i = 0; i < K; ++i) {
        const int64_t slot = slots[i];
        const int64_t frame = slot == config_.maxIndex ? -1 : slot % padded;
        if (frame < 0 || frame >= n) {
            std::copy_n(silenceEmbedding_.begin(), E, outEmbeddings.begin() + i * E);
        } else {
            std::copy_n(embeddings.begin() + frame * E, E, outEmbeddings.begin() + i * E);
            std::copy_n(probabilities.begin() + frame * S, S, outPreds.begin() + i * S);
        }
    }
    return {std::move(outEmbeddings), std::move(outPreds)};
}

}  // namespace sondrel
