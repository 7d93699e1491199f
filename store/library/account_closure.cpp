#include "model/records.h"
#include "platform/persistence/container.h"
#include "platform/persistence/context.h"
#include "store/clients/client_editor_area.h"
#include "store/library/library_area.h"
#include "store/library/library_area_p.h"
#include "store/pending_area_states.h"
#include "store/retention/retention_area.h"
#include "store/services/cloud_backup.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"

namespace velnor {

QCoro::Task<void> LibraryArea::blockPersistenceForAccountClosure() {
    if (store_.hasActiveCaptureWork() || store_.hasActiveLocalSpeechProcessing())
        throw AccountClosureError(AccountClosureError::Kind::busy);

    // From here on nothing is saved again, whatever happens below.
    store_.setAccountClosureBlocksPersistence(true);

    store_.retention().cancelDataRetentionCleanup();
    if (auto& task = store_.captureRecovery().captureRecoveryTask) task->cancel();
    co_await store_.clientEditor().drainClientAdditionalContextFileImports();

    auto& notes = store_.noteGeneration();
    for (auto& [key, task] : notes.processNoteMetadataTasks) task.cancel();
    notes.processNoteMetadataTasks.clear();
    for (auto& [id, task] : notes.priorContextGenerationTasksBySessionID) task.cancel();
    notes.priorContextGenerationTasksBySessionID.clear();
    auto& prep = store_.sessionPrep();
    for (auto& [id, run] : prep.sessionPrepRuns)
        if (run.task) run.task->cancel();
    prep.sessionPrepRuns.clear();
    auto& recovery = store_.captureRecovery();
    for (auto& [id, task] : recovery.captureVerificationTasks) task.cancel();
    recovery.captureVerificationTasks.clear();
    store_.speech().cancelTranscriptionProgressTasks();
    // Until the documents area arrives a run is stopped here; its task ends on the cancellation.
    for (auto& [key, run] : store_.documents().artifactGenerationRuns)
        if (run.task) run.task->cancel();
    store_.documents().artifactGenerationRuns.clear();

    store_.checkRead(SessionRecord::entityName);
    std::vector<UUID> sessionIDs;
    for (const auto& record : store_.context().fetch(platform::persistence::FetchDescriptor<SessionRecord>{}))
        sessionIDs.push_back(record->id);
    for (const auto& id : sessionIDs) co_await discardSessionRuntimeState(id);

    store_.setReplicaSaveIntegration(nullptr);
    store_.context().rollback();
    store_.modelContainer().erase();

    store_.setClients({});
    store_.setSessions({});
    store_.dropCaches();

    if (auto files = store_.dependencies().fileStore) {
        try {
            files->removeLiveTranscriptionScratch();
        } catch (const std::exception&) {
            store_.logPerformance("Live transcription scratch cleanup deferred after account closure");
        }
    }
}

}  // namespace velnor
