// One attempt of one range job: lease, admission, canonical audio,
// recognition, vocabulary correction, recorded outcome.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/async/pool.h"
#include "speech/admission/local_speech_resource_admission.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/records/vocabulary_records.h"
#include "speech/session_transcription/session_transcription_controller_p.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "speech/transcription_service/transcription_worker_lease_coordinator.h"
#include "speech/transcription_service/xpc_transcription_service.h"

namespace velnor {

namespace st = session_transcription;
using platform::async::CancellationError;
using State = SessionTranscriptionController::State;
using Controller = SessionTranscriptionController;

namespace {
constexpr double kCompactionRate = 16000;
constexpr int64_t kCompactionLeadInFrames = 96000;
constexpr int64_t kCompactionWindowAlignment = 12288;
constexpr double kCompactionTrailSeconds = 6;
}  // namespace

QCoro::Task<void> State::executeCandidate(Self self, JobCandidate candidate, Token token) {
    auto activity = self->beginActivity("Transcribing recorded Velnor audio");
    const auto owner = TranscriptionWorkerLeaseOwner::rangeExecution(candidate.jobID, candidate.attemptID);
    bool vocabulary = false;
    if (const auto* session = self->find(candidate.sessionID)) vocabulary = self->vocabularyWanted(session->checkpoint);
    auto leases = self->config.workerLeases;
    const auto conditions = self->headroom();
    auto handoff = co_await leases->acquire(owner, vocabulary, conditions, true);
    if (handoff) co_await handoff->wait(token);
    bool leaseHeld = true;
    auto current = [&] { return !self->inferenceStall && self->isCandidateCurrent(candidate); };
    if (!current()) {
        co_await leases->release(owner);
        co_return;
    }

    std::exception_ptr failure;
    try {
        LocalSpeechResourceAdmission::WaitOptions options;
        options.context = {candidate.sessionID, LocalSpeechWorkload::transcription};
        options.holdReason = LocalSpeechResourceAdmissionReason::recovering;
        co_await self->config.resourceAdmission->withAdmission(options, token);
        token.throwIfCancelled();
        if (!current()) throw CancellationError();
        auto audio = co_await State::canonicalAudio(self, candidate);
        if (!current()) {
            co_await leases->release(owner);
            co_return;
        }
        token.throwIfCancelled();
        TranscriptionRangeExecutionRequest request{candidate.sessionID, candidate.job, candidate.profile, std::move(audio),
                                                   candidate.generation};
        TranscriptionRangeResult final;
        if (!candidate.job.intermediateASR) {
            auto executor = self->config.executor;
            auto asr = co_await executor->execute(request, token);
            self->recordIntermediateResult(asr, candidate);
            final = co_await State::applyVocabularyCorrection(self, request, asr, candidate, token);
            leaseHeld = false;
            co_await leases->release(owner);
        } else {
            leaseHeld = false;
            co_await leases->release(owner);
            final = *candidate.job.intermediateASR;
            final.vocabularyOutcome = VocabularyRangeOutcome::recoveredOriginal;
        }
        co_await State::recordSuccess(self, final, candidate);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellation(failure)) failure = std::make_exception_ptr(CancellationError());
        co_await State::recordAttemptFailure(self, failure, candidate);
        if (leaseHeld) co_await leases->release(owner);
    }
}

QCoro::Task<TranscriptionAudioSamples> State::canonicalAudio(Self self, JobCandidate candidate) {
    const JobExecutionKey key{candidate.sessionID, candidate.generation, candidate.jobID};
    if (auto it = self->retainedCanonicalAudio.find(key); it != self->retainedCanonicalAudio.end()) co_return it->second;

    const auto& m = candidate.job.metadata;
    const double rate = static_cast<double>(m.sourceSampleRateHz);
    const double start = static_cast<double>(m.range.startFrame) / rate;
    const double end = static_cast<double>(m.range.endFrame) / rate;
    const auto existingMap = candidate.job.silenceCompactionMap;
    const bool compaction = candidate.profile.silenceCompactionPolicy.has_value();

    auto* session = self->find(candidate.sessionID);
    if (!session) throw CancellationError();
    const auto location = st::jobLocation(session->checkpoint, candidate.jobID);
    if (!location) throw CancellationError();
    const auto& track = session->checkpoint.tracks[location->first];
    const double committedSeconds = static_cast<double>(track.committedFrameCount) / rate;
    const bool sealed = track.sealedFrameCount.has_value();
    const std::string path = session->recordingDirectory + "/" + m.sourceAudioPath;
    const std::string directory = session->recordingDirectory;
    const std::string stored = m.sourceAudioPath;

    struct Read {
        TranscriptionAudioSamples samples;
        std::optional<SilenceCompactionMap> computedMap;
    };
    auto reading = [=]() -> Read {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) throw TranscriptionServiceError::audioFileMissing();
        const std::string file = TranscriptionCheckpointStore::confinedSourceAudioPath(directory, stored);
        Read read;
        read.samples = TranscriptionAudioCanonicalizer::readCanonicalSamples(file, start, end);
        read.samples.silenceCompactionMap.reset();
        if (!compaction) return read;
        const auto count = static_cast<int64_t>(read.samples.samples.size());
        if (existingMap) {
            if (existingMap->validate(existingMap->sourceFrameCount) != count)
                throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap);
            read.samples.silenceCompactionMap = existingMap;
            return read;
        }
        const int64_t startFrame = std::llround(start * kCompactionRate);
        int64_t windowStart = std::max<int64_t>(startFrame - kCompactionLeadInFrames, 0);
        windowStart -= windowStart % kCompactionWindowAlignment;
        const double windowStartSeconds = static_cast<double>(windowStart) / kCompactionRate;
        const double windowEnd = std::min(end + kCompactionTrailSeconds, committedSeconds);
        const auto window = TranscriptionAudioCanonicalizer::readCanonicalSamples(file, windowStartSeconds, windowEnd);
        const bool moreFollows = windowEnd < committedSeconds || !sealed;
        const auto windowMap = SilenceCompactor::compact(window.samples, moreFollows);
        const int64_t offset = std::llround((start - windowStartSeconds) * kCompactionRate);
        const int64_t rangeEnd = offset + count;
        read.computedMap = windowMap.sourceFrameCount < rangeEnd ? SilenceCompactionMap::identity(count)
                                                                 : windowMap.slice(offset, rangeEnd);
        read.samples.silenceCompactionMap = read.computedMap;
        return read;
    };
    auto read = co_await platform::async::runOnPool(std::move(reading));
    if (self->inferenceStall || !self->isCandidateCurrent(candidate)) throw CancellationError();
    if (read.computedMap && !existingMap) {
        auto* held = self->find(candidate.sessionID);
        const auto where = st::jobLocation(held->checkpoint, candidate.jobID);
        RuntimeSession copy = *held;
        copy.checkpoint.tracks[where->first].jobs[where->second].silenceCompactionMap = read.computedMap;
        save(copy);
        *held = std::move(copy);
    }
    self->retainedCanonicalAudio[key] = read.samples;
    co_return read.samples;
}

QCoro::Task<TranscriptionRangeResult> State::applyVocabularyCorrection(Self self, TranscriptionRangeExecutionRequest request,
                                                                       TranscriptionRangeResult result, JobCandidate candidate,
                                                                       Token token) {
    if (!self->isCandidateCurrent(candidate)) throw CancellationError();
    const auto* session = self->find(candidate.sessionID);
    if (!self->vocabularyWanted(session->checkpoint) || session->checkpoint.vocabularyDisabledAfterFailure.value_or(false)) {
        result.vocabularyOutcome = VocabularyRangeOutcome::disabled;
        co_return result;
    }
    auto leases = self->config.workerLeases;
    const auto headroom = self->headroom();
    const bool allowed = co_await leases->updateVocabularyResources(headroom, self->uptime());
    if (!allowed) {
        result.vocabularyOutcome = VocabularyRangeOutcome::skippedForHeadroom;
        co_return result;
    }
    const auto started = self->config.clock->monotonic();
    auto elapsed = [&] { return std::chrono::duration<double>(self->config.clock->monotonic() - started).count(); };
    std::exception_ptr failure;
    try {
        auto executor = self->config.executor;
        auto proposals = co_await executor->correctVocabulary(request, result, token);
        const auto words = TranscriptWordBuilder::words(result.tokens);
        if (!VocabularyCorrectionProposal::validateAll(proposals, static_cast<int64_t>(words.size())))
            throw VocabularyCorrectionUnavailable();
        result.vocabularyOutcome = proposals.empty() ? VocabularyRangeOutcome::noChange : VocabularyRangeOutcome::corrected;
        result.vocabularyProposals = std::move(proposals);
        result.vocabularyExecutionSeconds = elapsed();
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCancellation(failure)) throw CancellationError();
    bool pressure = false;
    try {
        std::rethrow_exception(failure);
    } catch (const VocabularyCorrectionPressureSkip&) {
        pressure = true;
    } catch (const ParakeetWorkerClientError& e) {
        if (e.kind() != ParakeetWorkerClientError::Kind::workerExited) throw;
    } catch (...) {
    }
    if (pressure) {
        const auto again = self->headroom();
        co_await leases->updateVocabularyResources(again, self->uptime());
        result.vocabularyOutcome = VocabularyRangeOutcome::skippedForHeadroom;
        result.vocabularyExecutionSeconds = elapsed();
        co_return result;
    }
    if (!self->isCandidateCurrent(candidate)) throw CancellationError();
    auto* held = self->find(candidate.sessionID);
    RuntimeSession copy = *held;
    copy.checkpoint.vocabularyDisabledAfterFailure = true;
    save(copy);
    *held = std::move(copy);
    result.vocabularyOutcome = VocabularyRangeOutcome::failed;
    result.vocabularyExecutionSeconds = elapsed();
    co_return result;
}

}  // namespace velnor
