#include "store/recording/echo_failover.h"

#include <filesystem>

#include <QPointer>

#include "capture/recording/recording_segments.h"
#include "model/records.h"
#include "capture/driver/capture_metadata.h"
#include "platform/persistence/context.h"
#include "speech/durable/checkpoint_store.h"
#include "speech/durable/durable_records.h"
#include "store/errors.h"
#include "store/pending_area_states.h"
#include "store/recording/microphone_switch.h"
#include "store/recording/output_route.h"
#include "store/recording/recording_control_area.h"
#include "store/services/capture_start.h"
#include "store/services/library_areas.h"
#include "store/services/recording_control.h"
#include "store/session_store_dependencies.h"
#include "store/recording/route_evaluation.h"
#include "store/session_store.h"

namespace velnor {

namespace {

const char* failoverDescription(ActiveEchoCancellationFailoverError::Kind kind) {
    using K = ActiveEchoCancellationFailoverError::Kind;
    switch (kind) {
        case K::segmentNotFound: return "Velnor could not find the active AEC recording segment.";
        case K::captureAttemptMismatch: return "The AEC failure belongs to a different recording attempt.";
        case K::rawPathMismatch: return "The AEC failure reported an unexpected raw microphone file.";
    }
    return "";
}

// A file URL or a plain path, as a path.
std::string pathOf(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.substr(0, scheme.size()) == scheme) url.remove_prefix(scheme.size());
    return std::string(url);
}

std::string upperID(const platform::foundation::UUID& id) { return id.uuidString(); }

bool stillEligible(SessionStore& store, const platform::foundation::UUID& sessionID,
                   const platform::foundation::UUID& generation) {
    auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    return !control.stoppingSessionID && control.activeRecordingSessionID == sessionID && driver.isRecording() &&
           driver.captureGeneration() == generation && !store.activeSessionCaptureTransition();
}

// Clears the boot-recovery marker once the checkpoint is known good or gone.
void clearResetMarker(SessionStore& store, const platform::foundation::UUID& sessionID,
                      std::optional<platform::foundation::Date> startedAt) {
    try {
        auto asset = store.fetchSessionAudioAssetRecord(sessionID);
        if (asset && capture::audio_asset::clearTranscriptionCheckpointResetPending(*asset, startedAt) &&
            store.context().hasChanges())
            store.savePersistentChanges(true);
    } catch (const std::exception& error) {
        store.context().rollback();
        store.logPerformance("AEC fail-open completion marker remains pending for boot recovery session=" +
                             upperID(sessionID) + " error=" + error.what());
    }
}

}  // namespace

ActiveEchoCancellationFailoverError::ActiveEchoCancellationFailoverError(Kind kind)
    : Error(failoverDescription(kind)), kind_(kind) {}

std::string standardizedPath(std::string_view path) {
    return std::filesystem::path(pathOf(path)).lexically_normal().string();
}

bool isFailedOverToRawMicrophone(const RecordingSegmentMetadata& segment, std::string_view rawPath) {
    return !segment.endedAt && segment.echoCancellationMode == RecordingEchoCancellationMode::disabled &&
           segment.echoCancellationOutcome == RecordingEchoCancellationOutcome::failed && segment.therapistTrackPath &&
           standardizedPath(*segment.therapistTrackPath) == rawPath;
}

bool validateEchoCancellationFailover(const RecordingSegmentMetadata& segment, std::string_view rawPath) {
    if (segment.endedAt) return false;
    if (segment.echoCancellationMode == RecordingEchoCancellationMode::active) return true;
    return isFailedOverToRawMicrophone(segment, rawPath);
}

bool applyEchoCancellationFailover(SessionAudioAssetRecord& asset, std::optional<platform::foundation::Date> startDate,
                                   const std::optional<platform::foundation::UUID>& captureAttemptID,
                                   const std::string& rawMicrophoneURL,
                                   const RecordingEchoCancellationDiagnostics& diagnostics) {
    using K = ActiveEchoCancellationFailoverError::Kind;
    auto segments = capture::audio_asset::segmentsForUpdate(asset, startDate);
    const std::string rawPath = standardizedPath(rawMicrophoneURL);
    RecordingSegmentMetadata* target = nullptr;
    for (auto it = segments.rbegin(); it != segments.rend() && !target; ++it)
        if (!it->endedAt && it->echoCancellationMode == RecordingEchoCancellationMode::active) target = &*it;
    if (!target) {
        for (const auto& s : segments)
            if (isFailedOverToRawMicrophone(s, rawPath)) return false;
        throw ActiveEchoCancellationFailoverError(K::segmentNotFound);
    }
    if (captureAttemptID && target->captureAttemptID != captureAttemptID)
        throw ActiveEchoCancellationFailoverError(K::captureAttemptMismatch);
    if (target->rawTherapistTrackPath && standardizedPath(*target->rawTherapistTrackPath) != rawPath)
        throw ActiveEchoCancellationFailoverError(K::rawPathMismatch);

    const auto former = target->therapistTrackPath;
    target->rawTherapistTrackPath = rawPath;
    target->therapistTrackPath = rawPath;
    target->echoCancellationMode = RecordingEchoCancellationMode::disabled;
    target->echoCancellationOutcome = RecordingEchoCancellationOutcome::failed;
    auto switched = diagnostics;
    if (!switched.requestedMode) switched.requestedMode = RecordingEchoCancellationMode::active;
    switched.transcriptionCheckpointResetPending = true;
    target->echoCancellationDiagnostics = switched;
    const bool recordFollows =
        asset.therapistTrackPath == former || asset.therapistTrackPath == target->enhancedTherapistTrackPath;
    capture::audio_asset::storeRecordingSegments(segments, asset);
    if (recordFollows) asset.therapistTrackPath = rawPath;
    return true;
}

QCoro::Task<void> handleEchoCancellationFailOpen(SessionStore& store, RecordingEchoCancellationFailover failover) {
    auto& control = store.recordingControl();
    auto& driver = store.recordingCoordinator();
    auto& recovery = store.captureRecovery();
    if (control.stoppingSessionID) co_return;
    if (driver.captureGeneration() != failover.captureGeneration) co_return;
    std::optional<platform::foundation::UUID> resolved = control.activeRecordingSessionID;
    if (!resolved) {
        const auto transition = store.activeSessionCaptureTransition();
        if (!transition || !driver.isRecording()) co_return;
        resolved = transition->sessionID;
    }
    const auto sessionID = *resolved;
    QPointer<SessionStore> weak(&store);
    if (store.activeSessionCaptureTransition()) {
        auto idle = store.recording().gate().waitUntilIdle();
        co_await idle;
        if (!weak) co_return;
    }
    if (!stillEligible(store, sessionID, failover.captureGeneration)) co_return;
    if (!recovery.activeEchoCancellationFailoverSessionIDs.insert(sessionID).second) co_return;
    recovery.echoCancellationDisabledSessionIDs.insert(sessionID);
    output_route::reportEchoCancellationFallbackOnce(store, sessionID,
                                                     output_route::FallbackReason::runtimeProcessingFailure);
    const auto token =
        store.recording().beginCaptureTransition(SessionCaptureTransitionKind::echoCancellationFailover, sessionID);
    if (!token) {
        recovery.activeEchoCancellationFailoverSessionIDs.erase(sessionID);
        // No transition of ours ends to do it: look at the microphones here.
        microphone_switch::resumeDeferredMicrophoneRecovery(store, sessionID);
        co_return;
    }

    const std::string id = upperID(sessionID);
    const std::string rawPath = standardizedPath(failover.rawMicrophoneURL);
    std::optional<platform::foundation::Date> startedAt;
    std::optional<int64_t> segmentIndex;
    double offset = 0;
    bool resolvedSession = false;
    try {
        auto session = store.fetchSessionRecordReportingFailure(sessionID);
        std::shared_ptr<SessionAudioAssetRecord> asset;
        if (session && session->stateRaw == "recording") asset = store.fetchSessionAudioAssetRecord(sessionID);
        if (asset) {
            resolvedSession = true;
            startedAt = session->startedAt;
            const auto segments = capture::audio_asset::decodedRecordingSegments(*asset, startedAt);
            for (int64_t i = int64_t(segments.size()) - 1; i >= 0 && !segmentIndex; --i)
                if (validateEchoCancellationFailover(segments[size_t(i)], rawPath)) segmentIndex = i;
            if (!segmentIndex) {
                store.logPerformance(
                    "AEC fail-open found no matching active segment; raw physical capture remains running session=" + id);
            } else {
                offset = std::max(0.0, capture::recording_lifecycle::completedSegmentsSeconds(*segmentIndex, segments));
                try {
                    applyEchoCancellationFailover(*asset, startedAt, failover.captureAttemptID, rawPath,
                                                  failover.diagnostics);
                    if (store.context().hasChanges()) store.savePersistentChanges(true);
                } catch (const std::exception& error) {
                    store.context().rollback();
                    store.logPerformance(
                        "AEC fail-open could not persist raw authority; recording continues on its physical files "
                        "session=" + id + " error=" + error.what());
                    segmentIndex.reset();
                }
            }
        }
    } catch (const std::exception&) {
        resolvedSession = false;
    }
    if (!resolvedSession)
        store.logPerformance(
            "AEC fail-open could not resolve the active persisted session; raw physical capture remains running "
            "session=" + id);

    if (segmentIndex && weak) {
        LiveSpeechTrackInput input;
        input.track = RecordingCaptureTrack::microphone;
        input.audioPath = rawPath;
        input.timelineOffsetSeconds = offset;
        input.committedExtent = [weak]() -> std::optional<capture::RecordingCommittedAudioExtent> {
            if (!weak) return std::nullopt;
            return weak->recordingCoordinator().committedRawMicrophoneExtent();
        };
        auto speech = store.dependencies().recordingControl.speech;
        std::exception_ptr handOffError;
        try {
            auto handOff = speech->replaceLiveMicrophoneTrack(sessionID, *segmentIndex, input);
            co_await handOff;
        } catch (...) {
            handOffError = std::current_exception();
        }
        if (!weak) co_return;
        auto commit = [&](bool clearMarker) {
            if (!store.recordingCoordinator().commitEchoCancellationFailover(failover)) {
                store.logPerformance("AEC fail-open became stale before coordinator commit session=" + id);
                return;
            }
            if (clearMarker) clearResetMarker(store, sessionID, startedAt);
            store.logPerformance("AEC fail-open completed; raw microphone capture remains active session=" + id +
                                 " reason=" + failover.message);
        };
        if (!handOffError) {
            commit(true);
        } else {
            std::string description = "unknown error";
            try {
                std::rethrow_exception(handOffError);
            } catch (const std::exception& e) {
                description = e.what();
            } catch (...) {
            }
            store.logPerformance(
                "Live microphone transcription handoff failed; final transcription will rebuild from raw session=" +
                id + " error=" + description);
            // The live transcription stops with its checkpoint: the final
            // transcription rebuilds from the raw track after the stop.
            try {
                auto cancel = store.dependencies().areas.speech->cancelTranscription(sessionID, true);
                co_await cancel;
            } catch (const std::exception&) {
                // The checkpoint's own removal below decides what boot recovery owes.
            }
            if (!weak) co_return;
            auto previews = store.liveTranscriptPreviewBySessionID();
            if (previews.erase(sessionID)) store.setLiveTranscriptPreviewBySessionID(previews);
            bool checkpointRemoved = true;
            try {
                const auto folder = std::filesystem::path(rawPath).parent_path() / "transcription-v2";
                TranscriptionCheckpointStore(folder.lexically_normal().string()).remove(sessionID);
            } catch (const std::exception& e) {
                checkpointRemoved = false;
                store.logPerformance("AEC fail-open checkpoint deletion remains pending for boot recovery session=" +
                                     id + " error=" + e.what());
            }
            commit(checkpointRemoved);
        }
    }

    if (!weak) co_return;
    store.recording().endCaptureTransition(*token);
    // Ending the transition looked at the microphones again.
    store.captureRecovery().activeEchoCancellationFailoverSessionIDs.erase(sessionID);
}

void clearCaptureFailureMarks(SessionStore& store, const platform::foundation::UUID& sessionID) {
    auto& control = store.recordingControl();
    auto& recovery = store.captureRecovery();
    control.activeRecordingFailureSessionIDs.erase(sessionID);
    control.captureShutdownRequestedSessionIDs.erase(sessionID);
    recovery.activeEchoCancellationFailoverSessionIDs.erase(sessionID);
    recovery.echoCancellationDisabledSessionIDs.erase(sessionID);
    recovery.echoCancellationRouteTransitionStateBySessionID.erase(sessionID);
    recovery.echoCancellationFallbackTelemetryReportedSessionIDs.erase(sessionID);
}

}  // namespace velnor

namespace velnor {

QCoro::Task<void> RecordingSpeechServices::replaceLiveMicrophoneTrack(UUID, int64_t, LiveSpeechTrackInput) {
    throw AreaUnavailableError("live microphone transcription hand-off");
    co_return;
}

}  // namespace velnor
