#pragma once

// The records of the transcription service: one request record per call,
// one reply record per reply block, each one binary property list (see
// wire_coding.h). The application, the service and the child all read and
// write these definitions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"
#include "speech/records/model_worker.h"
#include "speech/records/parakeet_failure.h"
#include "speech/records/wire_enum.h"
#include "speech/records/wire_extern.h"

namespace velnor {

using platform::foundation::UUID;

// No negotiation: every record states it and receivers refuse others.
inline constexpr uint32_t kParakeetWorkerProtocolVersion = 5;

// Never a valid request, client, binding or generation identity.
inline const UUID kParakeetWorkerUnsetIdentity{};

inline constexpr std::string_view kParakeetWorkerServiceIdentifier = "tarnwick.Velnor.ParakeetWorker";
inline constexpr std::string_view kParakeetWorkerModelID = "parakeet-ultra";
inline constexpr int64_t kParakeetWorkerSampleRateHz = 16000;
inline constexpr int64_t kParakeetWorkerChannelCount = 1;
inline constexpr int64_t kParakeetWorkerMaximumSampleCount = 9600000;
inline constexpr double kParakeetWorkerMinimumDeadlineSeconds = 0.05;
inline constexpr double kParakeetWorkerMaximumDeadlineSeconds = 900;

enum class ParakeetWorkerState { cold, loading, ready, predicting, failed };
enum class ParakeetWorkerLeaseAction { acquire, release };
enum class ParakeetWorkerAudioEncoding { float32LittleEndian };
enum class ParakeetWorkerTokenEndSource { predictedDuration, nextTokenStart, singleFrame };

template <>
struct WireEnum<ParakeetWorkerState> {
    using E = ParakeetWorkerState;
    static constexpr std::array values{
        std::pair{E::cold, std::string_view("cold")},         std::pair{E::loading, std::string_view("loading")},
        std::pair{E::ready, std::string_view("ready")},       std::pair{E::predicting, std::string_view("predicting")},
        std::pair{E::failed, std::string_view("failed")},
    };
};

template <>
struct WireEnum<ParakeetWorkerLeaseAction> {
    using E = ParakeetWorkerLeaseAction;
    static constexpr std::array values{
        std::pair{E::acquire, std::string_view("acquire")},
        std::pair{E::release, std::string_view("release")},
    };
};

template <>
struct WireEnum<ParakeetWorkerAudioEncoding> {
    using E = ParakeetWorkerAudioEncoding;
    static constexpr std::array values{std::pair{E::float32LittleEndian, std::string_view("float32LittleEndian")}};
};

template <>
struct WireEnum<ParakeetWorkerTokenEndSource> {
    using E = ParakeetWorkerTokenEndSource;
    static constexpr std::array values{
        std::pair{E::predictedDuration, std::string_view("predictedDuration")},
        std::pair{E::nextTokenStart, std::string_view("nextTokenStart")},
        std::pair{E::singleFrame, std::string_view("singleFrame")},
    };
};

struct ParakeetWorkerDeadlinePolicy {
    double loadHardTimeoutSeconds = 0;
    double predictionHardTimeoutSeconds = 0;

    bool operator==(const ParakeetWorkerDeadlinePolicy&) const = default;

    // Both finite and within 0.05 to 900 seconds inclusive.
    bool isWithinBounds() const noexcept;

    static constexpr auto fields() {
        using R = ParakeetWorkerDeadlinePolicy;
        using platform::foundation::field;
        return std::make_tuple(field("loadHardTimeoutSeconds", &R::loadHardTimeoutSeconds),
                               field("predictionHardTimeoutSeconds", &R::predictionHardTimeoutSeconds));
    }
};

// Seconds on the child's monotonic clock.
struct ParakeetWorkerOperationTelemetry {
    double queueWaitSeconds = 0;
    std::optional<double> modelLoadSeconds;
    std::optional<double> predictionSeconds;
    double totalWorkerSeconds = 0;
    bool workerWasAlreadyWarm = false;

    bool operator==(const ParakeetWorkerOperationTelemetry&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerOperationTelemetry;
        using platform::foundation::field;
        return std::make_tuple(field("queueWaitSeconds", &R::queueWaitSeconds),
                               field("modelLoadSeconds", &R::modelLoadSeconds),
                               field("predictionSeconds", &R::predictionSeconds),
                               field("totalWorkerSeconds", &R::totalWorkerSeconds),
                               field("workerWasAlreadyWarm", &R::workerWasAlreadyWarm));
    }
};

struct ParakeetWorkerHandshakeRequest {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;

    bool operator==(const ParakeetWorkerHandshakeRequest&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerHandshakeRequest;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID));
    }
};

struct ParakeetWorkerHandshakeReply {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    std::string serviceIdentifier{kParakeetWorkerServiceIdentifier};
    ParakeetWorkerState state = ParakeetWorkerState::cold;
    int64_t activeWarmLeaseCount = 0;
    std::optional<ParakeetWorkerFailure> failure;
    std::optional<VelnorModelWorkerExitReport> supervisorExitReport;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const ParakeetWorkerHandshakeReply&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerHandshakeReply;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID),
                               field("workerGenerationID", &R::workerGenerationID),
                               field("processIdentifier", &R::processIdentifier),
                               field("serviceIdentifier", &R::serviceIdentifier), field("state", &R::state),
                               field("activeWarmLeaseCount", &R::activeWarmLeaseCount), field("failure", &R::failure),
                               field("supervisorExitReport", &R::supervisorExitReport),
                               field("resourceUsage", &R::resourceUsage));
    }
};

struct ParakeetWorkerWarmLeaseRequest {
    // The client writes true or leaves it out, never false.
    std::optional<bool> backgroundPreparation;
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID expectedWorkerGenerationID;
    UUID leaseID;
    ParakeetWorkerLeaseAction action = ParakeetWorkerLeaseAction::acquire;
    bool prewarmModel = false;
    bool retainVocabularyModel = false;
    ParakeetWorkerDeadlinePolicy deadlines;
    std::optional<ParakeetWorkerFaultInjection> faultInjection;

    bool operator==(const ParakeetWorkerWarmLeaseRequest&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerWarmLeaseRequest;
        using platform::foundation::field;
        return std::make_tuple(
            field("backgroundPreparation", &R::backgroundPreparation), field("protocolVersion", &R::protocolVersion),
            field("requestID", &R::requestID), field("clientInstanceID", &R::clientInstanceID),
            field("connectionBindingID", &R::connectionBindingID),
            field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID), field("leaseID", &R::leaseID),
            field("action", &R::action), field("prewarmModel", &R::prewarmModel),
            field("retainVocabularyModel", &R::retainVocabularyModel), field("deadlines", &R::deadlines),
            field("faultInjection", &R::faultInjection));
    }
};

struct ParakeetWorkerWarmLeaseReply {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID workerGenerationID;
    int32_t processIdentifier = 0;
    UUID leaseID;
    ParakeetWorkerLeaseAction action = ParakeetWorkerLeaseAction::acquire;
    ParakeetWorkerState state = ParakeetWorkerState::cold;
    int64_t activeWarmLeaseCount = 0;
    ParakeetWorkerOperationTelemetry telemetry;
    std::optional<ParakeetWorkerFailure> failure;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const ParakeetWorkerWarmLeaseReply&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerWarmLeaseReply;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("workerGenerationID", &R::workerGenerationID), field("processIdentifier", &R::processIdentifier),
            field("leaseID", &R::leaseID), field("action", &R::action), field("state", &R::state),
            field("activeWarmLeaseCount", &R::activeWarmLeaseCount), field("telemetry", &R::telemetry),
            field("failure", &R::failure), field("resourceUsage", &R::resourceUsage));
    }
};

// Stays in the service; never passed to the child.
struct ParakeetWorkerRetirementRequest {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID expectedWorkerGenerationID;

    bool operator==(const ParakeetWorkerRetirementRequest&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerRetirementRequest;
        using platform::foundation::field;
        return std::make_tuple(field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
                               field("clientInstanceID", &R::clientInstanceID),
                               field("connectionBindingID", &R::connectionBindingID),
                               field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID));
    }
};

struct ParakeetWorkerTranscriptionRequest {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    std::string jobID;
    UUID attemptID;
    UUID controllerGenerationID;
    UUID expectedWorkerGenerationID;
    std::string profileID;
    std::string profileDigest;
    std::string modelID{kParakeetWorkerModelID};
    std::string inputDigestSHA256;
    int64_t sampleRateHz = kParakeetWorkerSampleRateHz;
    int64_t channelCount = kParakeetWorkerChannelCount;
    ParakeetWorkerAudioEncoding encoding = ParakeetWorkerAudioEncoding::float32LittleEndian;
    int64_t sampleCount = 0;
    std::vector<uint8_t> audioData;  // little-endian binary32 samples
    ParakeetWorkerDeadlinePolicy deadlines;
    std::optional<ParakeetWorkerFaultInjection> faultInjection;

    bool operator==(const ParakeetWorkerTranscriptionRequest&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerTranscriptionRequest;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("jobID", &R::jobID), field("attemptID", &R::attemptID),
            field("controllerGenerationID", &R::controllerGenerationID),
            field("expectedWorkerGenerationID", &R::expectedWorkerGenerationID), field("profileID", &R::profileID),
            field("profileDigest", &R::profileDigest), field("modelID", &R::modelID),
            field("inputDigestSHA256", &R::inputDigestSHA256), field("sampleRateHz", &R::sampleRateHz),
            field("channelCount", &R::channelCount), field("encoding", &R::encoding),
            field("sampleCount", &R::sampleCount), field("audioData", &R::audioData), field("deadlines", &R::deadlines),
            field("faultInjection", &R::faultInjection));
    }
};

struct ParakeetWorkerTokenTiming {
    int64_t tokenID = 0;
    std::string text;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    double confidence = 0;
    std::optional<int64_t> rawDurationFrames;
    std::optional<ParakeetWorkerTokenEndSource> endTimeSource;

    bool operator==(const ParakeetWorkerTokenTiming&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerTokenTiming;
        using platform::foundation::field;
        return std::make_tuple(field("tokenID", &R::tokenID), field("text", &R::text),
                               field("startTimeSeconds", &R::startTimeSeconds),
                               field("endTimeSeconds", &R::endTimeSeconds), field("confidence", &R::confidence),
                               field("rawDurationFrames", &R::rawDurationFrames),
                               field("endTimeSource", &R::endTimeSource));
    }
};

struct ParakeetWorkerTranscriptionResult {
    std::string text;
    double confidence = 0;
    double audioDurationSeconds = 0;
    double modelReportedProcessingSeconds = 0;
    std::vector<ParakeetWorkerTokenTiming> tokenTimings;

    bool operator==(const ParakeetWorkerTranscriptionResult&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerTranscriptionResult;
        using platform::foundation::field;
        return std::make_tuple(field("text", &R::text), field("confidence", &R::confidence),
                               field("audioDurationSeconds", &R::audioDurationSeconds),
                               field("modelReportedProcessingSeconds", &R::modelReportedProcessingSeconds),
                               field("tokenTimings", &R::tokenTimings));
    }
};

// Exactly one of result and failure belongs in a reply, but both or neither
// still decode: refusing them is the client's fence.
struct ParakeetWorkerTranscriptionReply {
    uint32_t protocolVersion = kParakeetWorkerProtocolVersion;
    UUID requestID;
    UUID clientInstanceID;
    UUID connectionBindingID;
    std::string jobID;
    UUID attemptID;
    UUID controllerGenerationID;
    UUID workerGenerationID;
    std::string profileID;
    std::string profileDigest;
    std::string modelID;
    std::string inputDigestSHA256;
    int32_t processIdentifier = 0;
    ParakeetWorkerState state = ParakeetWorkerState::cold;
    std::optional<ParakeetWorkerTranscriptionResult> result;
    ParakeetWorkerOperationTelemetry telemetry;
    std::optional<ParakeetWorkerFailure> failure;
    std::optional<VelnorModelWorkerResourceUsage> resourceUsage;

    bool operator==(const ParakeetWorkerTranscriptionReply&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerTranscriptionReply;
        using platform::foundation::field;
        return std::make_tuple(
            field("protocolVersion", &R::protocolVersion), field("requestID", &R::requestID),
            field("clientInstanceID", &R::clientInstanceID), field("connectionBindingID", &R::connectionBindingID),
            field("jobID", &R::jobID), field("attemptID", &R::attemptID),
            field("controllerGenerationID", &R::controllerGenerationID),
            field("workerGenerationID", &R::workerGenerationID), field("profileID", &R::profileID),
            field("profileDigest", &R::profileDigest), field("modelID", &R::modelID),
            field("inputDigestSHA256", &R::inputDigestSHA256), field("processIdentifier", &R::processIdentifier),
            field("state", &R::state), field("result", &R::result), field("telemetry", &R::telemetry),
            field("failure", &R::failure), field("resourceUsage", &R::resourceUsage));
    }
};

// The audio checks of a transcription request (and of a vocabulary
// request's audio), in their order: job, profile and profile digest not
// blank; the one model; 16 kHz mono with 1 to 9,600,000 samples in exactly
// 4 bytes each; the digest (without regard to case); every sample finite.
// The first failing check's code, or none. Phase and disposition are
// requestValidation and doNotRetry for all of them.
std::optional<ParakeetWorkerFailureCode> transcriptionInputViolation(const ParakeetWorkerTranscriptionRequest& request);

// True when text holds something besides white space and line breaks.
bool hasNonWhitespace(std::string_view text) noexcept;

// The records sent whole over the worker connection; their coding is
// instantiated once, in parakeet_records.cpp.
#define VELNOR_PARAKEET_WIRE_RECORDS(X) \
    X(ParakeetWorkerHandshakeRequest) \
    X(ParakeetWorkerHandshakeReply) \
    X(ParakeetWorkerWarmLeaseRequest) \
    X(ParakeetWorkerWarmLeaseReply) \
    X(ParakeetWorkerRetirementRequest) \
    X(ParakeetWorkerTranscriptionRequest) \
    X(ParakeetWorkerTranscriptionReply)
VELNOR_PARAKEET_WIRE_RECORDS(VELNOR_WIRE_RECORD_EXTERN)

}  // namespace velnor
