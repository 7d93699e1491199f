#include "store/recording/session_context.h"

#include <algorithm>
#include <cstdio>

#include "model/records.h"
#include "platform/async/cancellation.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/previous_notes.h"
#include "store/session_store.h"

namespace velnor::session_context {

int utf16Length(std::string_view text) {
    int units = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
    }
    return units;
}

int previousNotesLimit(const std::optional<std::string>& additionalContext) {
    const int budget = kTotalBudget - (additionalContext ? utf16Length(*additionalContext) : 0);
    return std::min(budget, kNotesCeiling);
}

std::optional<std::string> compose(const std::optional<std::string>& additionalContext,
                                   const std::vector<PreviousSessionNote>& eligibleNotes,
                                   const PreviousNotesRenderer& render) {
    if (eligibleNotes.empty()) return additionalContext;
    const auto notes = render(eligibleNotes, previousNotesLimit(additionalContext));
    if (!notes || notes->empty()) throw PreviousSessionNoteError(PreviousSessionNoteError::Kind::insufficientContextSpace);
    if (!additionalContext) return *notes;
    return "Additional Context:\n" + *additionalContext + "\n\n" + *notes;
}

std::optional<std::string> composeWithPreviousNotes(SessionStore& store, const platform::foundation::UUID& sessionID,
                                                    const std::optional<platform::foundation::UUID>& clientID,
                                                    bool includePreviousNotes,
                                                    const std::optional<std::string>& additionalContext,
                                                    const PreviousNotesRenderer& render) {
    if (!includePreviousNotes || !clientID) return additionalContext;
    auto notes = store.clientEditor().previousSessionNotes(*clientID, std::nullopt);
    if (notes.empty()) return additionalContext;
    const auto record = store.fetchSessionRecord(sessionID);
    // A session gone or moved to another client: the generation is stale.
    if (!record || record->clientID != clientID) throw platform::async::CancellationError();
    const auto sessionDate = record->startedAt ? *record->startedAt : record->endedAt ? *record->endedAt : record->createdAt;
    return compose(additionalContext, previous_notes::eligibleNotes(std::move(notes), sessionDate), render);
}

std::string lowercaseHexText(const platform::crypto::SHA256Digest& digest) {
    std::string text;
    text.reserve(digest.size() * 2);
    char pair[3];
    for (const uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

}  // namespace velnor::session_context
