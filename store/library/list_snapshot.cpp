#include "store/library/list_snapshot.h"

#include <map>
#include <random>
#include <set>

#include "model/documents/blob_codec.h"
#include "platform/coding/json.h"
#include "platform/persistence/context.h"
#include "store/library/support.h"
#include "store/services/replication.h"

namespace velnor {

using platform::persistence::FetchDescriptor;
using platform::persistence::ModelContext;
using platform::persistence::SortDescriptor;
using platform::persistence::SortOrder;

namespace {

template <class Items, class Key>
void requireDistinct(const Items& items, Key key) {
    std::set<UUID> seen;
    for (const auto& item : items)
        if (!seen.insert(key(*item)).second) throw ReplicaMilestoneError(ReplicaMilestoneError::Kind::invalidState);
}

}  // namespace

RunningFormulationPresentation runningFormulationPresentation(const ClientRunningFormulationRecord& record) {
    RunningFormulationPresentation presentation;
    if (record.snapshotData) {
        // A snapshot that does not decode is shown as none, without a report.
        try {
            std::string text(record.snapshotData->begin(), record.snapshotData->end());
            presentation.snapshot = platform::coding::json::decode<RunningFormulationSnapshot>(text);
        } catch (const std::exception&) {
        }
    }
    if (record.lastAttemptOutcomeRaw)
        presentation.lastAttemptOutcome = fromRawValue<RunningFormulationOutcome>(*record.lastAttemptOutcomeRaw);
    presentation.lastAttemptAt = record.lastAttemptAt;
    return presentation;
}

ReplicaLibraryListSnapshot readLibraryListSnapshot(std::shared_ptr<platform::persistence::ModelContainer> container,
                                                   platform::async::CancellationToken token) {
    ModelContext context(std::move(container));
    token.throwIfCancelled();

    FetchDescriptor<ClientRecord> clientFetch;
    clientFetch.sortBy = {SortDescriptor<ClientRecord>(&ClientRecord::createdAt)};
    auto clientRecords = context.fetch(clientFetch);
    auto formulationRecords = context.fetch(FetchDescriptor<ClientRunningFormulationRecord>{});
    requireDistinct(clientRecords, [](const ClientRecord& r) { return r.id; });
    requireDistinct(formulationRecords, [](const ClientRunningFormulationRecord& r) { return r.clientID; });

    std::map<UUID, RunningFormulationPresentation> formulations;
    for (const auto& record : formulationRecords) formulations[record->clientID] = runningFormulationPresentation(*record);

    ReplicaLibraryListSnapshot snapshot;
    std::map<UUID, const ClientPresentation*> clientsByID;
    snapshot.clients.reserve(clientRecords.size());
    for (const auto& record : clientRecords) {
        ClientPresentation client;
        client.id = record->id;
        client.name = record->name.value_or("Unknown");
        client.avatarColorName = record->avatarColorName ? *record->avatarColorName : randomAvatarColorName();
        client.priorContext = record->priorContext;
        client.isArchived = record->archivedAt.has_value();
        client.createdAt = record->createdAt;
        client.updatedAt = record->updatedAt;
        if (auto it = formulations.find(record->id); it != formulations.end()) client.runningFormulation = it->second;
        snapshot.clients.push_back(std::move(client));
    }
    for (const auto& client : snapshot.clients) clientsByID[client.id] = &client;
    token.throwIfCancelled();

    FetchDescriptor<SessionRecord> sessionFetch;
    sessionFetch.sortBy = {SortDescriptor<SessionRecord>(&SessionRecord::createdAt, SortOrder::reverse)};
    auto sessionRecords = context.fetch(sessionFetch);
    requireDistinct(sessionRecords, [](const SessionRecord& r) { return r.id; });

    snapshot.sessions.reserve(sessionRecords.size());
    for (const auto& record : sessionRecords) {
        SessionListItem item;
        item.id = record->id;
        item.title = record->title.value_or("");
        if (record->subtitle) {
            auto subtitle = library::trimmed(*record->subtitle);
            if (!subtitle.empty()) item.subtitle = std::move(subtitle);
        }
        item.clientID = record->clientID;
        const ClientPresentation* client = nullptr;
        if (record->clientID)
            if (auto it = clientsByID.find(*record->clientID); it != clientsByID.end()) client = it->second;
        if (client) {
            item.clientName = client->name;
            item.clientAvatarColorName = client->avatarColorName;
        }
        item.isArchived = record->archivedAt.has_value() || (client && client->isArchived);
        item.state = fromRawValue<SessionState>(record->stateRaw).value_or(SessionState::draft);
        item.startedAt = record->startedAt;
        item.endedAt = record->endedAt;
        item.durationSeconds = record->durationSeconds;
        item.recordingActiveStartedAt = record->recordingActiveStartedAt;
        item.recordingPausedAt = record->recordingPausedAt;
        item.recordingAccumulatedDurationSeconds = record->recordingAccumulatedDurationSeconds;
        item.transcriptionErrorMessage = record->transcriptionErrorMessage;
        item.noteErrorMessage = record->noteErrorMessage;
        item.createdAt = record->createdAt;
        item.updatedAt = record->updatedAt;
        snapshot.sessions.push_back(std::move(item));
    }
    token.throwIfCancelled();
    return snapshot;
}

}  // namespace velnor
