#pragma once

// The failure record of every transcription-service reply, the allow-listed
// platform error behind it, and the fault-injection field that requests may
// carry and every worker refuses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/coding/plist_value.h"
#include "platform/foundation/error.h"
#include "platform/foundation/fields.h"
#include "speech/records/wire_enum.h"

namespace velnor {

enum class ParakeetWorkerFailureCode {
    invalidMessage,
    unsupportedProtocolVersion,
    clientIdentityMismatch,
    workerGenerationMismatch,
    invalidDeadline,
    invalidAudioFormat,
    inputDigestMismatch,
    unsupportedModel,
    modelUnavailable,
    modelLoadFailed,
    predictionFailed,
    hardDeadlineExceeded,
    memoryLimitExceeded,
    memorySamplingUnavailable,
    faultInjectionDisabled,
    internalFailure,
};

enum class ParakeetWorkerFailurePhase { protocolHandshake, requestValidation, modelLoad, prediction, workerLifecycle };

enum class ParakeetWorkerRetryDisposition { doNotRetry, retryAfterConfirmedWorkerRestart };

enum class ParakeetWorkerUnderlyingErrorDomain { coreML, cocoa, posix };

template <>
struct WireEnum<ParakeetWorkerFailureCode> {
    using E = ParakeetWorkerFailureCode;
    static constexpr std::array values{
        std::pair{E::invalidMessage, std::string_view("invalidMessage")},
        std::pair{E::unsupportedProtocolVersion, std::string_view("unsupportedProtocolVersion")},
        std::pair{E::clientIdentityMismatch, std::string_view("clientIdentityMismatch")},
        std::pair{E::workerGenerationMismatch, std::string_view("workerGenerationMismatch")},
        std::pair{E::invalidDeadline, std::string_view("invalidDeadline")},
        std::pair{E::invalidAudioFormat, std::string_view("invalidAudioFormat")},
        std::pair{E::inputDigestMismatch, std::string_view("inputDigestMismatch")},
        std::pair{E::unsupportedModel, std::string_view("unsupportedModel")},
        std::pair{E::modelUnavailable, std::string_view("modelUnavailable")},
        std::pair{E::modelLoadFailed, std::string_view("modelLoadFailed")},
        std::pair{E::predictionFailed, std::string_view("predictionFailed")},
        std::pair{E::hardDeadlineExceeded, std::string_view("hardDeadlineExceeded")},
        std::pair{E::memoryLimitExceeded, std::string_view("memoryLimitExceeded")},
        std::pair{E::memorySamplingUnavailable, std::string_view("memorySamplingUnavailable")},
        std::pair{E::faultInjectionDisabled, std::string_view("faultInjectionDisabled")},
        std::pair{E::internalFailure, std::string_view("internalFailure")},
    };
};

template <>
struct WireEnum<ParakeetWorkerFailurePhase> {
    using E = ParakeetWorkerFailurePhase;
    static constexpr std::array values{
        std::pair{E::protocolHandshake, std::string_view("protocolHandshake")},
        std::pair{E::requestValidation, std::string_view("requestValidation")},
        std::pair{E::modelLoad, std::string_view("modelLoad")},
        std::pair{E::prediction, std::string_view("prediction")},
        std::pair{E::workerLifecycle, std::string_view("workerLifecycle")},
    };
};

template <>
struct WireEnum<ParakeetWorkerRetryDisposition> {
    using E = ParakeetWorkerRetryDisposition;
    static constexpr std::array values{
        std::pair{E::doNotRetry, std::string_view("doNotRetry")},
        std::pair{E::retryAfterConfirmedWorkerRestart, std::string_view("retryAfterConfirmedWorkerRestart")},
    };
};

template <>
struct WireEnum<ParakeetWorkerUnderlyingErrorDomain> {
    using E = ParakeetWorkerUnderlyingErrorDomain;
    static constexpr std::array values{
        std::pair{E::coreML, std::string_view("core_ml")},
        std::pair{E::cocoa, std::string_view("cocoa")},
        std::pair{E::posix, std::string_view("posix")},
    };
};

// A platform error code that may cross the process boundary: only codes on
// their domain's allow-list, so arbitrary codes never reach the records or
// product analytics.
struct ParakeetWorkerUnderlyingError {
    ParakeetWorkerUnderlyingErrorDomain domain = ParakeetWorkerUnderlyingErrorDomain::posix;
    int64_t code = 0;

    bool operator==(const ParakeetWorkerUnderlyingError&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerUnderlyingError;
        using platform::foundation::field;
        return std::make_tuple(field("domain", &R::domain), field("code", &R::code));
    }

    static constexpr const char* kNotAllowlistedDescription =
        "The underlying error code is not allowlisted for its domain.";

    // The pair when code is on the domain's allow-list.
    static std::optional<ParakeetWorkerUnderlyingError> allowlisted(ParakeetWorkerUnderlyingErrorDomain domain,
                                                                    int64_t code);
    // The first allow-listed pair of the error and at most three errors
    // beneath it; an outer known code hides the ones below.
    static std::optional<ParakeetWorkerUnderlyingError> derived(const platform::foundation::PlatformError& error);

    // Encoding writes both fields unchecked; decoding refuses a pair that is
    // not allow-listed (dataCorrupted at "code"), and with it the enclosing
    // record.
    static platform::coding::plist::PlistValue encodePlist(const ParakeetWorkerUnderlyingError& value);
    static ParakeetWorkerUnderlyingError decodePlist(const platform::coding::plist::PlistValue& value);
};

struct ParakeetWorkerFailure {
    ParakeetWorkerFailureCode code = ParakeetWorkerFailureCode::internalFailure;
    ParakeetWorkerFailurePhase phase = ParakeetWorkerFailurePhase::workerLifecycle;
    ParakeetWorkerRetryDisposition retryDisposition = ParakeetWorkerRetryDisposition::doNotRetry;
    std::string message;
    std::optional<ParakeetWorkerUnderlyingError> underlyingError;

    bool operator==(const ParakeetWorkerFailure&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerFailure;
        using platform::foundation::field;
        return std::make_tuple(field("code", &R::code), field("phase", &R::phase),
                               field("retryDisposition", &R::retryDisposition), field("message", &R::message),
                               field("underlyingError", &R::underlyingError));
    }
};

// Requests may carry this; no program of the system writes it, and every
// worker answers a request that carries it with faultInjectionDisabled.
struct ParakeetWorkerFaultInjection {
    enum class Phase { modelLoad, prediction };
    enum class Behaviour { delay, blockIndefinitely, terminateImmediately, triggerMemoryLimit, fail };

    Phase phase = Phase::modelLoad;
    Behaviour behaviour = Behaviour::fail;
    uint64_t delayMilliseconds = 0;

    bool operator==(const ParakeetWorkerFaultInjection&) const = default;

    static constexpr auto fields() {
        using R = ParakeetWorkerFaultInjection;
        using platform::foundation::field;
        return std::make_tuple(field("phase", &R::phase), field("behaviour", &R::behaviour),
                               field("delayMilliseconds", &R::delayMilliseconds));
    }
};

template <>
struct WireEnum<ParakeetWorkerFaultInjection::Phase> {
    using E = ParakeetWorkerFaultInjection::Phase;
    static constexpr std::array values{
        std::pair{E::modelLoad, std::string_view("modelLoad")},
        std::pair{E::prediction, std::string_view("prediction")},
    };
};

template <>
struct WireEnum<ParakeetWorkerFaultInjection::Behaviour> {
    using E = ParakeetWorkerFaultInjection::Behaviour;
    static constexpr std::array values{
        std::pair{E::delay, std::string_view("delay")},
        std::pair{E::blockIndefinitely, std::string_view("blockIndefinitely")},
        std::pair{E::terminateImmediately, std::string_view("terminateImmediately")},
        std::pair{E::triggerMemoryLimit, std::string_view("triggerMemoryLimit")},
        std::pair{E::fail, std::string_view("fail")},
    };
};

}  // namespace velnor
