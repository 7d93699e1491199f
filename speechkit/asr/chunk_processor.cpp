#include "speechkit/asr/chunk_processor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include "speechkit/asr/asr_manager.h"
#include "speechkit/audio/audio_sample_source.h"
#include "speechkit/shared/asr_constants.h"

namespace sondrel {

namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t kWindow = ASRConstants::maxModelSamples;

// Finished chunk tasks in the order they finish; each task posts once.
class CompletionQueue {
public:
    using Outcome = std::variant<ChunkProcessor::TaskResult, std::exception_ptr>;
    void post(Outcome outcome) {
        {
            std::lock_guard lock(mu_);
            done_.push_back(std::move(outcome));
        }
        cv_.notify_one();
    }
    Outcome next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !done_.empty(); });
        Outcome outcome = std::move(done_.front());
        done_.pop_front();
        return outcome;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Outcome> done_;
};

}  // namespace

struct ChunkProcessor::ChunkJob {
    std::vector<float> samples;
    int64_t leftContextSamples = 0;
    int64_t originSample = 0;
    bool isLastChunk = false;
    std::optional<Language> language;
    std::optional<int64_t> minimumEmitFrame;
    int64_t index = 0;
    int64_t workerIndex = 0;
    int decoderLayers = 2;
    platform::dispatch::CancellationToken cancellation;
};

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, double overlapSeconds,
                               int64_t melContextSamples, int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(sampleSource_->sampleCount()),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

std::vector<DecodedToken> ChunkProcessor::makeDecodedTokens(const std::vector<int>& tokens,
                                                            const std::vector<int>& timestamps,
                                                            const std::vector<float>& confidences,
                                                            const std::vector<int>& durations) {
    const size_t n = std::min({tokens.size(), timestamps.size(), confidences.size(), durations.size()});
    std::vector<DecodedToken> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back({tokens[i], timestamps[i], confidences[i], durations[i]});
    return out;
}

ChunkProcessor::TaskResult ChunkProcessor::transcribeChunk(AsrManager& worker, const ChunkJob& job) {
    TdtDecoderState state = TdtDecoderState::make(job.decoderLayers);
    state.reset();
    if (job.samples.empty()) return {job.index, {}, job.workerIndex};
    const auto n = static_cast<int64_t>(job.samples.size());
    std::vector<float> padded = job.samples;
    if (n < kWindow) padded.resize(static_cast<size_t>(kWindow), 0.0f);

    WindowOptions options;
    options.audioLength = static_cast<int>(n);
    options.actualAudioFrames =
        static_cast<int>(std::ceil(static_cast<double>(n - job.leftContextSamples) / static_cast<double>(kFrame)));
    options.contextFrameAdjustment = static_cast<int>(job.leftContextSamples / kFrame);
    options.isLastChunk = job.isLastChunk;
    options.globalFrameOffset = static_cast<int>(job.originSample / kFrame);
    options.language = job.language;
    if (job.minimumEmitFrame) {
        options.minimumEmitFrame = static_cast<int>(*job.minimumEmitFrame);
        options.startFrameOverride = 0;
    }
    options.cancellation = job.cancellation;
    const WindowResult window = worker.runWindowInference(padded, state, options);

    const TdtHypothesis& h = window.hypothesis;
    if (h.ySequence.empty() || window.encoderSequenceLength == 0) return {job.index, {}, job.workerIndex};
    if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size())
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    const std::vector<int> durations =
        h.tokenDurations.size() == h.ySequence.size() ? h.tokenDurations : std::vector<int>(h.ySequence.size(), 0);
    return {job.index, makeDecodedTokens(h.ySequence, h.timestamps, h.tokenConfidences, durations), job.workerIndex};
}

ASRResult ChunkProcessor::process(AsrManager& manager, platform::foundation::Clock::Duration startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  const platform::dispatch::CancellationToken& cancellation) {
    const ASRConfig& config = manager.config();
    const std::optional<AsrModels> models = manager.asrModels();
    const std::optional<AsrModelVersion> version = models ? std::optional(models->version) : std::nullopt;

    // Extra pool managers share the loaded models and keep their own state.
    std::vector<AsrManager*> workers{&manager};
    std::vector<std::unique_ptr<AsrManager>> extra;
    const int64_t poolSize = std::max<int64_t>(1, config.parallelChunkConcurrency);
    if (models)
        for (int64_t i = 1; i < poolSize; ++i) {
            extra.push_back(std::make_unique<AsrManager>(config, *models, manager.clock()));
            workers.push_back(extra.back().get());
        }
    if (workers.size() >= 2) logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(workers.size()));
    const int decoderLayers = manager.decoderLayerCount();

    if (config.dualDecodeArbitration && !config.melChunkContext && version == AsrModelVersion::v3)
        throw ASRError::processingFailed("Dual-decode chunk arbitration is not available in this build");

    const Geometry g = geometry(config, version);
    const bool adaptive = (!config.melChunkContext && version == AsrModelVersion::v3) || g.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> plan =
        adaptive ? planChunkStarts(g.chunkSamples, g.strideSamples, g.warmupPrefixSamples >= 1)
                 : fixedChunkStarts(g.strideSamples);

    const int64_t n = totalSamples_;
    platform::dispatch::CancellationSource chunkCancellation;
    const auto forwardCancel = cancellation.onCancel([&chunkCancellation] { chunkCancellation.cancel(); });
    CompletionQueue completions;
    std::vector<std::thread> tasks;
    // Every way out cancels what still runs and waits for it.
    struct Drain {
        platform::dispatch::CancellationSource& cancel;
        std::vector<std::thread>& tasks;
        ~Drain() {
            cancel.cancel();
            for (auto& t : tasks) t.join();
        }
    } drain{chunkCancellation, tasks};

    std::vector<std::optional<std::vector<DecodedToken>>> results;
    std::deque<int64_t> freeWorkers;
    for (size_t i = 0; i < workers.size(); ++i) freeWorkers.push_back(static_cast<int64_t>(i));
    int64_t inFlight = 0;
    auto awaitNextChunkResult = [&] {
        auto outcome = completions.next();
        --inFlight;
        if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
        auto& result = std::get<TaskResult>(outcome);
        results[static_cast<size_t>(result.index)] = std::move(result.tokens);
        freeWorkers.push_back(result.workerIndex);
    };

    int64_t v = plan[0].start;
    bool warm = plan[0].useWarmupPrefix;
    for (int64_t c = 0;; ++c) {
        cancellation.throwIfCancelled();
        const int64_t prefix = std::min(v, g.warmupPrefixSamples);
        const int64_t warmup = c > 0 && warm ? prefix : 0;
        const int64_t unclampedEnd = v + std::max(g.chunkSamples - warmup, kFrame);
        const int64_t end = std::min(unclampedEnd, n);
        if (v >= end) break;
        const int64_t leftContext = c > 0 && warmup == 0 ? g.contextSamples : 0;
        const int64_t readStart = v - std::max(warmup, leftContext);

        ChunkJob job;
        job.samples.assign(static_cast<size_t>(end - readStart), 0.0f);
        sampleSource_->copySamples(job.samples.data(), readStart, end - readStart);
        if (freeWorkers.empty()) awaitNextChunkResult();
        const int64_t worker = freeWorkers.front();
        freeWorkers.pop_front();
        results.emplace_back();

        job.leftContextSamples = leftContext;
        // The decoder counts frames from the first sample read, the context
        // frame included; an origin at v would put every token of a chunk
        // with context one frame late and repeat a word at its seam.
        job.originSample = readStart;
        if (warmup > 0) job.minimumEmitFrame = v / kFrame;
        job.isLastChunk = unclampedEnd >= n;
        job.language = language;
        job.index = c;
        job.workerIndex = worker;
        job.decoderLayers = decoderLayers;
        job.cancellation = chunkCancellation.token();
        const bool isLast = job.isLastChunk;
        AsrManager* chunkWorker = workers[static_cast<size_t>(worker)];
        tasks.emplace_back([&completions, chunkWorker, job = std::move(job)] {
            try {
                completions.post(transcribeChunk(*chunkWorker, job));
            } catch (...) {
                completions.post(std::current_exception());
            }
        });
        ++inFlight;

        if (progressHandler && !isLast) {
            double p = static_cast<double>(end) / static_cast<double>(n);
            if (std::isnan(p)) p = 0;
            progressHandler(std::clamp(p, 0.0, 1.0));
        }
        if (isLast) break;
        const ChunkStartDecision next = static_cast<size_t>(c + 1) < plan.size()
                                            ? plan[static_cast<size_t>(c + 1)]
                                            : ChunkStartDecision{v + g.strideSamples, false};
        if (freeWorkers.empty() && inFlight >= 1) awaitNextChunkResult();
        if (next.start >= n) break;
        v = next.start;
        warm = next.useWarmupPrefix;
    }
    while (inFlight > 0) {
        cancellation.throwIfCancelled();
        awaitNextChunkResult();
    }

    std::vector<std::vector<DecodedToken>> lists;
    for (auto& slot : results)
        if (slot) lists.push_back(std::move(*slot));
    auto byTimestamp = [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; };
    std::vector<DecodedToken> merged;
    if (lists.size() == 1) {
        merged = std::move(lists[0]);
        if (merged.size() >= 2) std::stable_sort(merged.begin(), merged.end(), byTimestamp);
    } else if (lists.size() > 1) {
        const Vocabulary vocabulary = manager.vocabulary();
        const auto wordStarts = wordStartTokenIds(vocabulary);
        const auto caseMap = caseFoldedTokenMap(vocabulary);
        merged = std::move(lists[0]);
        for (size_t i = 1; i < lists.size(); ++i) merged = mergeChunks(merged, lists[i], wordStarts, caseMap);
        if (merged.size() >= 2) std::stable_sort(merged.begin(), merged.end(), byTimestamp);
        merged = removeCaseVariantRepeats(merged, vocabulary);
        if (merged.size() >= 2 && config.seamGapRepair)
            logger_.warning("Seam-gap repair is not part of this build; the merged chunks are kept as decoded");
    }

    const double processingTime =
        std::chrono::duration<double>(manager.clock()->monotonic() - startTime).count();
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const auto& t : merged) {
        ids.push_back(static_cast<int>(t.token));
        timestamps.push_back(static_cast<int>(t.timestamp));
        confidences.push_back(t.confidence);
        durations.push_back(static_cast<int>(t.duration));
    }
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.makeTokenTimings(ids, timestamps, confidences, durations);
    const bool textIsEmpty = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    result.confidence = manager.calculateConfidence(ids.size(), textIsEmpty, confidences);
    result.duration = static_cast<double>(n) / static_cast<double>(config.sampleRate);
    result.processingTime = processingTime;
    return result;
}

}  // namespace sondrel
