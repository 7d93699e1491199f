#include "speech/records/diarization_records.h"

#include <cmath>
#include <limits>

#include "platform/coding/errors.h"
#include "platform/crypto/sha256.h"
#include "speech/records/pcm.h"
#include "speech/records/wire_coding.h"

namespace velnor {

DiarizationWorkerRequestEnvelope DiarizationWorkerRequestEnvelope::make(const UUID& clientInstanceID,
                                                                        const UUID& connectionBindingID,
                                                                        const UUID& expectedWorkerGenerationID) {
    return {kDiarizationWorkerProtocolVersion, UUID::random(), clientInstanceID, connectionBindingID,
            expectedWorkerGenerationID};
}

DiarizationWorkerModelIdentity DiarizationWorkerModelIdentity::pinned() {
    return {"nvidia-nemotron-3-diarization", "nemotron3-fast128-v2-kmeans6-coreml-v1",
            std::string(kDiarizationPinnedRepositoryRevision), std::string(kDiarizationPinnedManifestSHA256),
            "Nemotron3Diarizer_fast128.mlmodelc"};
}

DiarizationWorkerConfiguration DiarizationWorkerConfiguration::pinned() {
    DiarizationWorkerConfiguration configuration;
    configuration.model = DiarizationWorkerModelIdentity::pinned();
    return configuration;
}

bool DiarizationWorkerHandshakeDeferral::isExpectedDeferral(const DiarizationWorkerHandshakeRequest& sent) const {
    return request == sent && serviceIdentifier == kDiarizationWorkerServiceIdentifier &&
           reason == Reason::supervisorBusy;
}

std::variant<DiarizationWorkerHandshakeDeferral, DiarizationWorkerHandshakeReply> decodeDiarizationHandshakeAnswer(
    std::span<const uint8_t> bytes) {
    try {
        return decodeWireRecord<DiarizationWorkerHandshakeDeferral>(bytes);
    } catch (const platform::coding::DecodingError&) {
        // Not a deferral; the reply's own error is the one worth reporting.
    }
    return decodeWireRecord<DiarizationWorkerHandshakeReply>(bytes);
}

std::optional<DiarizationWorkerAppend> makeDiarizationAppend(const DiarizationWorkerRequestEnvelope& envelope,
                                                             const DiarizationWorkerSessionIdentity& session,
                                                             uint64_t sequenceNumber, uint64_t sampleStart,
                                                             std::span<const float> samples) {
    if (samples.empty() || samples.size() > kDiarizationMaximumChunkSamples) return std::nullopt;
    if (sampleStart > kDiarizationMaximumAttemptSamples ||
        samples.size() > kDiarizationMaximumAttemptSamples - sampleStart)
        return std::nullopt;
    for (float sample : samples)
        if (!std::isfinite(sample)) return std::nullopt;
    DiarizationWorkerAppend append;
    append.pcm = littleEndianFloat32Bytes(samples);
    append.request.envelope = envelope;
    append.request.session = session;
    append.request.sequenceNumber = sequenceNumber;
    append.request.sampleStart = sampleStart;
    append.request.sampleCount = static_cast<uint32_t>(samples.size());
    append.request.pcmDigestSHA256 = platform::crypto::sha256Hex(append.pcm);
    return append;
}

std::optional<uint64_t> centeredFrameCount(uint64_t sampleCount) noexcept {
    if (sampleCount == 0) return 0;
    if (sampleCount > std::numeric_limits<uint64_t>::max() - 112) return std::nullopt;
    return (sampleCount + 112) / 160 + 1;
}

bool DiarizationWorkerCoverage::obeysCoverageRule() const noexcept {
    if (acceptedSampleCount == 0) {
        if (centeredMelFrameCount != 0 || finalizedOutputFrameCount != 0 || tentativeOutputFrameCount != 0)
            return false;
    } else {
        if (acceptedSampleCount > kDiarizationMaximumAttemptSamples) return false;
        if (centeredMelFrameCount != centeredFrameCount(acceptedSampleCount)) return false;
        if (finalizedOutputFrameCount > centeredMelFrameCount) return false;
        if (tentativeOutputFrameCount > centeredMelFrameCount) return false;
    }
    return outputFrameDurationSeconds == kDiarizationFrameDurationSeconds;
}

std::vector<std::string> diarizationLaneIdentifiers() {
    std::vector<std::string> ids;
    ids.reserve(kDiarizationLaneCount);
    for (uint16_t lane = 0; lane < kDiarizationLaneCount; ++lane) ids.push_back("nemotron3_lane_" + std::to_string(lane));
    return ids;
}

bool DiarizationWorkerTelemetry::obeysTelemetryRule() const noexcept {
    auto ok = [](double s) { return std::isfinite(s) && s >= 0; };
    return ok(cumulativeInferenceSeconds) && ok(sessionWorkerSeconds) && (!modelLoadSeconds || ok(*modelLoadSeconds)) &&
           (!finalizationSeconds || ok(*finalizationSeconds));
}

VELNOR_DIARIZATION_WIRE_RECORDS(VELNOR_WIRE_RECORD_INSTANTIATE)

}  // namespace velnor
