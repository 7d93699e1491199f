// The practitioner's own subtitle for a session: written into the record so
// that a generated subtitle can no longer replace it, and copied into the
// published lists without a full reload.

#include "model/documents/blob_codec.h"
#include "model/documents/text.h"
#include "model/records.h"
#include "store/dictation/dictation_area.h"
#include "store/session_store.h"

namespace velnor {

std::shared_ptr<SessionRecord> DictationArea::applySessionSubtitle(const UUID& sessionID, const std::string& text) {
    auto record = store_.fetchSessionRecord(sessionID);
    if (!record) return nullptr;
    const std::string trimmed(text::trimmed(text));
    record->subtitle = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    record->updatedAt = store_.clock().now();
    auto metadata = store_.decodeGeneratedNotesMetadata(*record);
    if (!metadata || (!metadata->generatedSessionSubtitle && !metadata->pendingProcessNoteMetadata)) return record;
    metadata->generatedSessionSubtitle.reset();
    if (metadata->pendingProcessNoteMetadata) metadata->pendingSubtitleUserEdited = true;
    record->generatedNotesMetadata = SessionBlobCodec::encode(*metadata);
    return record;
}

void DictationArea::refreshListedSessionSubtitle(const UUID& sessionID, const SessionRecord& record) {
    auto sessions = store_.sessions();
    for (auto& item : sessions) {
        if (item.id != sessionID) continue;
        item.subtitle = record.subtitle;
        item.updatedAt = record.updatedAt;
        store_.setSessions(std::move(sessions));
        break;
    }
    auto rebuilt = [&](std::vector<SessionGroup> groups) {
        for (auto& group : groups)
            for (auto& item : group.sessions)
                if (item.id == sessionID) {
                    item.subtitle = record.subtitle;
                    item.updatedAt = record.updatedAt;
                }
        return groups;
    };
    store_.setGroupedSessions(rebuilt(store_.groupedSessions()));
    store_.setArchivedSessionGroups(rebuilt(store_.archivedSessionGroups()));
}

}  // namespace velnor
