#include "store/errors.h"
#include "store/session_store.h"

namespace velnor {

void SessionStore::assignSessionToClient(const UUID& sessionID, const std::optional<UUID>& clientID) {
    auto record = fetchSessionRecord(sessionID);
    if (!record) return;
    record->clientID = clientID;
    // A moved session is no longer archived.
    record->archivedAt.reset();
    record->updatedAt = clock().now();
    dependencies_.areas.analytics->refreshSessionAnalytics(*record);
}

QCoro::Task<void> SessionStore::moveSessionToClientGroup(UUID sessionID, std::optional<UUID> clientID) {
    try {
        ensureNoPendingChanges();
    } catch (const std::exception& error) {
        // The earlier unsaved change stays for the user to retry.
        reportError(error);
        co_return;
    }
    try {
        assignSessionToClient(sessionID, clientID);
        if (context_->hasChanges()) savePersistentChanges(true);
    } catch (const std::exception& error) {
        discardFailedChanges();
        reportError(error);
        co_return;
    }
    // Prep and documents built for the old client no longer apply.
    dependencies_.areas.sessionPrep->finishSessionPrepRun(sessionID);
    dependencies_.areas.notes->cancelArtifactGenerations(sessionID, std::nullopt);
    try {
        co_await reloadLibrary();
    } catch (const std::exception&) {
        // The reload has shown its own failure; the move stands.
    }
}

}  // namespace velnor
