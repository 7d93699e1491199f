#pragma once

// The records of the diarization service: handshake, retirement, session
// requests and the session reply with its state, coverage, failure,
// telemetry and result records. Each travels as one binary property list
// (see wire_coding.h); the application, the service and the child all read
// and write these definitions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "speech/records/model_worker.h"
#include "speech/records/wire_enum.h"
#include "speech/records/wire_extern.h"

namespace velnor {

using platform::foundation::UUID;

inline constexpr uint32_t kDiarizationWorkerProtocolVersion = 4;
inline constexpr std::string_view kDiarizationWorkerServiceIdentifier = "tarnwick.Velnor.DiarizationWorker";

// Time base and limits shared by both sides.
inline constexpr uint32_t kDiarizationSampleRate = 16000;
inline constexpr uint32_t kDiarizationMaximumChunkSamples = 1920000;
inline constexpr uint64_t kDiarizationMaximumAttemptSamples = 460800000;  // eight hours
inline constexpr double kDiarizationFrameDurationSeconds = 0.01;
inline constexpr uint32_t kDiarizationMaximumPageFrames = 32768;
inline constexpr uint16_t kDiarizationLaneCount = 8;
inline constexpr double kDiarizationSpeechActivityThreshold = 0.5;

// The model build shipped with the diarization child; the application and
// the child must hold the same two values.
inline constexpr std::string_view kDiarizationPinnedRepositoryRevision = "4c1f0e7a9b2d5e8f3a6c0b1d4e7f2a5c8b3d6e9f";
inline constexpr std::string_view kDiarizationPinnedManifestSHA256 =
    "9e3b6d0a2c5f8e1b4d7a0c3f6b9e2d5a8c1f4b7e0d3a6c9f2b5e8d1a4c7f0b3e";

// ------------------------------------------------------------ enumerations

enum class DiarizationWorkerState {
    cold,
    loading,
    ready,
    acceptingAudio,
    appending,
    finalizing,
    finalized,
    resetting,
    aborted,
    failed,
};

enum class DiarizationWorkerFailureCode {
    invalidMessage,
    unsupportedProtocolVersion,
    clientIdentityMismatch,
    workerGenerationMismatch,
    sessionAlreadyActive,
    sessionIdentityMismatch,
    operationInProgress,
    invalidConfiguration,
    invalidSafeguards,
    invalidPCM,
    pcmDigestMismatch,
    appendSequenceMismatch,
    appendSampleStartMismatch,
    authoritativeSampleCountMismatch,
    outputCoverageMismatch,
    modelUnavailable,
    modelLoadFailed,
    processingFailed,
    thermalHeadroomUnavailable,
    hardDeadlineExceeded,
    noProgressDeadlineExceeded,
    memoryLimitExceeded,
    internalFailure,
    insufficientTemporaryStorage,
    temporaryWorkspaceUnavailable,
    workerAlreadyUsed,
    invalidAudioHandle,
    invalidAudioIdentity,
    faultInjectionDisabled,
};

enum class DiarizationWorkerFailurePhase {
    protocolHandshake,
    requestValidation,
    sessionLifecycle,
    audioValidation,
    modelLoad,
    processing,
    finalization,
    resourceSafeguard,
    workerLifecycle,
};

enum class DiarizationWorkerRetryDisposition { doNotRetry, resetAndReplay, retryAfterConfirmedWorkerRestart };

enum class DiarizationWorkerComputePolicy { all, cpuAndNeuralEngine };
enum class DiarizationWorkerPCMEncoding { float32LittleEndian };
enum class DiarizationWorkerThermalState { nominal, fair, serious, critical, unknown };

template <>
struct WireEnum<DiarizationWorkerState> {
    using E = DiarizationWorkerState;
    static constexpr std::array values{
        std::pair{E::cold, std::string_view("cold")},
        std::pair{E::loading, std::string_view("loading")},
        std::pair{E::ready, std::string_view("ready")},
        std::pair{E::acceptingAudio, std::string_view("accepting_audio")},
        std::pair{E::appending, std::string_view("appending")},
        std::pair{E::finalizing, std::string_view("finalizing")},
        std::pair{E::finalized, std::string_view("finalized")},
        std::pair{E::resetting, std::string_view("resetting")},
        std::pair{E::aborted, std::string_view("aborted")},
        std::pair{E::failed, std::string_view("failed")},
    };
};

template <>
struct WireEnum<DiarizationWorkerFailureCode> {
    using E = DiarizationWorkerFailureCode;
    static constexpr std::array values{
        std::pair{E::invalidMessage, std::string_view("invalidMessage")},
        std::pair{E::unsupportedProtocolVersion, std::string_view("unsupportedProtocolVersion")},
        std::pair{E::clientIdentityMismatch, std::string_view("clientIdentityMismatch")},
        std::pair{E::workerGenerationMismatch, std::string_view("workerGenerationMismatch")},
        std::pair{E::sessionAlreadyActive, std::string_view("sessionAlreadyActive")},
        std::pair{E::sessionIdentityMismatch, std::string_view("sessionIdentityMismatch")},
        std::pair{E::operationInProgress, std::string_view("operationInProgress")},
        std::pair{E::invalidConfiguration, std::string_view("invalidConfiguration")},
        std::pair{E::invalidSafeguards, std::string_view("invalidSafeguards")},
        std::pair{E::invalidPCM, std::string_view("invalidPCM")},
        std::pair{E::pcmDigestMismatch, std::string_view("pcmDigestMismatch")},
        std::pair{E::appendSequenceMismatch, std::string_view("appendSequenceMismatch")},
        std::pair{E::appendSampleStartMismatch, std::string_view("appendSampleStartMismatch")},
        std::pair{E::authoritativeSampleCountMismatch, std::string_view("authoritativeSampleCountMismatch")},
        std::pair{E::outputCoverageMismatch, std::string_view("outputCoverageMismatch")},
        std::pair{E::modelUnavailable, std::string_view("modelUnavailable")},
        std::pair{E::modelLoadFailed, std::string_view("modelLoadFailed")},
        std::pair{E::processingFailed, std::string_view("processingFailed")},
        std::pair{E::thermalHeadroomUnavailable, std::string_view("thermalHeadroomUnavailable")},
        std::pair{E::hardDeadlineExceeded, std::string_view("hardDeadlineExceeded")},
        std::pair{E::noProgressDeadlineExceeded, std::string_view("noProgressDeadlineExceeded")},
        std::pair{E::memoryLimitExceeded, std::string_view("memoryLimitExceeded")},
        std::pair{E::internalFailure, std::string_view("internalFailure")},
        std::pair{E::insufficientTemporaryStorage, std::string_view("insufficientTemporaryStorage")},
        std::pair{E::temporaryWorkspaceUnavailable, std::string_view("temporaryWorkspaceUnavailable")},
        std::pair{E::workerAlreadyUsed, std::string_view("workerAlreadyUsed")},
        std::pair{E::invalidAudioHandle, std::string_view("invalidAudioHandle")},
        std::pair{E::invalidAudioIdentity, std::string_view("invalidAudioIdentity")},
        std::pair{E::faultInjectionDisabled, std::string_view("faultInjectionDisabled")},
    };
};

template <>
struct WireEnum<DiarizationWorkerFailurePhase> {
    using E = DiarizationWorkerFailurePhase;
    static constexpr std::array values{
        std::pair{E::protocolHandshake, std::string_view("protocolHandshake")},
        std::pair{E::requestValidation, std::string_view("requestValidation")},
        std::pair{E::sessionLifecycle, std::string_view("sessionLifecycle")},
        std::pair{E::audioValidation, std::string_view("audioValidation")},
        std::pair{E::modelLoad, std::string_view("modelLoad")},
        std::pair{E::processing, std::string_view("processing")},
        std::pair{E::finalization, std::string_view("finalization")},
        std::pair{E::resourceSafeguard, std::string_view("resourceSafeguard")},
        std::pair{E::workerLifecycle, std::string_view("workerLifecycle")},
    };
};

template <>
struct WireEnum<DiarizationWorkerRetryDisposition> {
    using E = DiarizationWorkerRetryDisposition;
    static constexpr std::array values{
        std::pair{E::doNotRetry, std::string_view("doNotRetry")},
        std::pair{E::resetAndReplay, std::string_view("resetAndReplay")},
        std::pair{E::retryAfterConfirmedWorkerRestart, std::string_view("retryAfterConfirmedWorkerRestart")},
    };
};

template <>
struct WireEnum<DiarizationWorkerComputePolicy> {
    using E = DiarizationWorkerComputePolicy;
    static constexpr std::array values{
        std::pair{E::all, std::string_view("all")},
        std::pair{E::cpuAndNeuralEngine, std::string_view("cpuAndNeuralEngine")},
    };
};

template <>
struct WireEnum<DiarizationWorkerPCMEncoding> {
    using E = DiarizationWorkerPCMEncoding;
    static constexpr std::array values{std::pair{E::float32LittleEndian, std::string_view("float32_le")}};
};

template <>
struct WireEnum<DiarizationWorkerThermalState> {
    using E = DiarizationWorkerThermalState;
    static constexpr std::array values{
        std::pair{E::nominal, std::string_view("nominal")}, std::pair{E::fair, std::string_view("fair")},
        std::pair{E::serious, std::string_view("serious")}, std::pair{E::critical, std::string_view("critical")},
        std::pair{E::unknown, std::string_view("unknown")},
    };
};

// --------------------------------------------------- identities, handshake

struct DiarizationWorkerRequestEnvelope {
    uint32_t protocolVersion = kDiarizationWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID expectedWorkerGenerationID;

    bool operator==(const DiarizationWorkerRequestEnvelope&) const = default;

    // Version 4 and a fresh request identifier.
    static DiarizationWorkerRequestEnvelope make(const UUID& clientInstanceID, const UUID& connectionBindingID,
                                                 const UUID& expectedWorkerGenerationID);

    static constexpr auto fields() {
        using R = DiarizationWorkerRequestEnvelope;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID),
                               field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID));
    }
};

// Two identities name the same attempt only when all three are equal.
struct DiarizationWorkerSessionIdentity {
    UUID sessionID;
    UUID attemptID;
    UUID controllerGenerationID;

    bool operator==(const DiarizationWorkerSessionIdentity&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerSessionIdentity;
        using platform::foundation::field;
        return std::make_tuple(field("sessionID", &R::sessionID), field("attemptID", &R::attemptID),
                               field("controllerGenerationID", &R::controllerGenerationID));
    }
};

// Two identities match only when all five strings are equal exactly.
struct DiarizationWorkerModelIdentity {
    std::string modelID;
    std::string profileID;
    std::string repositoryRevision;
    std::string manifestSHA256;
    std::string artifactRelativePath;

    bool operator==(const DiarizationWorkerModelIdentity&) const = default;

    static DiarizationWorkerModelIdentity pinned();

    static constexpr auto fields() {
        using R = DiarizationWorkerModelIdentity;
        using platform::foundation::field;
        return std::make_tuple(field("modelID", &R::modelID), field("profileID", &R::profileID),
                               field("repositoryRevision", &R::repositoryRevision),
                               field("manifestSHA256", &R::manifestSHA256),
                               field("artifactRelativePath", &R::artifactRelativePath));
    }
};

struct DiarizationWorkerFailure {
    DiarizationWorkerFailureCode code = DiarizationWorkerFailureCode::internalFailure;
    DiarizationWorkerFailurePhase phase = DiarizationWorkerFailurePhase::workerLifecycle;
    DiarizationWorkerRetryDisposition retryDisposition = DiarizationWorkerRetryDisposition::doNotRetry;
    std::string message;

    bool operator==(const DiarizationWorkerFailure&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerFailure;
        using platform::foundation::field;
        return std::make_tuple(field("code", &R::code), field("phase", &R::phase),
                               field("retryDisposition", &R::retryDisposition), field("message", &R::message));
    }
};

struct DiarizationWorkerHandshakeRequest {
    uint32_t protocolVersion = kDiarizationWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;

    bool operator==(const DiarizationWorkerHandshakeRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerHandshakeRequest;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID));
    }
};

struct DiarizationWorkerHandshakeReply {
    uint32_t protocolVersion = kDiarizationWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    std::string serviceIdentifier{kDiarizationWorkerServiceIdentifier};
    DiarizationWorkerModelIdentity model;
    DiarizationWorkerState state = DiarizationWorkerState::cold;
    std::optional<DiarizationWorkerFailure> failure;
    std::optional<VelnorModelWorkerExitReport> supervisorExitReport;
    std::optional<bool> supportsConfirmedRetirement;  // absent counts as false
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const DiarizationWorkerHandshakeReply&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerHandshakeReply;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("workerGenerationID", &R::workerGenerationID), field("processIdentifier", &R::processIdentifier),
            field("serviceIdentifier", &R::serviceIdentifier), field("model", &R::model), field("state", &R::state),
            field("failure", &R::failure), field("supervisorExitReport", &R::supervisorExitReport),
            field("supportsConfirmedRetirement", &R::supportsConfirmedRetirement),
            field("resourceUsage", &R::resourceUsage));
    }
};

struct DiarizationWorkerHandshakeDeferral {
    enum class Reason { supervisorBusy };

    DiarizationWorkerHandshakeRequest request;
    std::string serviceIdentifier{kDiarizationWorkerServiceIdentifier};
    Reason reason = Reason::supervisorBusy;

    bool operator==(const DiarizationWorkerHandshakeDeferral&) const = default;

    // The deferral of exactly this request by the diarization service.
    bool isExpectedDeferral(const DiarizationWorkerHandshakeRequest& sent) const;

    static constexpr auto fields() {
        using R = DiarizationWorkerHandshakeDeferral;
        using platform::foundation::field;
        return std::make_tuple(field("request", &R::request), field("serviceIdentifier", &R::serviceIdentifier),
                               field("reason", &R::reason));
    }
};

template <>
struct WireEnum<DiarizationWorkerHandshakeDeferral::Reason> {
    using E = DiarizationWorkerHandshakeDeferral::Reason;
    static constexpr std::array values{std::pair{E::supervisorBusy, std::string_view("supervisorBusy")}};
};

// The answer to a handshake: a deferral when the bytes decode as one (a
// reply has no "request" key), else a reply. Throws the reply's
// DecodingError when neither decodes, an empty buffer included.
std::variant<DiarizationWorkerHandshakeDeferral, DiarizationWorkerHandshakeReply> decodeDiarizationHandshakeAnswer(
    std::span<const uint8_t> bytes);

// The five envelope fields, flat.
struct DiarizationWorkerRetirementRequest {
    uint32_t protocolVersion = kDiarizationWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID expectedWorkerGenerationID;

    bool operator==(const DiarizationWorkerRetirementRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerRetirementRequest;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID),
                               field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID));
    }
};

struct DiarizationWorkerRetirementReply {
    DiarizationWorkerRetirementRequest request;
    VelnorModelWorkerExitReport report;

    bool operator==(const DiarizationWorkerRetirementReply&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerRetirementReply;
        using platform::foundation::field;
        return std::make_tuple(field("request", &R::request), field("report", &R::report));
    }
};

// ------------------------------------------- configuration and safeguards

struct DiarizationWorkerConfiguration {
    DiarizationWorkerModelIdentity model;
    DiarizationWorkerComputePolicy computePolicy = DiarizationWorkerComputePolicy::cpuAndNeuralEngine;
    DiarizationWorkerPCMEncoding pcmEncoding = DiarizationWorkerPCMEncoding::float32LittleEndian;
    uint32_t sampleRate = kDiarizationSampleRate;
    uint16_t channelCount = 1;
    uint16_t acousticLaneCount = kDiarizationLaneCount;
    double speechActivityThreshold = kDiarizationSpeechActivityThreshold;

    bool operator==(const DiarizationWorkerConfiguration&) const = default;

    // The one configuration the system uses; the child accepts no other.
    static DiarizationWorkerConfiguration pinned();

    static constexpr auto fields() {
        using R = DiarizationWorkerConfiguration;
        using platform::foundation::field;
        return std::make_tuple(field("model", &R::model), field("computePolicy", &R::computePolicy),
                               field("pcmEncoding", &R::pcmEncoding), field("sampleRate", &R::sampleRate),
                               field("channelCount", &R::channelCount),
                               field("acousticLaneCount", &R::acousticLaneCount),
                               field("speechActivityThreshold", &R::speechActivityThreshold));
    }
};

struct DiarizationWorkerSafeguardPolicy {
    double totalHardTimeoutSeconds = 180;
    double noProgressHardTimeoutSeconds = 30;
    uint64_t maximumPhysicalFootprintBytes = 1342177280;
    DiarizationWorkerThermalState maximumThermalState = DiarizationWorkerThermalState::fair;
    double resourceSampleIntervalSeconds = 0.25;

    bool operator==(const DiarizationWorkerSafeguardPolicy&) const = default;

    // The values the client sends and the child accepts, and no others.
    static DiarizationWorkerSafeguardPolicy pinned() { return {}; }

    static constexpr auto fields() {
        using R = DiarizationWorkerSafeguardPolicy;
        using platform::foundation::field;
        return std::make_tuple(field("totalHardTimeoutSeconds", &R::totalHardTimeoutSeconds),
                               field("noProgressHardTimeoutSeconds", &R::noProgressHardTimeoutSeconds),
                               field("maximumPhysicalFootprintBytes", &R::maximumPhysicalFootprintBytes),
                               field("maximumThermalState", &R::maximumThermalState),
                               field("resourceSampleIntervalSeconds", &R::resourceSampleIntervalSeconds));
    }
};

// ------------------------------------------------------- session requests

struct DiarizationWorkerBeginSessionRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;
    double timelineOffsetSeconds = 0;
    DiarizationWorkerConfiguration configuration;
    DiarizationWorkerSafeguardPolicy safeguards;

    bool operator==(const DiarizationWorkerBeginSessionRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerBeginSessionRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session),
                               field("timelineOffsetSeconds", &R::timelineOffsetSeconds),
                               field("configuration", &R::configuration), field("safeguards", &R::safeguards));
    }
};

// Travels with a side buffer of exactly sampleCount little-endian binary32
// samples; the digest covers exactly those bytes.
struct DiarizationWorkerAppendPCMRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;
    uint64_t sequenceNumber = 0;
    uint64_t sampleStart = 0;
    uint32_t sampleCount = 0;
    std::string pcmDigestSHA256;

    bool operator==(const DiarizationWorkerAppendPCMRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerAppendPCMRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session),
                               field("sequenceNumber", &R::sequenceNumber), field("sampleStart", &R::sampleStart),
                               field("sampleCount", &R::sampleCount), field("pcmDigestSHA256", &R::pcmDigestSHA256));
    }
};

struct DiarizationWorkerAppend {
    DiarizationWorkerAppendPCMRequest request;
    std::vector<uint8_t> pcm;  // the side buffer
};

// An append of samples: none unless the chunk holds 1 to 1,920,000 finite
// samples and ends within the attempt's eight hours.
std::optional<DiarizationWorkerAppend> makeDiarizationAppend(const DiarizationWorkerRequestEnvelope& envelope,
                                                             const DiarizationWorkerSessionIdentity& session,
                                                             uint64_t sequenceNumber, uint64_t sampleStart,
                                                             std::span<const float> samples);

struct DiarizationWorkerFinalizeSessionRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;
    uint64_t authoritativeSampleCount = 0;

    bool operator==(const DiarizationWorkerFinalizeSessionRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerFinalizeSessionRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session),
                               field("authoritativeSampleCount", &R::authoritativeSampleCount));
    }
};

struct DiarizationWorkerResetSessionRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;
    UUID replacementAttemptID;

    bool operator==(const DiarizationWorkerResetSessionRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerResetSessionRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session),
                               field("replacementAttemptID", &R::replacementAttemptID));
    }
};

struct DiarizationWorkerAbortSessionRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;

    bool operator==(const DiarizationWorkerAbortSessionRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerAbortSessionRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session));
    }
};

// ------------------------------------------------------------- coverage

// floor((S + 112) / 160) + 1 frames for S samples above 0, 0 for none; none
// when the sum overflows.
std::optional<uint64_t> centeredFrameCount(uint64_t sampleCount) noexcept;

struct DiarizationWorkerCoverage {
    uint64_t acceptedSampleCount = 0;
    uint64_t nextSequenceNumber = 0;
    uint64_t centeredMelFrameCount = 0;
    uint64_t finalizedOutputFrameCount = 0;
    uint64_t tentativeOutputFrameCount = 0;
    double outputFrameDurationSeconds = kDiarizationFrameDurationSeconds;

    bool operator==(const DiarizationWorkerCoverage&) const = default;

    // The rule every coverage of an acceptable reply obeys; the sequence
    // number is not part of it.
    bool obeysCoverageRule() const noexcept;

    static constexpr auto fields() {
        using R = DiarizationWorkerCoverage;
        using platform::foundation::field;
        return std::make_tuple(field("acceptedSampleCount", &R::acceptedSampleCount),
                               field("nextSequenceNumber", &R::nextSequenceNumber),
                               field("centeredMelFrameCount", &R::centeredMelFrameCount),
                               field("finalizedOutputFrameCount", &R::finalizedOutputFrameCount),
                               field("tentativeOutputFrameCount", &R::tentativeOutputFrameCount),
                               field("outputFrameDurationSeconds", &R::outputFrameDurationSeconds));
    }
};

// ---------------------------------------------------- confidence records

struct DiarizationWorkerConfidenceDescriptor {
    DiarizationWorkerModelIdentity model;
    std::vector<std::string> laneIDs;
    double frameDurationSeconds = kDiarizationFrameDurationSeconds;
    double timelineOffsetSeconds = 0;
    uint64_t frameCount = 0;
    std::string scoresSHA256;

    bool operator==(const DiarizationWorkerConfidenceDescriptor&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerConfidenceDescriptor;
        using platform::foundation::field;
        return std::make_tuple(field("model", &R::model), field("laneIDs", &R::laneIDs),
                               field("frameDurationSeconds", &R::frameDurationSeconds),
                               field("timelineOffsetSeconds", &R::timelineOffsetSeconds),
                               field("frameCount", &R::frameCount), field("scoresSHA256", &R::scoresSHA256));
    }
};

struct DiarizationWorkerConfidencePageRequest {
    DiarizationWorkerRequestEnvelope envelope;
    DiarizationWorkerSessionIdentity session;
    uint64_t frameStart = 0;
    uint32_t frameCount = 0;

    bool operator==(const DiarizationWorkerConfidencePageRequest&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerConfidencePageRequest;
        using platform::foundation::field;
        return std::make_tuple(field("envelope", &R::envelope), field("session", &R::session),
                               field("frameStart", &R::frameStart), field("frameCount", &R::frameCount));
    }
};

struct DiarizationWorkerConfidencePage {
    uint64_t frameStart = 0;
    uint32_t frameCount = 0;
    std::vector<uint8_t> littleEndianScores;  // frame-major rows, binary32 little-endian

    bool operator==(const DiarizationWorkerConfidencePage&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerConfidencePage;
        using platform::foundation::field;
        return std::make_tuple(field("frameStart", &R::frameStart), field("frameCount", &R::frameCount),
                               field("littleEndianScores", &R::littleEndianScores));
    }
};

// ------------------------------------------------------- result records

// "nemotron3_lane_0" to "nemotron3_lane_7", in lane index order.
std::vector<std::string> diarizationLaneIdentifiers();

struct DiarizationWorkerConfidenceTimeline {
    std::vector<std::string> laneIDs;
    double frameDurationSeconds = kDiarizationFrameDurationSeconds;
    double timelineOffsetSeconds = 0;
    uint64_t frameCount = 0;
    std::vector<float> scores;  // frame-major: frame * lanes + lane

    bool operator==(const DiarizationWorkerConfidenceTimeline&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerConfidenceTimeline;
        using platform::foundation::field;
        return std::make_tuple(field("laneIDs", &R::laneIDs), field("frameDurationSeconds", &R::frameDurationSeconds),
                               field("timelineOffsetSeconds", &R::timelineOffsetSeconds),
                               field("frameCount", &R::frameCount), field("scores", &R::scores));
    }
};

struct DiarizationWorkerSegment {
    std::string laneID;
    uint16_t laneIndex = 0;
    uint64_t startFrame = 0;
    uint64_t endFrame = 0;  // exclusive
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double meanActivityProbability = 0;

    bool operator==(const DiarizationWorkerSegment&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerSegment;
        using platform::foundation::field;
        return std::make_tuple(field("laneID", &R::laneID), field("laneIndex", &R::laneIndex),
                               field("startFrame", &R::startFrame), field("endFrame", &R::endFrame),
                               field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds),
                               field("meanActivityProbability", &R::meanActivityProbability));
    }
};

struct DiarizationWorkerActiveLane {
    std::string laneID;
    uint16_t laneIndex = 0;
    uint64_t activeFrameCount = 0;
    double coalescedSpeechDurationSeconds = 0;
    double firstSpeechSeconds = 0;
    double meanActiveProbability = 0;
    double maximumProbability = 0;
    std::vector<DiarizationWorkerSegment> segments;

    bool operator==(const DiarizationWorkerActiveLane&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerActiveLane;
        using platform::foundation::field;
        return std::make_tuple(field("laneID", &R::laneID), field("laneIndex", &R::laneIndex),
                               field("activeFrameCount", &R::activeFrameCount),
                               field("coalescedSpeechDurationSeconds", &R::coalescedSpeechDurationSeconds),
                               field("firstSpeechSeconds", &R::firstSpeechSeconds),
                               field("meanActiveProbability", &R::meanActiveProbability),
                               field("maximumProbability", &R::maximumProbability), field("segments", &R::segments));
    }
};

struct DiarizationWorkerResult {
    DiarizationWorkerModelIdentity model;
    DiarizationWorkerCoverage coverage;
    std::vector<DiarizationWorkerActiveLane> activeLanes;
    DiarizationWorkerConfidenceTimeline speakerConfidenceTimeline;

    bool operator==(const DiarizationWorkerResult&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerResult;
        using platform::foundation::field;
        return std::make_tuple(field("model", &R::model), field("coverage", &R::coverage),
                               field("activeLanes", &R::activeLanes),
                               field("speakerConfidenceTimeline", &R::speakerConfidenceTimeline));
    }
};

struct DiarizationWorkerTelemetry {
    std::optional<double> modelLoadSeconds;
    double cumulativeInferenceSeconds = 0;
    std::optional<double> finalizationSeconds;
    double sessionWorkerSeconds = 0;
    uint64_t peakResidentBytes = 0;
    std::optional<uint64_t> peakPhysicalFootprintBytes;
    DiarizationWorkerThermalState worstThermalState = DiarizationWorkerThermalState::unknown;

    bool operator==(const DiarizationWorkerTelemetry&) const = default;

    // Every present time finite and not negative.
    bool obeysTelemetryRule() const noexcept;

    static constexpr auto fields() {
        using R = DiarizationWorkerTelemetry;
        using platform::foundation::field;
        return std::make_tuple(field("modelLoadSeconds", &R::modelLoadSeconds),
                               field("cumulativeInferenceSeconds", &R::cumulativeInferenceSeconds),
                               field("finalizationSeconds", &R::finalizationSeconds),
                               field("sessionWorkerSeconds", &R::sessionWorkerSeconds),
                               field("peakResidentBytes", &R::peakResidentBytes),
                               field("peakPhysicalFootprintBytes", &R::peakPhysicalFootprintBytes),
                               field("worstThermalState", &R::worstThermalState));
    }
};

// --------------------------------------------------------- session reply

struct DiarizationWorkerSessionReply {
    uint32_t protocolVersion = kDiarizationWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    std::optional<DiarizationWorkerSessionIdentity> session;
    DiarizationWorkerState state = DiarizationWorkerState::cold;
    std::optional<DiarizationWorkerCoverage> coverage;
    std::optional<DiarizationWorkerResult> result;  // never in an acceptable version-4 reply
    DiarizationWorkerTelemetry telemetry;
    std::optional<DiarizationWorkerFailure> failure;
    std::optional<DiarizationWorkerConfidenceDescriptor> confidenceDescriptor;
    std::optional<DiarizationWorkerConfidencePage> confidencePage;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const DiarizationWorkerSessionReply&) const = default;

    static constexpr auto fields() {
        using R = DiarizationWorkerSessionReply;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("workerGenerationID", &R::workerGenerationID), field("processIdentifier", &R::processIdentifier),
            field("session", &R::session), field("state", &R::state), field("coverage", &R::coverage),
            field("result", &R::result), field("telemetry", &R::telemetry), field("failure", &R::failure),
            field("confidenceDescriptor", &R::confidenceDescriptor), field("confidencePage", &R::confidencePage),
            field("resourceUsage", &R::resourceUsage));
    }
};

// The records sent whole over the worker connection; their coding is
// instantiated once, in diarization_records.cpp.
#define VELNOR_DIARIZATION_WIRE_RECORDS(X) \
    X(DiarizationWorkerFailure) \
    X(DiarizationWorkerHandshakeRequest) \
    X(DiarizationWorkerHandshakeReply) \
    X(DiarizationWorkerHandshakeDeferral) \
    X(DiarizationWorkerRetirementRequest) \
    X(DiarizationWorkerRetirementReply) \
    X(DiarizationWorkerBeginSessionRequest) \
    X(DiarizationWorkerAppendPCMRequest) \
    X(DiarizationWorkerFinalizeSessionRequest) \
    X(DiarizationWorkerResetSessionRequest) \
    X(DiarizationWorkerAbortSessionRequest) \
    X(DiarizationWorkerConfidencePageRequest) \
    X(DiarizationWorkerConfidencePage) \
    X(DiarizationWorkerResult) \
    X(DiarizationWorkerSessionReply)
VELNOR_DIARIZATION_WIRE_RECORDS(VELNOR_WIRE_RECORD_EXTERN)

}  // namespace velnor
