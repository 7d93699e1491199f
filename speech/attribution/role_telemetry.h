#pragma once

// The analytics of how speaker roles were settled: the classification
// outcome of an in-person answer, the phases of a confirmation prompt with
// the user's wait as a coarse bucket, and the validators that drop any event
// whose properties are not exactly right. No identifier appears in plain.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "speech/attribution/attribution_records.h"

namespace velnor {

using AnalyticsProperties = std::map<std::string, std::string>;
// An instant of the continuous (sleep-counting monotonic) clock.
using ContinuousInstant = std::chrono::nanoseconds;

enum class TherapistConfirmationReason { classifierUnavailable, modelUncertain, restoredCheckpoint, manualCorrection, legacyFlow };
enum class TherapistConfirmationPhase : uint8_t { requested, shown, selected, dismissed, cancelled, professionalMeeting };
enum class TherapistConfirmationWaitBucket : uint8_t {
    unavailable,
    lessThan10Seconds,
    from10To29Seconds,
    from30To59Seconds,
    from1To4Minutes,
    from5To14Minutes,
    atLeast15Minutes,
};
enum class RoleClassificationOutcome : uint8_t { autoApplied, modelUncertain, classifierUnavailable };
enum class RoleClassificationConfidence : uint8_t { high, medium, low, unavailable };

std::string propertyValue(TherapistConfirmationReason v);
std::string propertyValue(TherapistConfirmationPhase v);
std::string propertyValue(TherapistConfirmationWaitBucket v);
std::string propertyValue(RoleClassificationOutcome v);
std::string propertyValue(RoleClassificationConfidence v);
std::optional<RoleClassificationConfidence> roleClassificationConfidence(std::string_view raw);
TherapistConfirmationWaitBucket waitBucket(std::optional<std::chrono::nanoseconds> wait);

inline constexpr const char* kRolePipelinePromptVersion = "velnor_speaker_role_pipeline_v7_luna_role_only_2to8";

struct InPersonClassificationEvaluation {
    RoleClassificationOutcome outcome = RoleClassificationOutcome::classifierUnavailable;
    RoleClassificationConfidence confidence = RoleClassificationConfidence::unavailable;
    std::optional<std::string> suggestedTherapistSpeakerID;
    bool operator==(const InPersonClassificationEvaluation&) const = default;
};
InPersonClassificationEvaluation evaluateInPersonTherapistClassification(
    const InPersonTherapistRoleClassificationResult& result, const std::set<std::string>& candidateSpeakerIDs,
    std::string_view expectedPromptVersion);

AnalyticsProperties speakerRoleClassificationAnalyticsProperties(RoleClassificationOutcome outcome, uint8_t confidenceCode,
                                                                 const std::string& sessionCorrelationID,
                                                                 const std::string& attemptID);
bool isValidRoleClassificationAnalyticsProperties(const AnalyticsProperties& properties);
bool isValidTherapistConfirmationAnalyticsProperties(const AnalyticsProperties& properties);
bool isCanonicalLowercaseUUIDv4(std::string_view text);
// SHA-256 hex of the canonical upper-case text of the id.
std::string sessionCorrelationIDOf(const UUID& id);

struct TherapistRoleConfirmationTelemetry {
    struct Prompt {
        std::string id;
        TherapistConfirmationReason reason = TherapistConfirmationReason::legacyFlow;
        std::string sessionCorrelationID;
        std::optional<ContinuousInstant> shownAt;
        bool operator==(const Prompt&) const = default;
    };
    struct Decision {
        std::string promptID;
        ContinuousInstant decidedAt{};
    };
    std::map<UUID, Prompt> prompts;

    std::optional<AnalyticsProperties> recordPromptRequested(const UUID& sessionID, TherapistConfirmationReason reason);
    std::optional<AnalyticsProperties> markPromptShown(const UUID& sessionID, ContinuousInstant at);
    std::optional<AnalyticsProperties> recordPromptResolution(const UUID& sessionID, TherapistConfirmationPhase phase,
                                                              ContinuousInstant at);
    std::optional<AnalyticsProperties> recordConfirmation(const UUID& sessionID, TherapistConfirmationPhase phase,
                                                          const Decision& decision);
};

}  // namespace velnor
