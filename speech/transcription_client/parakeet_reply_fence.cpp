#include "speech/transcription_client/parakeet_reply_fence.h"

#include <cmath>
#include <cstring>

#include "platform/crypto/sha256.h"
#include "speech/records/pcm.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"

namespace velnor {

namespace {

using ClientError = ParakeetWorkerClientError;

constexpr const char* kTranscriptionFenceFailed = "One or more reply fencing identities did not match the request.";
constexpr const char* kBothResultAndFailure = "The worker returned both a result and a failure.";
constexpr const char* kNeitherResultNorFailure = "The worker returned neither a result nor a failure.";
constexpr const char* kVocabularyFenceFailed = "Vocabulary reply identities did not match the request.";
constexpr const char* kVocabularyBoth = "Vocabulary reply contained both results and failure.";
constexpr const char* kVocabularyInvalidSpans = "Vocabulary reply contained invalid replacement spans.";

bool hasAllOnesExponent(float sample) {
    uint32_t bits = 0;
    std::memcpy(&bits, &sample, sizeof bits);
    return (bits & 0x7F800000u) == 0x7F800000u;
}

// Feeds one value into the running hash.
class IdentityHasher {
public:
    template <class T>
    void feed(const T& value) {
        state_ ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
    }
    size_t value() const { return state_; }

private:
    size_t state_ = 0;
};

}  // namespace

size_t ParakeetTranscriptionExecutionIdentity::hashValue() const noexcept {
    IdentityHasher hasher;
    hasher.feed(jobID);
    hasher.feed(attemptID);
    hasher.feed(controllerGenerationID);
    if (capturePrioritySessionID) {
        hasher.feed(1);
        hasher.feed(*capturePrioritySessionID);
    } else {
        hasher.feed(0);
    }
    hasher.feed(profileID);
    hasher.feed(profileDigest);
    hasher.feed(modelID);
    if (silenceCompactionPolicy) {
        hasher.feed(1);
        hasher.feed(std::string(rawValue(*silenceCompactionPolicy)));
    } else {
        hasher.feed(0);
    }
    return hasher.value();
}

namespace parakeet_fence {

CanonicalAudioPayload canonicalAudioPayload(std::span<const float> samples, double sampleRate) {
    if (samples.empty()) throw ClientError::invalidCanonicalAudio("The sample buffer is empty.");
    if (samples.size() > static_cast<uint64_t>(kParakeetWorkerMaximumSampleCount))
        throw ClientError::invalidCanonicalAudio("The sample buffer exceeds the worker's bounded input limit.");
    if (!std::isfinite(sampleRate) || !(std::fabs(sampleRate - kCanonicalSampleRate) < 0.01))
        throw ClientError::invalidCanonicalAudio("Expected 16000 Hz mono audio.");
    for (float sample : samples)
        if (hasAllOnesExponent(sample))
            throw ClientError::invalidCanonicalAudio("The sample buffer contains a non-finite value.");
    CanonicalAudioPayload payload;
    payload.audioData = littleEndianFloat32Bytes(samples);
    payload.inputDigestSHA256 = platform::crypto::sha256Hex(payload.audioData);
    return payload;
}

ParakeetWorkerValidatedResult validatedTranscriptionResult(const ParakeetWorkerTranscriptionReply& reply,
                                                          const ParakeetWorkerTranscriptionRequest& request) {
    const bool fenced = reply.protocolVersion == kParakeetWorkerProtocolVersion &&
                        reply.requestID == request.requestID && reply.clientInstanceID == request.clientInstanceID &&
                        reply.connectionBindingID == request.connectionBindingID && reply.jobID == request.jobID &&
                        reply.attemptID == request.attemptID &&
                        reply.controllerGenerationID == request.controllerGenerationID &&
                        reply.workerGenerationID == request.expectedWorkerGenerationID &&
                        reply.profileID == request.profileID && reply.profileDigest == request.profileDigest &&
                        reply.modelID == request.modelID && reply.inputDigestSHA256 == request.inputDigestSHA256;
    if (!fenced) throw ClientError::protocolViolation(kTranscriptionFenceFailed);
    if (reply.failure && reply.result) throw ClientError::protocolViolation(kBothResultAndFailure);
    if (reply.failure) throw ClientError::workerFailure(*reply.failure);
    if (!reply.result) throw ClientError::protocolViolation(kNeitherResultNorFailure);
    return {reply.workerGenerationID, reply.processIdentifier, *reply.result, reply.telemetry};
}

std::vector<VocabularyCorrectionProposal> validatedVocabularyProposals(const ParakeetWorkerVocabularyReply& reply,
                                                                      const ParakeetWorkerVocabularyRequest& request) {
    const bool fenced = reply.identity == request.identity() &&
                        reply.workerGenerationID == request.audio.expectedWorkerGenerationID &&
                        reply.identity.protocolVersion == kParakeetWorkerProtocolVersion;
    if (!fenced) throw ClientError::protocolViolation(kVocabularyFenceFailed);
    if (reply.failure && reply.proposals) throw ClientError::protocolViolation(kVocabularyBoth);
    if (reply.failure) throw ClientError::workerFailure(*reply.failure);
    if (!reply.proposals ||
        !VocabularyCorrectionProposal::validateAll(*reply.proposals, static_cast<int64_t>(request.words.size())))
        throw ClientError::protocolViolation(kVocabularyInvalidSpans);
    return *reply.proposals;
}

bool handshakeReplyPasses(const ParakeetWorkerHandshakeReply& reply, const ParakeetWorkerHandshakeRequest& request,
                          const UUID& clientInstanceID) {
    return reply.protocolVersion == kParakeetWorkerProtocolVersion && reply.requestID == request.requestID &&
           reply.clientInstanceID == clientInstanceID && reply.connectionBindingID == request.connectionBindingID &&
           reply.serviceIdentifier == kParakeetWorkerServiceIdentifier &&
           reply.workerGenerationID != kParakeetWorkerUnsetIdentity && reply.processIdentifier > 0;
}

bool warmLeaseReplyPasses(const ParakeetWorkerWarmLeaseReply& reply, const ParakeetWorkerWarmLeaseRequest& request,
                          const UUID& clientInstanceID, const UUID& connectionBindingID,
                          const UUID& workerGenerationID, int32_t processIdentifier) {
    return reply.protocolVersion == kParakeetWorkerProtocolVersion && reply.requestID == request.requestID &&
           reply.clientInstanceID == clientInstanceID && reply.connectionBindingID == connectionBindingID &&
           reply.workerGenerationID == workerGenerationID && reply.processIdentifier == processIdentifier &&
           reply.leaseID == request.leaseID && reply.action == request.action;
}

std::optional<ParakeetWorkerFailureCode> memoryFailureCode(const VelnorModelWorkerExitReport& report,
                                                           const std::optional<UUID>& workerGenerationID) {
    if (!workerGenerationID) return std::nullopt;
    if (report.schemaVersion != 1) return std::nullopt;
    if (!report.workerGenerationID || *report.workerGenerationID != *workerGenerationID) return std::nullopt;
    if (report.workerKind != VelnorModelWorkerKind::parakeet) return std::nullopt;
    if (report.reason != VelnorModelWorkerExitReason::childExited) return std::nullopt;
    if (!report.reapConfirmed) return std::nullopt;
    if (report.terminationKind != VelnorModelWorkerTerminationKind::exited) return std::nullopt;
    if (!report.terminationStatus) return std::nullopt;
    if (*report.terminationStatus == kMemoryLimitExitStatus) return ParakeetWorkerFailureCode::memoryLimitExceeded;
    if (*report.terminationStatus == kMemorySamplingExitStatus)
        return ParakeetWorkerFailureCode::memorySamplingUnavailable;
    return std::nullopt;
}

}  // namespace parakeet_fence

}  // namespace velnor
