// What the application asks about capture: whether a recording or anything
// capture-related is going on, which session owns it, the interruption
// notice, the running clock, and the replay of work parked during capture.

#include <cmath>

#include "model/documents/text.h"
#include "store/recording/recording_control_area.h"
#include "store/recording/recording_control_area_p.h"
#include "store/session_store.h"
#include "platform/persistence/context.h"
#include "store/pending_area_states.h"
#include "store/services/library_areas.h"
#include "store/session_store_dependencies.h"

namespace velnor {

RecordingControlArea::RecordingControlArea(SessionStore& store)
    : store_(store), d_(std::make_unique<RecordingControlAreaState>()) {}
RecordingControlArea::~RecordingControlArea() = default;
RecordingControlAreaState& RecordingControlArea::state() noexcept { return *d_; }

bool RecordingControlArea::isRecordingInProgress() const {
    if (store_.reconnectingAudioSessionID()) return true;
    if (store_.recordingCoordinator().isRecording()) return true;
    if (store_.recordingControl().activeRecordingSessionID) return true;
    if (store_.activeRecordingDurationAnchor()) return true;
    for (const auto& item : store_.sessions())
        if (item.state == SessionState::recording) return true;
    return false;
}

bool RecordingControlArea::hasActiveCaptureWork() const {
    return isRecordingInProgress() || store_.pendingCaptureRecovery().has_value() ||
           store_.activeSessionCaptureTransition().has_value() ||
           store_.transcriptDictation().status != ContextDictationStatus::idle;
}

std::optional<SessionListItem> RecordingControlArea::activeCaptureSessionItem() const {
    std::optional<UUID> owner = store_.recordingControl().activeRecordingSessionID;
    if (!owner) owner = store_.reconnectingAudioSessionID();
    if (!owner && store_.pendingCaptureRecovery()) owner = store_.pendingCaptureRecovery()->sessionID;
    if (owner)
        for (const auto& item : store_.sessions())
            if (item.id == *owner) return item;
    for (const auto& item : store_.sessions())
        if (item.state == SessionState::recording) return item;
    return std::nullopt;
}

std::optional<RecordingInterruptionNotice> RecordingControlArea::visibleRecordingInterruption() const {
    const bool terminating = store_.recordingControl().sessionCaptureTransitionGate.isApplicationTerminationRequested;
    if (store_.pendingCaptureRecovery() && !terminating) return store_.recordingInterruption();
    if (store_.recordingCoordinator().isRecording() || store_.recordingControl().activeRecordingSessionID ||
        store_.reconnectingAudioSessionID() || store_.activeSessionCaptureTransition() || terminating)
        return std::nullopt;
    return store_.recordingInterruption();
}

bool RecordingControlArea::canResumeInterruptedRecording() const {
    const auto notice = visibleRecordingInterruption();
    if (!notice) return false;
    const auto& pending = store_.pendingCaptureRecovery();
    if (!pending) {
        if (hasActiveCaptureWork()) return false;
        for (const auto& item : store_.sessions())
            if (item.id == notice->sessionID) return item.state == SessionState::paused;
        return false;
    }
    if (pending->sessionID != notice->sessionID) return false;
    if (!pending->nextAttemptAt) return false;
    return !store_.activeSessionCaptureTransition().has_value();
}

std::optional<int64_t> RecordingControlArea::activeRecordingElapsedSeconds(const UUID& sessionID, Date now) const {
    const auto& anchor = store_.activeRecordingDurationAnchor();
    if (!anchor || anchor->sessionID != sessionID) return std::nullopt;
    const double running = std::max(0.0, now.timeIntervalSince(anchor->activeStartedAt));
    const double total = std::floor(anchor->accumulatedSeconds + running);
    return total < 0 ? 0 : int64_t(total);
}

void RecordingControlArea::presentRecordingAlreadyInProgressAlert() {
    store_.presentErrorAlert("Velnor can only capture audio for one session or dictation at a time. Pause or stop "
                             "the current capture before starting or resuming another recording.",
                             "Recording Already in Progress");
}

QCoro::Task<void> RecordingControlArea::runDeferredWorkAfterCapture() {
    if (hasActiveCaptureWork()) co_return;
    auto& areas = store_.dependencies().areas;
    areas.speech->presentNextQueuedRoleConfirmation();
    if (store_.sessionPrep().deferredSessionPrepRecovery) co_await areas.notes->recoverPendingSessionPrepJobs();
    // Each collection is emptied before its first item runs, so an item that
    // defers itself again lands in the fresh one.
    auto followUps = std::move(store_.noteGeneration().deferredPostNoteGenerationFollowUpsBySessionID);
    store_.noteGeneration().deferredPostNoteGenerationFollowUpsBySessionID.clear();
    for (const auto& [sessionID, flag] : followUps) {
        // Post-note follow-ups belong to note generation; until it arrives
        // they stay parked rather than being dropped.
        store_.noteGeneration().deferredPostNoteGenerationFollowUpsBySessionID[sessionID] = flag;
    }
    auto formulations = std::move(store_.sessionPrep().deferredRunningFormulationInitialisationClientIDs);
    store_.sessionPrep().deferredRunningFormulationInitialisationClientIDs.clear();
    for (const auto& clientID : formulations) co_await areas.sessionPrep->initializeRunningFormulation(clientID);
    auto preps = std::move(store_.sessionPrep().deferredSessionPrepClientIDs);
    store_.sessionPrep().deferredSessionPrepClientIDs.clear();
    for (const auto& clientID : preps) co_await areas.sessionPrep->generateSessionPrep(clientID);
}

std::string sessionModeLabel(SessionRecordingMode mode) {
    switch (mode) {
    case SessionRecordingMode::remote: return "remote";
    case SessionRecordingMode::inPerson: return "in_person";
    case SessionRecordingMode::dictation: return "dictated";
    }
    return "remote";
}

SessionRecordingMode RecordingControlArea::userSelectedRecordingMode(const UUID& sessionID) {
    try {
        auto attribution = store_.fetchSessionAttributionRecord(sessionID);
        if (attribution && attribution->selectionSourceRaw == "user" && attribution->selectedModeRaw) {
            if (*attribution->selectedModeRaw == "inPerson") return SessionRecordingMode::inPerson;
            if (*attribution->selectedModeRaw == "dictation") return SessionRecordingMode::dictation;
        }
    } catch (const std::exception&) {
    }
    return SessionRecordingMode::remote;
}

}  // namespace velnor
