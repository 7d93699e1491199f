#include "speech/session_transcription/range_executor.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/clock.h"
#include "speech/records/vocabulary_records.h"
#include "speech/transcription_client/parakeet_reply_fence.h"
#include "speech/transcription_service/xpc_transcription_service.h"

namespace velnor {

namespace {
std::string rangeExecutionMessage(TranscriptionRangeExecutionError::Kind kind) {
    using K = TranscriptionRangeExecutionError::Kind;
    switch (kind) {
        case K::jobIsNotRunning: return "The transcription range must be durably marked as running before inference begins.";
        case K::profileMismatch: return "The transcription range was created for a different model or pipeline profile.";
        case K::invalidCanonicalAudio: return "The transcription range did not contain valid canonical audio samples.";
    }
    return {};
}
}  // namespace

TranscriptionRangeExecutionError::TranscriptionRangeExecutionError(Kind kind)
    : Error(rangeExecutionMessage(kind)), kind_(kind) {}

VocabularyCorrectionUnavailable::VocabularyCorrectionUnavailable()
    : Error("Vocabulary correction is unavailable for this transcription range.") {}

TranscriptionServiceRangeExecutor::TranscriptionServiceRangeExecutor(
    std::shared_ptr<XPCParakeetTranscriptionService> transcriptionService,
    std::shared_ptr<platform::foundation::Clock> clock)
    : service_(std::move(transcriptionService)),
      clock_(clock ? std::move(clock) : platform::foundation::SystemClock::shared()) {}

void TranscriptionServiceRangeExecutor::checkExecutable(const TranscriptionRangeExecutionRequest& request) {
    using K = TranscriptionRangeExecutionError::Kind;
    request.profile.validate();
    request.job.validate();
    if (request.job.status != TranscriptionRangeJobStatus::running) throw TranscriptionRangeExecutionError(K::jobIsNotRunning);
    const auto& m = request.job.metadata;
    if (m.profileID != request.profile.id || m.profileDigest != request.profile.fingerprint() ||
        m.modelID != request.profile.modelID)
        throw TranscriptionRangeExecutionError(K::profileMismatch);
    const auto& audio = request.audioSamples;
    const double rate = audio.sampleRate;
    if (audio.samples.empty() || !std::isfinite(rate) || rate <= 0 ||
        !(std::fabs(rate - static_cast<double>(request.profile.canonicalSampleRateHz)) < 0.5))
        throw TranscriptionRangeExecutionError(K::invalidCanonicalAudio);
    if (!request.job.activeAttemptID) throw TranscriptionRangeExecutionError(K::jobIsNotRunning);
}

ParakeetTranscriptionExecutionIdentity TranscriptionServiceRangeExecutor::identity(
    const TranscriptionRangeExecutionRequest& request) {
    ParakeetTranscriptionExecutionIdentity identity;
    identity.jobID = request.job.id;
    identity.attemptID = request.job.activeAttemptID.value_or(UUID());
    identity.controllerGenerationID = request.controllerGenerationID;
    identity.capturePrioritySessionID = request.sessionID;
    identity.profileID = request.profile.id;
    identity.profileDigest = request.profile.fingerprint();
    identity.modelID = request.profile.modelID;
    identity.silenceCompactionPolicy = request.profile.silenceCompactionPolicy;
    return identity;
}

QCoro::Task<TranscriptionRangeResult> TranscriptionServiceRangeExecutor::execute(
    TranscriptionRangeExecutionRequest request, platform::async::CancellationToken token) {
    checkExecutable(request);
    const auto started = clock_->monotonic();
    const auto& m = request.job.metadata;
    auto service = service_;
    auto recognised = co_await service->transcribe(request.audioSamples, m.speaker, m.sourceTrack, true, m.micEnergyPolicy,
                                                   identity(request), token);
    TranscriptionRangeResult result;
    result.segments = std::move(recognised.segments);
    result.tokens = std::move(recognised.tokens);
    const double elapsed = std::chrono::duration<double>(clock_->monotonic() - started).count();
    result.executionSeconds = elapsed > 0 ? elapsed : 0;
    co_return result;
}

QCoro::Task<std::vector<VocabularyCorrectionProposal>> TranscriptionServiceRangeExecutor::correctVocabulary(
    TranscriptionRangeExecutionRequest request, TranscriptionRangeResult result, platform::async::CancellationToken token) {
    if (!request.job.activeAttemptID)
        throw TranscriptionRangeExecutionError(TranscriptionRangeExecutionError::Kind::jobIsNotRunning);
    std::vector<VocabularySourceWord> words;
    for (const auto& word : TranscriptWordBuilder::words(result.tokens))
        words.push_back({word.text, word.startTimeSeconds, word.endTimeSeconds});
    if (words.empty()) co_return std::vector<VocabularyCorrectionProposal>{};
    const auto& audio = request.audioSamples;
    const double duration = audio.sampleRate > 0 ? static_cast<double>(audio.samples.size()) / audio.sampleRate : 0;
    if (static_cast<int64_t>(audio.samples.size()) > kVocabularyMaximumSampleCount ||
        !VocabularySourceWord::validateAll(words, duration))
        throw VocabularyCorrectionUnavailable();
    auto service = service_;
    co_return co_await service->correctVocabulary(audio, std::move(words), identity(request), token);
}

}  // namespace velnor
