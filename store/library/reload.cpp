#include <algorithm>
#include <random>


#include "model/records.h"
#include "model/retention_period.h"
#include "platform/async/pool.h"
#include "platform/persistence/context.h"
#include "platform/defaults/standard_user_defaults.h"
#include "store/errors.h"
#include "store/name_order.h"
#include "store/library/support.h"
#include "store/dictation/dictation_area.h"
#include "store/session_store.h"
#include "store/clients/client_editor_area.h"
#include "store/retention/retention_area.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/pending_area_states.h"
#include "store/session_store_dependencies.h"
#include "store/library/list_snapshot.h"
#include "store/services/replication.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;
using platform::persistence::SortDescriptor;

namespace {

constexpr double kSecondsPerDay = 86'400;

// Sessions the retention sweep looks at: some states always, some never,
// the rest once expired.
bool isRetentionCandidate(const SessionListItem& session, Date cutoff, const std::set<std::string>& expiredOutboxIDs) {
    const Date reference = session.startedAt ? *session.startedAt : session.endedAt ? *session.endedAt : session.createdAt;
    const bool expired = reference <= cutoff || expiredOutboxIDs.count("session-" + session.id.lowercaseString()) > 0;
    switch (session.state) {
        case SessionState::paused:
        case SessionState::processingTranscription:
        case SessionState::transcriptionFailed: return true;
        case SessionState::recording:
        case SessionState::processingNote: return false;
        case SessionState::draft:
        case SessionState::complete:
        case SessionState::noteFailed: return expired;
    }
    return false;
}

}  // namespace

LibraryArea::LibraryArea(SessionStore& store) : store_(store), d_(std::make_unique<LibraryState>()) {}

LibraryArea::~LibraryArea() = default;

LibraryState& LibraryArea::state() noexcept { return *d_; }

std::optional<UUID> LibraryArea::replicaReloadAttemptID() const { return d_->replicaReloadAttemptID; }

void LibraryArea::dropSearchIndex() { d_->searchIndex.reset(); }

void LibraryArea::finishReplicaReloadAttempt(const UUID& attemptID) {
    if (d_->replicaReloadAttemptID == attemptID) d_->replicaReloadAttemptID.reset();
}

void LibraryArea::checkPersistenceReadCurrent(const UUID& attemptID, int64_t revision,
                                              const platform::async::CancellationToken& token) {
    if (token.isCancelled() || d_->replicaReloadAttemptID != attemptID ||
        store_.persistenceReadRevision() != revision || store_.context().hasChanges())
        throw ReplicaListReadInterrupted();
}

void LibraryArea::resumed() {
    if (d_->reloadResumedForTesting) d_->reloadResumedForTesting(++d_->reloadResumptions);
}

QCoro::Task<ReplicaLibraryListSnapshot> LibraryArea::readLibraryListSnapshot(UUID attemptID, int64_t revision,
                                                                             CancellationToken token) {
    checkPersistenceReadCurrent(attemptID, revision, token);
    store_.checkRead(ClientRecord::entityName);
    store_.checkRead(SessionRecord::entityName);
    store_.checkRead(ClientRunningFormulationRecord::entityName);

    // The reader sees the token too, so a cancelled reload stops it between
    // its fetches.
    auto container = store_.dependencies().modelContainer;
    auto read = [container, token] { return velnor::readLibraryListSnapshot(container, token); };
    auto snapshot = co_await platform::async::runOnPool(&store_, std::move(read));
    resumed();

    // Work queued behind the read (a commit, a newer reload) gets its turn
    // between the checks and so is noticed.
    checkPersistenceReadCurrent(attemptID, revision, token);
    co_await library::yieldToEventLoop();
    resumed();
    checkPersistenceReadCurrent(attemptID, revision, token);
    co_await library::yieldToEventLoop();
    resumed();
    checkPersistenceReadCurrent(attemptID, revision, token);
    co_return snapshot;
}

void LibraryArea::assignMissingAvatarColors(const std::vector<std::shared_ptr<ClientRecord>>& clients) {
    for (const auto& client : clients)
        if (!client->avatarColorName || client->avatarColorName->empty()) client->avatarColorName = randomAvatarColorName();
}

QCoro::Task<void> LibraryArea::reloadLibrary(CancellationToken token) {
    if (store_.accountClosureBlocksPersistence()) throw AccountClosureError(AccountClosureError::Kind::storageReview);

    const UUID attempt = UUID::random();
    d_->replicaReloadAttemptID = attempt;
    const Date now = store_.dependencies().clock->now();
    const bool captureActive = store_.hasActiveCaptureWork();
    auto& areas = store_.dependencies().areas;

    try {
        if (!captureActive) {
            co_await store_.dictations().recoverInterruptedDictations();
            resumed();
            co_await areas.capture->recoverInterruptedDictations();
            resumed();
            auto files = store_.dependencies().fileStore;
            if (files) {
                auto sweep = [files, now] { return files->removeExpiredDictationAudio(now); };
                co_await platform::async::runOnPool(&store_, std::move(sweep));
                resumed();
            }
        }

        auto first = co_await readLibraryListSnapshot(attempt, store_.persistenceReadRevision(), token);

        bool maintenance = !captureActive && !store_.hasActiveCaptureWork();
        const Date cutoff = now.addingTimeInterval(-days(storedSessionDataRetentionPeriod(store_.defaults().string(kDataRetentionPeriodKey))) * kSecondsPerDay);
        std::set<std::string> expiredOutboxIDs;
        if (maintenance && store_.replicaSaveIntegration()) {
            for (const auto& row : store_.context().fetch(FetchDescriptor<ReplicaOutboxRecord>{}))
                if (row->kind == "session" && row->retentionDeadline && *row->retentionDeadline <= now)
                    expiredOutboxIDs.insert(row->id);
        }
        std::vector<UUID> candidateIDs;
        for (const auto& session : first.sessions)
            if (isRetentionCandidate(session, cutoff, expiredOutboxIDs)) candidateIDs.push_back(session.id);
        std::vector<std::shared_ptr<SessionRecord>> candidates;
        if (!candidateIDs.empty()) {
            store_.checkRead(SessionRecord::entityName);
            FetchDescriptor<SessionRecord> descriptor;
            descriptor.predicate = Predicate<SessionRecord>::in(&SessionRecord::id, candidateIDs);
            candidates = store_.context().fetch(descriptor);
        }

        if (maintenance) {
            store_.ensureNoPendingChanges();
            std::set<UUID> removed;
            try {
                co_await finishPendingAudioDeletions();
                resumed();
                removed = store_.retention().applySessionRetention(candidates, now);
                if (store_.context().hasChanges()) store_.savePersistentChanges(true);
            } catch (...) {
                // The audio marks go too; the next pass makes them again.
                store_.discardFailedChanges();
                throw;
            }
            for (const auto& id : removed) {
                co_await discardSessionRuntimeState(id);
                resumed();
            }
            std::vector<std::shared_ptr<SessionRecord>> kept;
            for (const auto& record : candidates)
                if (!removed.count(record->id)) kept.push_back(record);
            co_await store_.retention().expireRetainedAudio(std::move(kept), now);
            resumed();
            if (store_.selectedSessionID() && removed.count(*store_.selectedSessionID())) {
                store_.setSelectedSessionID(std::nullopt);
                store_.setSelectedSessionDetail(std::nullopt);
            }
        }

        if (d_->replicaReloadAttemptID != attempt || store_.context().hasChanges() || token.isCancelled()) {
            finishReplicaReloadAttempt(attempt);
            co_return;
        }
        auto second = co_await readLibraryListSnapshot(attempt, store_.persistenceReadRevision(), token);

        maintenance = maintenance && !store_.hasActiveCaptureWork();
        auto clientRecords = store_.fetchAllClientRecords();
        if (maintenance) {
            std::set<UUID> referenced;
            for (const auto& session : second.sessions)
                if (session.clientID) referenced.insert(*session.clientID);
            std::vector<UUID> removedClients;
            store_.commitChange([&] { removedClients = store_.retention().applyClientRetention(clientRecords, now, referenced); });
            if (!removedClients.empty()) clientRecords = store_.fetchAllClientRecords();
            runDeletedLibraryFileCleanup();
            if (store_.replicaSaveIntegration()) {
                co_await store_.replicaSaveIntegration()->clearSavedRequests();
                resumed();
            }
        }

        store_.commitChange([&] { assignMissingAvatarColors(clientRecords); });

        if (d_->replicaReloadAttemptID != attempt) {
            finishReplicaReloadAttempt(attempt);
            co_return;
        }
        const int64_t revision = store_.persistenceReadRevision();
        auto third = co_await readLibraryListSnapshot(attempt, revision, token);

        static const LocaleNameOrder order;
        auto clients = third.clients;
        std::stable_sort(clients.begin(), clients.end(),
                         [](const ClientPresentation& a, const ClientPresentation& b) { return order.compare(a.name, b.name) < 0; });
        std::vector<ClientPresentation> activeClients, archivedClients;
        std::set<UUID> archivedClientIDs;
        for (const auto& client : clients) {
            if (client.isArchived) {
                archivedClients.push_back(client);
                archivedClientIDs.insert(client.id);
            } else {
                activeClients.push_back(client);
            }
        }
        std::vector<SessionListItem> current, archived;
        for (const auto& session : third.sessions) {
            const bool clientArchived = session.clientID && archivedClientIDs.count(*session.clientID);
            (session.isArchived || clientArchived ? archived : current).push_back(session);
        }
        auto grouped = areas.grouping->groups(current, activeClients, "Unknown Client");
        auto archivedGroups = areas.grouping->groups(archived, archivedClients, "Unknown Client");

        checkPersistenceReadCurrent(attempt, revision, token);
        store_.setClients(std::move(clients));
        store_.setSessions(std::move(third.sessions));
        areas.speech->presentNextQueuedRoleConfirmation();
        store_.setGroupedSessions(std::move(grouped));
        store_.setArchivedSessionGroups(std::move(archivedGroups));
        store_.dropCaches();

        if (auto clientID = store_.clientEditor().pendingEditClientID()) {
            auto formulation = store_.fetchRunningFormulationRecord(*clientID);
            store_.setClientEditorRunningFormulation(formulation ? std::optional(runningFormulationPresentation(*formulation))
                                                          : std::nullopt);
            store_.setClientEditorPreviousSessionNotes(store_.clientEditor().previousSessionNotes(*clientID, std::nullopt));
        }

        if (auto selected = store_.selectedSessionID()) {
            const bool listed = std::any_of(store_.sessions().begin(), store_.sessions().end(),
                                            [&](const SessionListItem& s) { return s.id == *selected; });
            if (!listed) {
                store_.setSelectedSessionID(std::nullopt);
                store_.setSelectedSessionDetail(std::nullopt);
            } else {
                co_await refreshSelectedSessionDetail(true);
            }
        } else {
            store_.setSelectedSessionDetail(std::nullopt);
        }
        finishReplicaReloadAttempt(attempt);
    } catch (const ReplicaListReadInterrupted&) {
        finishReplicaReloadAttempt(attempt);
        co_return;
    } catch (const CancellationError&) {
        finishReplicaReloadAttempt(attempt);
        co_return;
    } catch (const std::exception& error) {
        store_.reportError(error);
        finishReplicaReloadAttempt(attempt);
        throw;
    }
}

QCoro::Task<void> LibraryArea::reloadLibraryAfterChange(CancellationToken token) {
    try {
        co_await reloadLibrary(std::move(token));
    } catch (const std::exception&) {
    }
}

}  // namespace velnor
