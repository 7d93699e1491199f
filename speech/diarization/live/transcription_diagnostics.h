#pragma once

// Pseudonymous identifiers that let product analytics follow one
// transcription of a session across its events, the record of one attempt,
// the ledger of open attempts, the failure properties, and the filters the
// analytics service applies to them. A session identifier itself never
// reaches analytics: only the SHA-256 of its text.

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/uuid.h"

namespace velnor {

using AnalyticsPropertyMap = std::map<std::string, std::string>;

// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sessionCorrelationID(const std::string& text);
// Exactly 64 bytes, each 0-9 or a-f.
bool isWellFormedDiagnosticIdentifier(const std::string& text);

struct TranscriptionDiagnosticAttempt {
    enum class Trigger { initial, manualRetry, recovery };

    std::string sessionCorrelationID;  // of the session identifier's text
    std::string id;                    // of a fresh random identifier's text
    Trigger trigger = Trigger::initial;
    bool operator==(const TranscriptionDiagnosticAttempt&) const = default;

    static TranscriptionDiagnosticAttempt make(const platform::foundation::UUID& sessionID, Trigger trigger);
    // "session_correlation_id", "transcription_attempt_id", "transcription_trigger".
    AnalyticsPropertyMap analyticsProperties() const;
};

// "initial", "manual_retry", "recovery".
const char* rawValue(TranscriptionDiagnosticAttempt::Trigger trigger) noexcept;
std::optional<TranscriptionDiagnosticAttempt::Trigger> transcriptionDiagnosticTrigger(const std::string& raw) noexcept;

// At most one open attempt per session; owned by the session store.
struct TranscriptionDiagnosticLedger {
    std::map<platform::foundation::UUID, TranscriptionDiagnosticAttempt> attempts;
    // False, changing nothing, when the session already has an attempt.
    bool recordAttempt(const platform::foundation::UUID& sessionID, const TranscriptionDiagnosticAttempt& attempt);
    void removeAttempt(const platform::foundation::UUID& sessionID);
};

enum class TranscriptionFailureStage {
    captureIntegrity,
    audioPreparation,
    speechRecognition,
    speakerInputValidation,
    speakerInference,
    speakerAttribution,
    transcriptSave,
    unknown,
};
const char* rawValue(TranscriptionFailureStage stage) noexcept;

// "failure_stage", and "failure_reason" when the error maps to a reason
// allowed for that stage.
AnalyticsPropertyMap transcriptionFailureAnalyticsProperties(const std::exception_ptr& error,
                                                             TranscriptionFailureStage stage);

// The analytics service's filters; event is the wire name, none when the
// properties are checked without an event.
void sanitizeTranscriptionDiagnosticProperties(AnalyticsPropertyMap& properties, const std::optional<std::string>& event);
void sanitizeTranscriptionFailureProperties(AnalyticsPropertyMap& properties, const std::optional<std::string>& event);
// False for a malformed "transcription_started", "transcription_retry_requested"
// or "transcription_retry_not_started"; true for every other event.
bool isValidTranscriptionDiagnosticEvent(const std::string& event, const AnalyticsPropertyMap& properties);

}  // namespace velnor
