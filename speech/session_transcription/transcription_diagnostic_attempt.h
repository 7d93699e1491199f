#pragma once

// The analytics identity a session's transcription work is reported under.

#include <map>
#include <string>

namespace velnor {

struct TranscriptionDiagnosticAttempt {
    enum class Trigger { initial, manualRetry, recovery };
    std::string sessionCorrelationID;
    std::string id;
    Trigger trigger = Trigger::initial;
    bool operator==(const TranscriptionDiagnosticAttempt&) const = default;

    // "session_correlation_id", "transcription_attempt_id" and
    // "transcription_trigger" ("initial", "manual_retry", "recovery").
    std::map<std::string, std::string> analyticsProperties() const;
};

}  // namespace velnor
