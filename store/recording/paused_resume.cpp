#include "store/recording/paused_resume.h"

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "platform/persistence/context.h"
#include "speech/admission/session_resource_telemetry.h"
#include "store/library/library_area.h"
#include "store/pending_area_states.h"
#include "store/recording/echo_cancellation_result.h"
#include "store/recording/microphones.h"
#include "store/recording/paused_audio.h"
#include "store/recording/recording_interruption_actions.h"
#include "store/recording/segment_start_diagnostics.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

void setResumeResourcePhase(SessionStore& store, SessionResourcePhase phase, const UUID& sessionID) {
    if (auto telemetry = store.dependencies().sessionResourceTelemetry) telemetry->setRunPhase(phase, sessionID);
}

}  // namespace

QCoro::Task<void> resumePausedSessionCapture(SessionStore& store, UUID token, UUID sessionID,
                                             std::shared_ptr<SessionRecord> session,
                                             std::shared_ptr<PausedSessionResumeOutValues> out) {
    auto& area = store.recording();
    if (!area.isCaptureAuthoritative(token, sessionID)) co_return;
    auto asset = store.fetchSessionAudioAssetRecord(sessionID);
    if (!asset) {
        co_await markPausedSessionAudioUnavailable(store, sessionID);
        co_return;
    }
    out->audioAsset = asset;
    out->pausedSnapshot = area.makePausedRecordingRouteSnapshot(*session, *asset);
    const bool available = co_await ensurePausedSessionAudioAvailable(store, session, asset);
    if (!available) co_return;
    if (!area.isCaptureAuthoritative(token, sessionID)) co_return;

    auto starting = startSegmentCaptureWithDiagnostics(store, *session, *asset, token, "startup_rollback", false,
                                                       std::nullopt);
    const auto segment = co_await starting;
    out->files = segment.files;
    out->attempt = segment.attempt;

    if (area.isCaptureAuthoritative(token, sessionID)) {
        // No suspension from the authority check up to the save, so no other
        // transition can come between.
        refreshActiveMicrophoneRoute(store, sessionID, segment.captureMicrophone, store.selectedMicrophoneDeviceID(),
                                     true);
        capture::recording_lifecycle::applyRecordingState(*session, segment.activeStartedAt);
        store.dependencies().areas.analytics->refreshSessionAnalytics(*session);
        setResumeResourcePhase(store, SessionResourcePhase::recording, sessionID);
        store.savePersistentChanges(true);
        co_await area.completeCaptureAttempt(segment.attempt);
        out->files.reset();
        out->attempt.reset();
        store.setTransientErrorMessage(std::nullopt);
        refreshRecordingInterruptionNotice(store, std::nullopt);
        area.selectTranscriptTabIfSelected(sessionID);
        try {
            co_await store.library().reloadLibrary();
        } catch (const std::exception&) {
            // Shown by the reload; the recording runs on.
        }
        const auto mode = sessionModeLabel(area.userSelectedRecordingMode(sessionID));
        store.dependencies().areas.speech->trackSessionAnalyticsEvent("recording_resumed", sessionID,
                                                                      {{"session_mode", mode}});
        if (!store.recordingControl().captureShutdownRequestedSessionIDs.count(sessionID) &&
            !store.recordingControl().stoppingSessionID)
            co_await area.startLiveTranscription(sessionID, segment.segmentIndex, segment.files, segment.metadata,
                                                 segment.captureMicrophone, segment.captureSystemAudio);
        co_return;
    }

    // Superseded while the segment started: the new capture goes and the
    // session stays paused, with its audio when there was any.
    co_await area.endRecordingPrewarm(sessionID, RecordingPrewarmSource::session(), false);
    const auto stop = co_await store.recordingCoordinator().stopRecording(false);
    setResumeResourcePhase(store, SessionResourcePhase::paused, sessionID);
    reportStoppedSegmentEchoCancellation(store, sessionID, stop, RecordingSegmentEndReason::startupRollback);
    const bool kept = co_await area.settleProvisionalCapture(sessionID, session, asset, segment.files,
                                                             segment.attempt, stop, std::nullopt);
    if (!kept) {
        area.restorePausedRecordingRouteSnapshot(*out->pausedSnapshot, *session, *asset);
        co_await area.saveAndReload();
    }
    out->files.reset();
    out->attempt.reset();
}

}  // namespace velnor
