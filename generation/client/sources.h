#pragma once

// Shared preparation of generation requests: the transcript source a
// request declares, the participant scope of a note template, and the
// deadline-bounded wait before a refused speaker-role submission is retried.

#include <optional>
#include <string>

#include <QCoroTask>

#include "generation/client/clock.h"
#include "generation/process_note.h"
#include "model/documents/note_templates.h"
#include "platform/async/cancellation.h"
#include "platform/net/url.h"

namespace velnor {

// "Dictated by therapist" anywhere, or a line that is exactly "Dictated by participant" between blanks.
bool containsDictationAddendum(const std::optional<std::string>& text);

NoteParticipantScope participantScope(const NoteTemplateLookup& templates, const std::optional<std::string>& templateID);

// Sleeps the smaller of the time left and the answer's Retry-After delay;
// with no time left throws apiFailure "Speaker role classification could
// not complete before its deadline."; cancellation ends it with CancellationError.
QCoro::Task<void> waitBeforeSpeakerRoleRetry(std::optional<platform::net::HTTPURLResponse> response,
                                             GenerationRequestBudget budget,
                                             platform::async::CancellationToken token = {});

}  // namespace velnor
