#pragma once

// The checks that read no client state: the input check that turns canonical
// audio into request bytes and their digest, the reply fences, the result
// and failure rules, and the proof of a memory-safeguard exit read from a
// supervisor exit report. Every reply of the transcription service is
// untrusted until its fence has matched it against its request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/uuid.h"
#include "speech/records/model_worker.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/vocabulary_records.h"
#include "speech/transcription_client/transcription_orchestration.h"

namespace velnor {

// The identity a range transcription carries into the client. Only the job,
// attempt, controller generation, profile, digest and model are sent.
struct ParakeetTranscriptionExecutionIdentity {
    std::string jobID;
    UUID attemptID;
    UUID controllerGenerationID;
    std::optional<UUID> capturePrioritySessionID;
    std::string profileID;
    std::string profileDigest;
    std::string modelID{kParakeetWorkerModelID};
    std::optional<SilenceCompactionPolicy> silenceCompactionPolicy;

    bool operator==(const ParakeetTranscriptionExecutionIdentity&) const = default;
    // Over every field in declaration order; an optional adds 0 when absent,
    // else 1 and its value.
    size_t hashValue() const noexcept;
};

// What a fenced transcription reply yields.
struct ParakeetWorkerValidatedResult {
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    ParakeetWorkerTranscriptionResult result;
    ParakeetWorkerOperationTelemetry telemetry;

    bool operator==(const ParakeetWorkerValidatedResult&) const = default;
};

struct CanonicalAudioPayload {
    std::vector<uint8_t> audioData;  // little-endian binary32, 4 bytes per sample
    std::string inputDigestSHA256;   // 64 lowercase hexadecimal characters
};

namespace parakeet_fence {

inline constexpr double kCanonicalSampleRate = 16000;
inline constexpr int32_t kMemoryLimitExitStatus = 123;
inline constexpr int32_t kMemorySamplingExitStatus = 122;

// Throws ParakeetWorkerClientError::invalidCanonicalAudio.
CanonicalAudioPayload canonicalAudioPayload(std::span<const float> samples, double sampleRate);

// Throw protocolViolation with the fence's text, or workerFailure.
ParakeetWorkerValidatedResult validatedTranscriptionResult(const ParakeetWorkerTranscriptionReply& reply,
                                                          const ParakeetWorkerTranscriptionRequest& request);
std::vector<VocabularyCorrectionProposal> validatedVocabularyProposals(const ParakeetWorkerVocabularyReply& reply,
                                                                      const ParakeetWorkerVocabularyRequest& request);

// True when the handshake reply answers the request of this client on this
// binding, from the transcription service, naming a generation and a process.
bool handshakeReplyPasses(const ParakeetWorkerHandshakeReply& reply, const ParakeetWorkerHandshakeRequest& request,
                          const UUID& clientInstanceID);

// True when the lease reply answers the request on the record's binding,
// generation and process, for the request's lease and action.
bool warmLeaseReplyPasses(const ParakeetWorkerWarmLeaseReply& reply, const ParakeetWorkerWarmLeaseRequest& request,
                          const UUID& clientInstanceID, const UUID& connectionBindingID,
                          const UUID& workerGenerationID, int32_t processIdentifier);

// memoryLimitExceeded or memorySamplingUnavailable when the report proves
// that the memory safeguard ended that generation of the transcription child.
std::optional<ParakeetWorkerFailureCode> memoryFailureCode(const VelnorModelWorkerExitReport& report,
                                                           const std::optional<UUID>& workerGenerationID);

}  // namespace parakeet_fence

}  // namespace velnor

template <>
struct std::hash<velnor::ParakeetTranscriptionExecutionIdentity> {
    size_t operator()(const velnor::ParakeetTranscriptionExecutionIdentity& identity) const noexcept {
        return identity.hashValue();
    }
};
