#include "speech/durable/durable_records.h"

#include <array>
#include <set>

#include "model/documents/text.h"
#include "platform/crypto/sha256.h"

namespace velnor {

using Err = DurableTranscriptionError;

DurableTranscriptionError::DurableTranscriptionError(Kind kind, std::string message, std::string detail,
                                                     std::optional<int64_t> version, std::vector<UUID> ids)
    : Error(message), kind_(kind), detail_(std::move(detail)), version_(version), ids_(std::move(ids)) {}

Err Err::invalidProfile(std::string m) { return Err(Kind::invalidProfile, m, m, {}, {}); }
Err Err::invalidRange(std::string m) { return Err(Kind::invalidRange, m, m, {}, {}); }
Err Err::invalidCheckpoint(std::string m) { return Err(Kind::invalidCheckpoint, m, m, {}, {}); }
Err Err::invalidTransition(std::string m) { return Err(Kind::invalidTransition, m, m, {}, {}); }
Err Err::unsupportedCheckpointVersion(int64_t v) {
    return Err(Kind::unsupportedCheckpointVersion,
               "Unsupported transcription checkpoint version " + std::to_string(v) + ".", {}, v, {});
}
Err Err::checkpointNotFound(const UUID& id) {
    return Err(Kind::checkpointNotFound, "No transcription checkpoint exists for session " + id.uuidString() + ".", {},
               {}, {id});
}
Err Err::checkpointSessionMismatch(const UUID& expected, const UUID& actual) {
    return Err(Kind::checkpointSessionMismatch,
               "The transcription checkpoint belongs to session " + actual.uuidString() + ", not " +
                   expected.uuidString() + ".",
               {}, {}, {expected, actual});
}
Err Err::sourceFrameConversionOverflow() {
    return Err(Kind::sourceFrameConversionOverflow, "The transcription frame timing could not be converted safely.",
               {}, {}, {});
}

std::string lengthPrefixedDigest(const std::vector<std::string>& texts) {
    platform::crypto::SHA256 hash;
    for (const auto& text : texts) {
        std::array<uint8_t, 8> length{};
        auto n = static_cast<uint64_t>(text.size());
        for (int i = 7; i >= 0; --i) {
            length[static_cast<size_t>(i)] = static_cast<uint8_t>(n & 0xFF);
            n >>= 8;
        }
        hash.update(std::span<const uint8_t>(length));
        hash.update(std::string_view(text));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : hash.finalize()) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::string rawValue(TranscriptionRangeMicEnergyPolicy v) {
    return v == TranscriptionRangeMicEnergyPolicy::enabled ? "enabled" : "disabled";
}
std::string rawValue(TranscriptionTrackCaptureState v) {
    return v == TranscriptionTrackCaptureState::capturing ? "capturing" : "sealed";
}
std::string rawValue(TranscriptionRangeJobStatus v) {
    switch (v) {
        case TranscriptionRangeJobStatus::pending: return "pending";
        case TranscriptionRangeJobStatus::running: return "running";
        case TranscriptionRangeJobStatus::succeeded: return "succeeded";
        case TranscriptionRangeJobStatus::blocked: return "blocked";
    }
    return {};
}
std::string rawValue(TranscriptionRunCheckpointState v) {
    switch (v) {
        case TranscriptionRunCheckpointState::open: return "open";
        case TranscriptionRunCheckpointState::sealed: return "sealed";
        case TranscriptionRunCheckpointState::ready: return "ready";
        case TranscriptionRunCheckpointState::blocked: return "blocked";
        case TranscriptionRunCheckpointState::consumed: return "consumed";
    }
    return {};
}
std::string rawValue(SessionRecordingMode v) {
    switch (v) {
        case SessionRecordingMode::remote: return "remote";
        case SessionRecordingMode::inPerson: return "inPerson";
        case SessionRecordingMode::dictation: return "dictation";
    }
    return {};
}
std::string rawValue(TranscriptionRangeJobFailureCategory v) {
    switch (v) {
        case TranscriptionRangeJobFailureCategory::interrupted: return "interrupted";
        case TranscriptionRangeJobFailureCategory::resource: return "resource";
        case TranscriptionRangeJobFailureCategory::inference: return "inference";
        case TranscriptionRangeJobFailureCategory::sourceAudio: return "sourceAudio";
        case TranscriptionRangeJobFailureCategory::checkpoint: return "checkpoint";
        case TranscriptionRangeJobFailureCategory::unknown: return "unknown";
    }
    return {};
}

// Profile

TranscriptionPipelineProfile TranscriptionPipelineProfile::system() {
    return {"velnor-local-parakeet-ultra-sixbit-fixed-range-v1",
            "parakeet-ultra",
            16000,
            1440000,
            120000,
            32000,
            SilenceCompactionPolicy::sixSecondsV1};
}

std::string TranscriptionPipelineProfile::fingerprint() const {
    std::vector<std::string> parts{"transcription-pipeline-profile-v1",
                                   id,
                                   modelID,
                                   std::to_string(canonicalSampleRateHz),
                                   std::to_string(chunkFrameCount),
                                   std::to_string(overlapFrameCount),
                                   std::to_string(minimumAdvanceFrameCount)};
    if (silenceCompactionPolicy) parts.push_back(rawValue(*silenceCompactionPolicy));
    return lengthPrefixedDigest(parts);
}

void TranscriptionPipelineProfile::validate() const {
    if (text::trimmed(id).empty()) throw Err::invalidProfile("The profile ID is empty.");
    if (text::trimmed(modelID).empty()) throw Err::invalidProfile("The model ID is empty.");
    if (canonicalSampleRateHz < 1) throw Err::invalidProfile("The canonical sample rate must be positive.");
    if (chunkFrameCount < 1) throw Err::invalidProfile("The chunk frame count must be positive.");
    if (overlapFrameCount < 0 || overlapFrameCount >= chunkFrameCount)
        throw Err::invalidProfile("The overlap must be non-negative and shorter than a chunk.");
    if (minimumAdvanceFrameCount < 1 || minimumAdvanceFrameCount > chunkFrameCount - overlapFrameCount)
        throw Err::invalidProfile("The minimum advance must fit within the non-overlapping portion of a chunk.");
}

// Track descriptor and job metadata

void TranscriptionTrackDescriptor::validate() const {
    if (segmentIndex < 0) throw Err::invalidCheckpoint("A track has a negative recording-segment index.");
    if (sourceAudioPath.empty()) throw Err::invalidCheckpoint("A track has no source audio path.");
    if (sourceFileIdentity.empty()) throw Err::invalidCheckpoint("A track has no stable source-file identity.");
    if (sourceSampleRateHz < 1) throw Err::invalidCheckpoint("A track has an invalid source sample rate.");
}

std::string TranscriptionRangeJobMetadata::deterministicJobID() const {
    return lengthPrefixedDigest({"transcription-range-job-v1", sessionID.lowercaseString(), runID.lowercaseString(),
                                 std::to_string(segmentIndex), velnor::rawValue(sourceTrack),
                                 velnor::rawValue(speaker), sourceFileIdentity, std::to_string(sourceSampleRateHz),
                                 std::to_string(range.startFrame), std::to_string(range.endFrame), profileID,
                                 profileDigest, modelID, velnor::rawValue(micEnergyPolicy)});
}

// Range job

namespace {
const char* const kAttemptMismatch = "The range job's active attempt does not match the requested transition.";
}

TranscriptionRangeJob TranscriptionRangeJob::make(TranscriptionRangeJobMetadata metadata, Date now) {
    TranscriptionRangeJob job;
    job.id = metadata.deterministicJobID();
    job.metadata = std::move(metadata);
    job.createdAt = now;
    job.updatedAt = now;
    return job;
}

void TranscriptionRangeJob::validate() const {
    if (silenceCompactionMap) silenceCompactionMap->validate(silenceCompactionMap->sourceFrameCount);
    if (metadata.range.startFrame < 0)
        throw Err::invalidRange("A transcription range cannot start before frame zero.");
    if (metadata.range.endFrame <= metadata.range.startFrame)
        throw Err::invalidRange("A transcription range must contain at least one frame.");
    if (id != metadata.deterministicJobID())
        throw Err::invalidCheckpoint("A range job's deterministic identity does not match its metadata.");
    if (attemptCount < 0) throw Err::invalidCheckpoint("A range job has a negative attempt count.");
    if (retryCycleStartAttemptCount && (*retryCycleStartAttemptCount < 0 || *retryCycleStartAttemptCount > attemptCount))
        throw Err::invalidCheckpoint("A range job has an invalid retry-cycle attempt count.");
    const bool active = activeAttemptID.has_value();
    const bool started = activeAttemptStartedAt.has_value();
    switch (status) {
        case TranscriptionRangeJobStatus::pending:
            if (active || started || result)
                throw Err::invalidCheckpoint("A pending range job contains active or completed state.");
            break;
        case TranscriptionRangeJobStatus::running:
            if (!active || !started || result)
                throw Err::invalidCheckpoint("A running range job has incomplete attempt metadata.");
            break;
        case TranscriptionRangeJobStatus::succeeded:
            if (!result || active || started)
                throw Err::invalidCheckpoint("A succeeded range job has no result or still has an active attempt.");
            break;
        case TranscriptionRangeJobStatus::blocked:
            if (!lastFailure || active || started || result)
                throw Err::invalidCheckpoint("A blocked range job has invalid failure or attempt state.");
            break;
    }
}

void TranscriptionRangeJob::requireActiveAttempt(const UUID& attemptID) const {
    if (!activeAttemptID || *activeAttemptID != attemptID) throw Err::invalidTransition(kAttemptMismatch);
}

void TranscriptionRangeJob::beginAttempt(const UUID& attemptID, Date now) {
    if (status != TranscriptionRangeJobStatus::pending)
        throw Err::invalidTransition("Only a pending range job can begin running; current state is " +
                                     rawValue(status) + ".");
    if (nextAttemptAt && *nextAttemptAt > now)
        throw Err::invalidTransition("The range job is not eligible for retry yet.");
    status = TranscriptionRangeJobStatus::running;
    attemptCount += 1;
    activeAttemptID = attemptID;
    activeAttemptStartedAt = now;
    nextAttemptAt.reset();
    updatedAt = now;
}

void TranscriptionRangeJob::recordIntermediateASR(const TranscriptionRangeResult& asr, const UUID& attemptID) {
    if (status != TranscriptionRangeJobStatus::running) throw Err::invalidTransition("ASR requires a running range.");
    requireActiveAttempt(attemptID);
    intermediateASR = asr;
}

void TranscriptionRangeJob::markSucceeded(const TranscriptionRangeResult& accepted, const UUID& attemptID, Date now) {
    if (status != TranscriptionRangeJobStatus::running)
        throw Err::invalidTransition("Only a running range job can succeed; current state is " + rawValue(status) +
                                     ".");
    requireActiveAttempt(attemptID);
    status = TranscriptionRangeJobStatus::succeeded;
    result = accepted;
    intermediateASR.reset();
    activeAttemptID.reset();
    activeAttemptStartedAt.reset();
    nextAttemptAt.reset();
    lastFailure.reset();
    updatedAt = now;
}

void TranscriptionRangeJob::block(TranscriptionRangeJobFailure::Category category, const std::string& message,
                                  const std::optional<UUID>& attemptID, Date now) {
    if (status != TranscriptionRangeJobStatus::pending && status != TranscriptionRangeJobStatus::running)
        throw Err::invalidTransition("Only a running or pending range job can become blocked; current state is " +
                                     rawValue(status) + ".");
    if (attemptID != activeAttemptID)
        throw Err::invalidTransition("The range job's active attempt does not match the attempt being blocked.");
    status = TranscriptionRangeJobStatus::blocked;
    activeAttemptID.reset();
    activeAttemptStartedAt.reset();
    nextAttemptAt.reset();
    result.reset();
    lastFailure = TranscriptionRangeJobFailure{category, message, now, false};
    updatedAt = now;
}

bool TranscriptionRangeJob::interruptRunningAttempt(const UUID& attemptID, Date now) {
    if (status != TranscriptionRangeJobStatus::running) return false;
    requireActiveAttempt(attemptID);
    status = TranscriptionRangeJobStatus::pending;
    activeAttemptID.reset();
    activeAttemptStartedAt.reset();
    nextAttemptAt.reset();
    result.reset();
    lastFailure = TranscriptionRangeJobFailure{TranscriptionRangeJobFailure::Category::interrupted,
                                               kInterruptedRangeMessage, now, true};
    updatedAt = now;
    return true;
}

void TranscriptionRangeJob::resetForRetry(Date now) {
    if (status != TranscriptionRangeJobStatus::blocked)
        throw Err::invalidTransition("Only a blocked range job can be reset for retry; current state is " +
                                     rawValue(status) + ".");
    status = TranscriptionRangeJobStatus::pending;
    retryCycleStartAttemptCount = attemptCount;
    activeAttemptID.reset();
    activeAttemptStartedAt.reset();
    nextAttemptAt.reset();
    lastFailure.reset();
    result.reset();
    updatedAt = now;
}

// Track and run

void TranscriptionTrackCheckpoint::validate(const UUID& sessionID, const UUID& runID,
                                            const TranscriptionPipelineProfile& profile) const {
    descriptor.validate();
    if (committedFrameCount < 0) throw Err::invalidCheckpoint("A track has a negative committed-frame watermark.");
    if (captureState == TranscriptionTrackCaptureState::sealed) {
        if (!sealedFrameCount || *sealedFrameCount != committedFrameCount)
            throw Err::invalidCheckpoint("A sealed track's final and committed frame counts differ.");
    } else if (sealedFrameCount) {
        throw Err::invalidCheckpoint("A capturing track unexpectedly has a sealed frame count.");
    }
    const std::string fingerprint = profile.fingerprint();
    std::set<std::string> seen;
    for (const auto& job : jobs) {
        job.validate();
        if (!seen.insert(job.id).second)
            throw Err::invalidCheckpoint("A track contains duplicate deterministic range jobs.");
        const auto& m = job.metadata;
        const bool belongs = m.sessionID == sessionID && m.runID == runID && m.segmentIndex == descriptor.segmentIndex &&
                             m.sourceTrack == descriptor.sourceTrack && m.speaker == descriptor.speaker &&
                             m.sourceAudioPath == descriptor.sourceAudioPath &&
                             m.sourceFileIdentity == descriptor.sourceFileIdentity &&
                             m.sourceSampleRateHz == descriptor.sourceSampleRateHz &&
                             m.micEnergyPolicy == descriptor.micEnergyPolicy && m.profileID == profile.id &&
                             m.profileDigest == fingerprint && m.modelID == profile.modelID;
        if (!belongs) throw Err::invalidCheckpoint("A range job does not belong to its persisted track and profile.");
    }
}

TranscriptionRunCheckpoint TranscriptionRunCheckpoint::make(const UUID& sessionID, SessionRecordingMode mode,
                                                            TranscriptionPipelineProfile profile, Date now) {
    TranscriptionRunCheckpoint run;
    run.sessionID = sessionID;
    run.runID = UUID::random();
    run.recordingMode = mode;
    run.profile = std::move(profile);
    run.createdAt = now;
    run.updatedAt = now;
    return run;
}

void TranscriptionRunCheckpoint::validate() const {
    if (schemaVersion != 1 && schemaVersion != 2) throw Err::unsupportedCheckpointVersion(schemaVersion);
    profile.validate();
    if (vocabularyPolicyDigest) {
        bool ok = vocabularyPolicyDigest->size() == 64;
        for (char c : *vocabularyPolicyDigest)
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (!ok) throw Err::invalidCheckpoint("Invalid vocabulary policy identity.");
    }
    std::set<std::string> keys;
    for (const auto& track : tracks) {
        const std::string key =
            std::to_string(track.descriptor.segmentIndex) + ":" + velnor::rawValue(track.descriptor.sourceTrack);
        if (!keys.insert(key).second)
            throw Err::invalidCheckpoint("The checkpoint contains duplicate track descriptors.");
        track.validate(sessionID, runID, profile);
    }
    const bool completed =
        state == TranscriptionRunCheckpointState::ready || state == TranscriptionRunCheckpointState::consumed;
    if (completed || state == TranscriptionRunCheckpointState::sealed) {
        for (const auto& track : tracks)
            if (track.captureState == TranscriptionTrackCaptureState::capturing)
                throw Err::invalidCheckpoint("A sealed or completed run still contains a capturing track.");
    }
    if (completed) {
        for (const auto& track : tracks)
            for (const auto& job : track.jobs)
                if (job.status != TranscriptionRangeJobStatus::succeeded)
                    throw Err::invalidCheckpoint("A ready or consumed run contains unfinished range jobs.");
    }
}

void TranscriptionRunCheckpoint::addTrack(TranscriptionTrackCheckpoint track, Date now) {
    for (const auto& t : tracks)
        if (t.descriptor.segmentIndex == track.descriptor.segmentIndex &&
            t.descriptor.sourceTrack == track.descriptor.sourceTrack)
            throw Err::invalidTransition("The checkpoint already contains this recording-segment track.");
    tracks.push_back(std::move(track));
    updatedAt = now;
}

int64_t TranscriptionRunCheckpoint::recoverInterruptedJobs(Date now) {
    int64_t count = 0;
    for (auto& track : tracks)
        for (auto& job : track.jobs)
            if (job.activeAttemptID && job.status == TranscriptionRangeJobStatus::running &&
                job.interruptRunningAttempt(*job.activeAttemptID, now))
                ++count;
    if (count > 0) updatedAt = now;
    return count;
}

void TranscriptionRunCheckpoint::resetBlockedJobsForRetry(Date now) {
    for (auto& track : tracks)
        for (auto& job : track.jobs)
            if (job.status == TranscriptionRangeJobStatus::blocked) job.resetForRetry(now);
    if (state == TranscriptionRunCheckpointState::blocked) {
        bool allSealed = true;
        for (const auto& track : tracks)
            allSealed = allSealed && track.captureState == TranscriptionTrackCaptureState::sealed;
        state = allSealed ? TranscriptionRunCheckpointState::sealed : TranscriptionRunCheckpointState::open;
    }
    updatedAt = now;
}

}  // namespace velnor
