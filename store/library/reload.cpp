#include <algorithm>
#include <random>


#include "platform/async/pool.h"
#include "platform/defaults/standard_user_defaults.h"
#include "store/errors.h"
#include "store/name_order.h"
#include "store/library/support.h"
#include "store/session_store.h"

namespace velnor {

using platform::async::CancellationError;
using platform::persistence::FetchDescriptor;
using platform::persistence::Predicate;
using platform::persistence::SortDescriptor;

namespace {

constexpr const char* kDataRetentionPeriodKey = "tarnwick.Velnor.dataRetentionPeriod";
constexpr double kSecondsPerDay = 86'400;

int retentionDays(const std::optional<std::string>& stored) {
    if (!stored) return 180;
    if (*stored == "14-days") return 14;
    if (*stored == "30-days") return 30;
    if (*stored == "90-days") return 90;
    if (*stored == "365-days" || *stored == "730-days") return 365;
    return 180;
}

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

platform::defaults::UserDefaults& SessionStore::defaults() const {
    if (dependencies_.defaults) return *dependencies_.defaults;
    return platform::defaults::StandardUserDefaults::shared();
}

void SessionStore::willChange(StoreProperty property) {
    if (property == StoreProperty::selectedSessionID) library_.selectionBeforeAssignment = selectedSessionID();
    emit propertyWillChange(property);
}

void SessionStore::didChange(StoreProperty property) {
    emit propertyChanged(property);
    if (property == StoreProperty::selectedSessionID) selectSession(library_.selectionBeforeAssignment);
}

bool SessionStore::hasActiveCaptureWork() const {
    return recordingControl_.activeRecordingSessionID.has_value() || pendingCaptureRecovery().has_value() ||
           activeSessionCaptureTransition().has_value() ||
           transcriptDictation().status == ContextDictationStatus::listening;
}

void SessionStore::finishReplicaReloadAttempt(const UUID& attemptID) {
    if (library_.replicaReloadAttemptID == attemptID) library_.replicaReloadAttemptID.reset();
}

void SessionStore::checkPersistenceReadCurrent(const UUID& attemptID, int64_t revision,
                                               const platform::async::CancellationToken& token) {
    if (token.isCancelled() || library_.replicaReloadAttemptID != attemptID ||
        library_.replicaPersistenceReadRevision != revision || context_->hasChanges())
        throw ReplicaListReadInterrupted();
}

QCoro::Task<ReplicaLibraryListSnapshot> SessionStore::readLibraryListSnapshot(UUID attemptID, int64_t revision) {
    checkPersistenceReadCurrent(attemptID, revision);
    checkRead(ClientRecord::entityName);
    checkRead(SessionRecord::entityName);
    checkRead(ClientRunningFormulationRecord::entityName);

    auto container = dependencies_.modelContainer;
    auto read = [container] { return velnor::readLibraryListSnapshot(container, {}); };
    auto snapshot = co_await platform::async::runOnPool(std::move(read));

    // Work queued behind the read (a commit, a newer reload) gets its turn
    // between the checks and so is noticed.
    checkPersistenceReadCurrent(attemptID, revision);
    co_await library::yieldToEventLoop();
    checkPersistenceReadCurrent(attemptID, revision);
    co_await library::yieldToEventLoop();
    checkPersistenceReadCurrent(attemptID, revision);
    co_return snapshot;
}

std::vector<std::shared_ptr<ClientRecord>> SessionStore::fetchAllClientRecords() {
    checkRead(ClientRecord::entityName);
    FetchDescriptor<ClientRecord> descriptor;
    descriptor.sortBy = {SortDescriptor<ClientRecord>(&ClientRecord::createdAt)};
    return context_->fetch(descriptor);
}

void SessionStore::assignMissingAvatarColors(const std::vector<std::shared_ptr<ClientRecord>>& clients) {
    thread_local std::mt19937 generator{std::random_device{}()};
    const auto& names = avatarColorNames();
    std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
    for (const auto& client : clients)
        if (!client->avatarColorName || client->avatarColorName->empty()) client->avatarColorName = names[pick(generator)];
}

QCoro::Task<void> SessionStore::reloadLibrary() {
    if (library_.accountClosureBlocksPersistence) throw AccountClosureError(AccountClosureError::Kind::storageReview);

    const UUID attempt = UUID::random();
    library_.replicaReloadAttemptID = attempt;
    const Date now = dependencies_.clock->now();
    const bool captureActive = hasActiveCaptureWork();
    auto& areas = dependencies_.areas;

    try {
        if (!captureActive) {
            co_await areas.capture->recoverInterruptedDictations();
            auto files = dependencies_.fileStore;
            if (files) {
                auto sweep = [files, now] { return files->removeExpiredDictationAudio(now); };
                co_await platform::async::runOnPool(std::move(sweep));
            }
        }

        auto first = co_await readLibraryListSnapshot(attempt, library_.replicaPersistenceReadRevision);

        bool maintenance = !captureActive && !hasActiveCaptureWork();
        const Date cutoff = now.addingTimeInterval(-retentionDays(defaults().string(kDataRetentionPeriodKey)) * kSecondsPerDay);
        std::set<std::string> expiredOutboxIDs;
        if (maintenance && replicaSaveIntegration_) {
            for (const auto& row : context_->fetch(FetchDescriptor<ReplicaOutboxRecord>{}))
                if (row->kind == "session" && row->retentionDeadline && *row->retentionDeadline <= now)
                    expiredOutboxIDs.insert(row->id);
        }
        std::vector<UUID> candidateIDs;
        for (const auto& session : first.sessions)
            if (isRetentionCandidate(session, cutoff, expiredOutboxIDs)) candidateIDs.push_back(session.id);
        std::vector<std::shared_ptr<SessionRecord>> candidates;
        if (!candidateIDs.empty()) {
            checkRead(SessionRecord::entityName);
            FetchDescriptor<SessionRecord> descriptor;
            descriptor.predicate = Predicate<SessionRecord>::in(&SessionRecord::id, candidateIDs);
            candidates = context_->fetch(descriptor);
        }

        if (maintenance) {
            ensureNoPendingChanges();
            std::set<UUID> removed;
            try {
                co_await finishPendingAudioDeletions();
                removed = areas.retention->applySessionRetention(candidates, now);
                if (context_->hasChanges()) savePersistentChanges(true);
            } catch (...) {
                // The audio marks go too; the next pass makes them again.
                discardFailedChanges();
                throw;
            }
            for (const auto& id : removed) co_await discardSessionRuntimeState(id);
            std::vector<std::shared_ptr<SessionRecord>> kept;
            for (const auto& record : candidates)
                if (!removed.count(record->id)) kept.push_back(record);
            co_await areas.retention->expireRetainedAudio(std::move(kept), now);
            if (selectedSessionID() && removed.count(*selectedSessionID())) {
                setSelectedSessionID(std::nullopt);
                setSelectedSessionDetail(std::nullopt);
            }
        }

        if (library_.replicaReloadAttemptID != attempt || context_->hasChanges()) {
            finishReplicaReloadAttempt(attempt);
            co_return;
        }
        auto second = co_await readLibraryListSnapshot(attempt, library_.replicaPersistenceReadRevision);

        maintenance = maintenance && !hasActiveCaptureWork();
        auto clientRecords = fetchAllClientRecords();
        if (maintenance) {
            std::set<UUID> referenced;
            for (const auto& session : second.sessions)
                if (session.clientID) referenced.insert(*session.clientID);
            std::vector<UUID> removedClients;
            commitChange([&] { removedClients = areas.retention->applyClientRetention(clientRecords, now, referenced); });
            if (!removedClients.empty()) clientRecords = fetchAllClientRecords();
            runDeletedLibraryFileCleanup();
            if (replicaSaveIntegration_) co_await replicaSaveIntegration_->clearSavedRequests();
        }

        commitChange([&] { assignMissingAvatarColors(clientRecords); });

        if (library_.replicaReloadAttemptID != attempt) {
            finishReplicaReloadAttempt(attempt);
            co_return;
        }
        const int64_t revision = library_.replicaPersistenceReadRevision;
        auto third = co_await readLibraryListSnapshot(attempt, revision);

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

        checkPersistenceReadCurrent(attempt, revision);
        setClients(std::move(clients));
        setSessions(std::move(third.sessions));
        areas.speech->presentNextQueuedRoleConfirmation();
        setGroupedSessions(std::move(grouped));
        setArchivedSessionGroups(std::move(archivedGroups));
        library_.searchIndex.reset();
        library_.practiceAnalyticsSummaryCache.clear();

        if (auto clientID = clientEditor_.pendingEditClientID) {
            auto formulation = fetchRunningFormulationRecord(*clientID);
            setClientEditorRunningFormulation(formulation ? std::optional(runningFormulationPresentation(*formulation))
                                                          : std::nullopt);
            setClientEditorPreviousSessionNotes(areas.sessionPrep->previousSessionNotes(*clientID, std::nullopt));
        }

        if (auto selected = selectedSessionID()) {
            const bool listed = std::any_of(sessions().begin(), sessions().end(),
                                            [&](const SessionListItem& s) { return s.id == *selected; });
            if (!listed) {
                setSelectedSessionID(std::nullopt);
                setSelectedSessionDetail(std::nullopt);
            } else {
                co_await refreshSelectedSessionDetail(true);
            }
        } else {
            setSelectedSessionDetail(std::nullopt);
        }
        finishReplicaReloadAttempt(attempt);
    } catch (const ReplicaListReadInterrupted&) {
        finishReplicaReloadAttempt(attempt);
        co_return;
    } catch (const CancellationError&) {
        finishReplicaReloadAttempt(attempt);
        co_return;
    } catch (const std::exception& error) {
        reportError(error);
        finishReplicaReloadAttempt(attempt);
        throw;
    }
}

QCoro::Task<void> SessionStore::reloadLibraryAfterChange() {
    try {
        co_await reloadLibrary();
    } catch (const std::exception&) {
    }
}

}  // namespace velnor
