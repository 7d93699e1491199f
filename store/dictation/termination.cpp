// The dictation side of quitting: the capturing dictation and every one
// being transcribed end as interrupted, so the next launch offers them for
// a retry; the store's dictation state and the meter are reset.

#include "capture/recording/capture_records.h"
#include "platform/persistence/context.h"
#include "store/dictation/dictation_area.h"
#include "store/dictation_meter_state.h"
#include "store/pending_area_states.h"
#include "store/services/capture_start.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

QCoro::Task<void> DictationArea::interruptDictationsForTermination() {
    auto& state = store_.dictation();
    const auto shown = store_.transcriptDictation();
    const auto activeID = state.activeSessionDictationID;

    // Reset before the first suspension: nothing can start or finish a
    // dictation in between.
    store_.setTranscriptDictation(ContextDictationPresentation{});
    state.activeSessionDictationID.reset();
    const auto processing = std::exchange(state.processingDictations, {});

    std::optional<capture::RecorderWriteDiagnostics> diagnostics;
    if (shown.status == ContextDictationStatus::listening) diagnostics = co_await store_.dictationRecorder().stop();
    if (store_.dictationSleepPreventer().isActive()) store_.dictationSleepPreventer().endActivity();

    if (shown.sessionID && activeID) {
        try {
            recordDictationFailure(*shown.sessionID, *activeID, "Dictation was interrupted when Velnor closed.",
                                   diagnostics ? capture::dictationIncompleteAudioMessage(*diagnostics)
                                               : std::nullopt);
        } catch (...) {
        }
    }

    const std::string message = "Dictation processing was interrupted when Velnor closed.";
    for (const auto& [sessionID, dictationID] : processing) {
        // Never saved together with an unrelated unsaved change; the next
        // launch's recovery finishes these.
        if (store_.context().hasChanges()) continue;
        bool changed = false;
        try {
            changed = markDictationFailed(sessionID, dictationID, message, std::nullopt);
            if (store_.context().hasChanges()) store_.savePersistentChanges(true);
        } catch (...) {
            store_.discardFailedChanges();
            continue;
        }
        if (changed) trackDictationFailure(sessionID, message, false);
    }

    co_await transcription().resumePendingWork();

    state.sessionDictationSleepObserver.reset();
    state.transcriptDictationAudioPath.reset();
    state.smoothedDictationLevel = 0;
    if (store_.dictationMeterState().level() != 0) store_.dictationMeterState().setLevel(0);
}

}  // namespace velnor
