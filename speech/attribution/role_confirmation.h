#pragma once

// The excerpt that lets a voice be
// recognised, the semantic check of an in-person therapist assignment, and
// the reset of a session whose attribution checkpoint cannot be resumed.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "speech/attribution/attribution_records.h"
#include "speech/attribution/participant_transcript.h"

namespace velnor {

// The two role questions the store queues and shows,
// SpeakerRoleConfirmationPresentation and
// InPersonTherapistRoleConfirmationPresentation, are declared with the
// store's speech services (store/services/speech.h).

inline constexpr int64_t kSpeakerExcerptLimit = 360;

// The longest substantive turn text (or the longest of all when none is),
// white space collapsed, cut to limit user-perceived characters with "…".
std::string makeSpeakerExcerpt(const std::vector<std::string>& texts, int64_t limit);
std::string truncateExcerpt(std::string_view text, int64_t limit);
std::string longestExcerptCandidate(const std::vector<std::string>& candidates);

bool isCanonicalIdentifier(std::string_view id);
bool validateInPersonTherapistRoleAssignment(const InPersonTherapistRoleAssignment& assignment,
                                             const std::vector<std::string>& speakerIDs,
                                             const std::set<std::string>& knownTurnIDs);

// Sends the session back to transcription; does not save.
void setRecoveryRequirement(SessionAttributionRecord& attribution, SessionRecord& session, Date now);

}  // namespace velnor
