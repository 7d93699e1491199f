#include <QPointer>

#include "platform/persistence/context.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"
#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"

namespace velnor {

bool LocalSpeechProcessingRunRegistry::end(const platform::foundation::UUID& sessionID,
                                           const platform::foundation::UUID& token) {
    auto it = tokensBySessionID.find(sessionID);
    if (it == tokensBySessionID.end() || it->second != token) return false;
    tokensBySessionID.erase(it);
    return true;
}

void SpeechArea::recordDiarizationMemoryDeferral(const UUID& sessionID, SessionDiarizationMemoryDeferralTrigger trigger) {
    // Unlike a plain commit, a refused guard also rolls back: the controller
    // retries the deferral, and a change left unsaved would refuse it forever.
    try {
        store_.ensureNoPendingChanges();
        store_.ensureDiarizationDeferralRecord(sessionID, trigger);
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (...) {
        store_.discardFailedChanges();
        throw;
    }
}

namespace {

// The set with or without the session; none when that changes nothing.
std::optional<SessionIDSet> withMembership(SessionIDSet ids, const UUID& sessionID, bool member) {
    const bool changed = member ? ids.insert(sessionID).second : ids.erase(sessionID) > 0;
    if (!changed) return std::nullopt;
    return ids;
}

void setRecovering(SessionStore& store, const UUID& sessionID, bool recovering) {
    if (auto ids = withMembership(store.diarizationRecoverySessionIDs(), sessionID, recovering))
        store.setDiarizationRecoverySessionIDs(std::move(*ids));
}

void setMemoryWaiting(SessionStore& store, const UUID& sessionID, bool waiting) {
    if (auto ids = withMembership(store.diarizationMemoryWaitSessionIDs(), sessionID, waiting))
        store.setDiarizationMemoryWaitSessionIDs(std::move(*ids));
}

}  // namespace

QCoro::Task<void> SpeechArea::handleDiarizationEvent(DiarizationControllerEvent event) {
    using Kind = DiarizationControllerEvent::Kind;
    switch (event.kind) {
        case Kind::replayingFromZero:
            co_return;
        case Kind::recoveryStatus: {
            QPointer<SessionStore> store(&store_);
            auto speech = store_.dependencies().areas.speech;
            std::optional<UUID> current;
            try {
                current = co_await speech->currentDiarizationGenerationID(event.sessionID);
            } catch (...) {
                co_return;  // no generation known: the status cannot be placed
            }
            // A status of an older or replaced generation says nothing now.
            if (!store || current != event.generationID) co_return;
            setRecovering(store_, event.sessionID, event.flag);
            co_return;
        }
        case Kind::memoryDeferredWaiting:
            setMemoryWaiting(store_, event.sessionID, event.flag);
            co_return;
        case Kind::failed:
            // A failure ends a memory wait, not a recovery.
            setMemoryWaiting(store_, event.sessionID, false);
            co_return;
    }
}

}  // namespace velnor
