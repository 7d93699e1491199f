#include "speech/attribution/role_telemetry.h"

#include <array>

#include "model/documents/text.h"
#include "platform/crypto/sha256.h"

namespace velnor {

namespace {

constexpr std::array<const char*, 5> kReasons = {"classifier_unavailable", "model_uncertain", "restored_checkpoint",
                                                 "manual_correction", "legacy_flow"};
constexpr std::array<const char*, 6> kPhases = {"requested", "shown", "selected", "dismissed", "cancelled",
                                                "professional_meeting"};
constexpr std::array<const char*, 7> kBuckets = {"unavailable", "lt_10s", "10_29s", "30_59s", "1_4m", "5_14m", "15m_plus"};
constexpr std::array<const char*, 3> kOutcomes = {"auto_applied", "model_uncertain", "classifier_unavailable"};
constexpr std::array<const char*, 4> kConfidences = {"high", "medium", "low", "unavailable"};

template <size_t N>
std::optional<size_t> indexOf(const std::array<const char*, N>& values, std::string_view v) {
    for (size_t i = 0; i < N; ++i)
        if (v == values[i]) return i;
    return std::nullopt;
}

bool isLowercaseHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool hasExactKeys(const AnalyticsProperties& p, std::initializer_list<const char*> keys) {
    if (p.size() != keys.size()) return false;
    for (const char* k : keys)
        if (!p.count(k)) return false;
    return true;
}

AnalyticsProperties confirmationProperties(const TherapistRoleConfirmationTelemetry::Prompt& prompt,
                                           TherapistConfirmationPhase phase, TherapistConfirmationWaitBucket bucket) {
    return {{"session_correlation_id", prompt.sessionCorrelationID},
            {"confirmation_id", prompt.id},
            {"confirmation_phase", propertyValue(phase)},
            {"confirmation_reason", propertyValue(prompt.reason)},
            {"confirmation_wait_bucket", propertyValue(bucket)}};
}

}  // namespace

std::string propertyValue(TherapistConfirmationReason v) { return kReasons[static_cast<size_t>(v)]; }
std::string propertyValue(TherapistConfirmationPhase v) { return kPhases[static_cast<size_t>(v)]; }
std::string propertyValue(TherapistConfirmationWaitBucket v) { return kBuckets[static_cast<size_t>(v)]; }
std::string propertyValue(RoleClassificationOutcome v) { return kOutcomes[static_cast<size_t>(v)]; }
std::string propertyValue(RoleClassificationConfidence v) { return kConfidences[static_cast<size_t>(v)]; }

std::optional<RoleClassificationConfidence> roleClassificationConfidence(std::string_view raw) {
    if (auto i = indexOf(kConfidences, raw)) return static_cast<RoleClassificationConfidence>(*i);
    return std::nullopt;
}

TherapistConfirmationWaitBucket waitBucket(std::optional<std::chrono::nanoseconds> wait) {
    using B = TherapistConfirmationWaitBucket;
    if (!wait) return B::unavailable;
    // Whole seconds plus the fraction, as a double.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(*wait);
    const double s = static_cast<double>(whole.count()) + static_cast<double>((*wait - whole).count()) / 1e9;
    if (s < 10) return B::lessThan10Seconds;
    if (s < 30) return B::from10To29Seconds;
    if (s < 60) return B::from30To59Seconds;
    if (s < 300) return B::from1To4Minutes;
    if (s < 900) return B::from5To14Minutes;
    return B::atLeast15Minutes;
}

std::string sessionCorrelationIDOf(const UUID& id) { return platform::crypto::sha256Hex(id.uuidString()); }

InPersonClassificationEvaluation evaluateInPersonTherapistClassification(
    const InPersonTherapistRoleClassificationResult& result, const std::set<std::string>& candidateSpeakerIDs,
    std::string_view expectedPromptVersion) {
    const InPersonClassificationEvaluation unavailable;
    if (!result.model || text::trimmed(*result.model).empty()) return unavailable;
    if (!result.promptVersion || *result.promptVersion != expectedPromptVersion) return unavailable;
    std::string confidence(text::trimmed(result.confidence));
    for (auto& c : confidence)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto parsed = roleClassificationConfidence(confidence);
    if (!parsed || *parsed == RoleClassificationConfidence::unavailable) return unavailable;
    std::optional<std::string> candidate;
    if (result.decision == RoleClassificationDecision::assigned && result.therapistSpeakerID &&
        candidateSpeakerIDs.count(*result.therapistSpeakerID))
        candidate = result.therapistSpeakerID;
    InPersonClassificationEvaluation e;
    e.confidence = *parsed;
    e.outcome = candidate && *parsed == RoleClassificationConfidence::high ? RoleClassificationOutcome::autoApplied
                                                                           : RoleClassificationOutcome::modelUncertain;
    if (*parsed == RoleClassificationConfidence::medium) e.suggestedTherapistSpeakerID = candidate;
    return e;
}

AnalyticsProperties speakerRoleClassificationAnalyticsProperties(RoleClassificationOutcome outcome, uint8_t confidenceCode,
                                                                 const std::string& sessionCorrelationID,
                                                                 const std::string& attemptID) {
    const std::string confidence = confidenceCode <= 2 ? kConfidences[confidenceCode] : "unavailable";
    return {{"session_correlation_id", sessionCorrelationID},
            {"classification_attempt_id", attemptID},
            {"classification_outcome", propertyValue(outcome)},
            {"classification_confidence", confidence}};
}

bool isValidRoleClassificationAnalyticsProperties(const AnalyticsProperties& p) {
    if (!hasExactKeys(p, {"session_correlation_id", "classification_attempt_id", "classification_outcome",
                          "classification_confidence"}))
        return false;
    if (!isLowercaseHex64(p.at("session_correlation_id")) || !isLowercaseHex64(p.at("classification_attempt_id")))
        return false;
    const auto outcome = indexOf(kOutcomes, p.at("classification_outcome"));
    const auto confidence = indexOf(kConfidences, p.at("classification_confidence"));
    if (!outcome || !confidence) return false;
    switch (static_cast<RoleClassificationOutcome>(*outcome)) {
        case RoleClassificationOutcome::autoApplied: return *confidence == 0;
        case RoleClassificationOutcome::modelUncertain: return *confidence != 3;
        case RoleClassificationOutcome::classifierUnavailable: return *confidence == 3;
    }
    return false;
}

bool isCanonicalLowercaseUUIDv4(std::string_view text) {
    const auto uuid = UUID::fromString(text);
    if (!uuid || uuid->lowercaseString() != text) return false;
    return (uuid->bytes()[6] >> 4) == 4 && (uuid->bytes()[8] >> 6) == 2;
}

bool isValidTherapistConfirmationAnalyticsProperties(const AnalyticsProperties& p) {
    if (!hasExactKeys(p, {"session_correlation_id", "confirmation_id", "confirmation_phase", "confirmation_reason",
                          "confirmation_wait_bucket"}))
        return false;
    if (!isCanonicalLowercaseUUIDv4(p.at("confirmation_id"))) return false;
    if (!isLowercaseHex64(p.at("session_correlation_id"))) return false;
    const auto phase = indexOf(kPhases, p.at("confirmation_phase"));
    const auto reason = indexOf(kReasons, p.at("confirmation_reason"));
    const auto bucket = indexOf(kBuckets, p.at("confirmation_wait_bucket"));
    if (!phase || !reason || !bucket) return false;
    return *bucket == 0 || *phase >= 2;
}

std::optional<AnalyticsProperties> TherapistRoleConfirmationTelemetry::recordPromptRequested(
    const UUID& sessionID, TherapistConfirmationReason reason) {
    if (prompts.count(sessionID)) return std::nullopt;
    Prompt prompt{UUID::random().lowercaseString(), reason, sessionCorrelationIDOf(sessionID), std::nullopt};
    prompts[sessionID] = prompt;
    return confirmationProperties(prompt, TherapistConfirmationPhase::requested, TherapistConfirmationWaitBucket::unavailable);
}

std::optional<AnalyticsProperties> TherapistRoleConfirmationTelemetry::markPromptShown(const UUID& sessionID,
                                                                                       ContinuousInstant at) {
    const auto it = prompts.find(sessionID);
    if (it == prompts.end() || it->second.shownAt) return std::nullopt;
    it->second.shownAt = at;
    return confirmationProperties(it->second, TherapistConfirmationPhase::shown, TherapistConfirmationWaitBucket::unavailable);
}

std::optional<AnalyticsProperties> TherapistRoleConfirmationTelemetry::recordPromptResolution(
    const UUID& sessionID, TherapistConfirmationPhase phase, ContinuousInstant at) {
    if (phase == TherapistConfirmationPhase::requested || phase == TherapistConfirmationPhase::shown) return std::nullopt;
    const auto it = prompts.find(sessionID);
    if (it == prompts.end()) return std::nullopt;
    const Prompt prompt = it->second;
    prompts.erase(it);
    std::optional<std::chrono::nanoseconds> wait;
    if (prompt.shownAt) wait = at - *prompt.shownAt;
    return confirmationProperties(prompt, phase, waitBucket(wait));
}

std::optional<AnalyticsProperties> TherapistRoleConfirmationTelemetry::recordConfirmation(const UUID& sessionID,
                                                                                          TherapistConfirmationPhase phase,
                                                                                          const Decision& decision) {
    const auto it = prompts.find(sessionID);
    if (it == prompts.end() || it->second.id != decision.promptID) return std::nullopt;
    return recordPromptResolution(sessionID, phase, decision.decidedAt);
}

}  // namespace velnor
