#pragma once

// The sidebar's search index: plain snapshots of the session records taken
// on the main thread, turned into list items with all their texts away from
// it. Used by LibraryArea::searchSessions through loadSessionSearchIndex.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/documents/blob_codec.h"
#include "model/presentation/session_list.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "store/session_store.h"

namespace velnor {

struct SessionSearchRecordSnapshot {
    UUID id;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<UUID> clientID;
    std::optional<std::string> clientName;
    std::optional<std::string> clientAvatarColorName;
    bool isArchived = false;
    SessionState state = SessionState::draft;
    std::optional<Date> startedAt;
    std::optional<Date> endedAt;
    std::optional<int64_t> durationSeconds;
    std::optional<Date> recordingActiveStartedAt;
    std::optional<Date> recordingPausedAt;
    std::optional<double> recordingAccumulatedDurationSeconds;
    std::optional<std::string> transcriptionErrorMessage;
    std::optional<std::string> noteErrorMessage;
    Date createdAt;
    Date updatedAt;
    std::optional<std::string> contextText;
    std::optional<std::string> transcriptText;
    std::optional<std::string> processNoteText;
    std::optional<Data> generatedDocumentsData;
    std::optional<Data> askVelnorConversationData;
};

struct SessionSearchBlobDiagnostic {
    SessionBlobCodec::BlobKind kind;
    UUID sessionID;
    std::optional<SessionBlobCodec::DecodeFailure> failure;
};

struct SessionSearchIndexComputationResult {
    std::vector<SessionListItem> sessions;
    std::vector<SessionSearchBlobDiagnostic> blobDiagnostics;
};

// Keyed by client id, from all client records.
struct SessionSearchClientMaps {
    std::map<UUID, std::string> names;  // "Unknown" for a client without a name
    std::map<UUID, std::optional<std::string>> avatarColorNames;
    std::map<UUID, bool> archived;
    static SessionSearchClientMaps from(const std::vector<std::shared_ptr<ClientRecord>>& clients);
};

SessionSearchRecordSnapshot makeSessionSearchRecordSnapshot(const SessionRecord& record,
                                                            const SessionSearchClientMaps& clients);
// Pure: runs off the main thread. `normalize` (may be empty) is applied to
// every readable documents list.
SessionSearchIndexComputationResult computeSessionSearchIndex(const std::vector<SessionSearchRecordSnapshot>& snapshots,
                                                              const SessionStore::DocumentNormalizer& normalize);

// Holds for the session record with this id; one-session fetches use it.
platform::persistence::Predicate<SessionRecord> sessionRecordIDPredicate(const UUID& sessionID);

}  // namespace velnor
