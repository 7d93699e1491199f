#pragma once

// Session preparation values. Produced and validated by the session prep
// area; declared here because the session detail carries them.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/documents/enum_coding.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"

namespace velnor {

enum class SessionPrepOutcome { generated, insufficientSource, failed };
VELNOR_RAW_CASES(SessionPrepOutcome, {SessionPrepOutcome::generated, "generated"},
                 {SessionPrepOutcome::insufficientSource, "insufficient_source"}, {SessionPrepOutcome::failed, "failed"})

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::SessionPrepOutcome)
}

namespace velnor {

struct SessionPrepContent {
    SessionPrepOutcome status = SessionPrepOutcome::generated;
    std::string formulationOverview;
    std::vector<std::string> followUps;
    std::vector<std::string> possibleDirections;
    bool operator==(const SessionPrepContent&) const = default;
    static constexpr auto fields() {
        using R = SessionPrepContent;
        using platform::foundation::field;
        return std::make_tuple(field("status", &R::status), field("formulation_overview", &R::formulationOverview),
                               field("follow_ups", &R::followUps), field("possible_directions", &R::possibleDirections));
    }
};

struct SessionPrepSource {
    platform::foundation::UUID clientID;
    platform::foundation::UUID sessionID;
    platform::foundation::Date sessionDate;
    std::string transcriptVersionID;
    std::string transcriptFingerprint;
    std::string formulationFingerprint;
    platform::foundation::UUID formulationSourceSessionID;
    platform::foundation::Date formulationSourceSessionDate;
    platform::foundation::Date formulationGeneratedAt;
    std::string transcriptSource;
    bool operator==(const SessionPrepSource&) const = default;
    static constexpr auto fields() {
        using R = SessionPrepSource;
        using platform::foundation::field;
        return std::make_tuple(field("clientID", &R::clientID), field("sessionID", &R::sessionID),
                               field("sessionDate", &R::sessionDate),
                               field("transcriptVersionID", &R::transcriptVersionID),
                               field("transcriptFingerprint", &R::transcriptFingerprint),
                               field("formulationFingerprint", &R::formulationFingerprint),
                               field("formulationSourceSessionID", &R::formulationSourceSessionID),
                               field("formulationSourceSessionDate", &R::formulationSourceSessionDate),
                               field("formulationGeneratedAt", &R::formulationGeneratedAt),
                               field("transcriptSource", &R::transcriptSource));
    }
};

struct SessionPrepSnapshot {
    SessionPrepContent content;
    SessionPrepSource source;
    std::string promptVersion;
    platform::foundation::Date generatedAt;
    bool operator==(const SessionPrepSnapshot&) const = default;
    static constexpr auto fields() {
        using R = SessionPrepSnapshot;
        using platform::foundation::field;
        return std::make_tuple(field("content", &R::content), field("source", &R::source),
                               field("promptVersion", &R::promptVersion), field("generatedAt", &R::generatedAt));
    }
};

struct SessionPrepPresentation {
    std::optional<SessionPrepSnapshot> snapshot;
    std::optional<SessionPrepOutcome> lastAttemptOutcome;
    std::optional<platform::foundation::Date> frozenAt;
    bool operator==(const SessionPrepPresentation&) const = default;
};

}  // namespace velnor
