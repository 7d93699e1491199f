#include "model/records.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/context.h"
#include "store/clients/client_editor_area.h"
#include "store/clients/client_editor_area_p.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

QCoro::Task<void> ClientEditorArea::archiveClient(UUID clientID) { return setClientArchived(clientID, true); }

QCoro::Task<void> ClientEditorArea::unarchiveClient(UUID clientID) { return setClientArchived(clientID, false); }

QCoro::Task<void> ClientEditorArea::setClientArchived(UUID clientID, bool archived) {
    const bool committed = store_.commitChangeReportingFailure([&] {
        auto record = store_.fetchClientRecord(clientID);
        if (!record) return;  // not an error: the reload still runs
        const Date now = store_.dependencies().clock->now();
        record->archivedAt = archived ? std::optional<Date>(now) : std::nullopt;
        record->updatedAt = now;
    });
    if (!committed) co_return;
    co_await store_.library().reloadLibraryAfterChange();
}

void ClientEditorArea::discardClientFormulationAndPrep(const UUID& clientID) {
    auto& prep = store_.sessionPrep();
    prep.deferredSessionPrepClientIDs.erase(clientID);
    if (auto record = store_.fetchClientSessionPrepRecord(clientID)) store_.context().remove(record);
    store_.noteGeneration().priorContextGenerationTokensByClientID.erase(clientID);
    prep.deferredRunningFormulationInitialisationClientIDs.erase(clientID);
    prep.attemptedRunningFormulationInitialisationClientIDs.erase(clientID);
    if (auto record = store_.fetchRunningFormulationRecord(clientID)) store_.context().remove(record);
}

}  // namespace velnor
