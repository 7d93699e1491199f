#pragma once

// The states of the store's areas that are not built yet. Each moves into
// its area's private header when the area arrives; until then the store
// holds them and they are reached as store.recordingControl() and so on.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/published_state.h"
#include "store/session_store_dependencies.h"
#include "store/store_task.h"
#include "store/store_types.h"

namespace velnor {

namespace capture {
struct RecordingCaptureRecoveryCadence;
struct PendingCaptureRecovery;
struct RecordingStopMetadata;
}  // namespace capture

// A stop whose capture ended but whose session could not be saved (a full
// disk): what the capture reported and when it ended, for the stop offered
// again, which then counts only the time recorded.
struct UnsavedRecordingStop {
    std::shared_ptr<const capture::RecordingStopMetadata> stop;
    Date endedAt;
};

struct RecordingControlState {
    std::optional<CoreAudioOutputRouteMonitoringState> lastOutputRouteMonitoringState;
    std::optional<UUID> pendingStopSessionID;
    std::optional<UUID> stoppingSessionID;
    std::optional<UUID> activeRecordingSessionID;
    std::set<UUID> activeRecordingFailureSessionIDs;
    SessionCaptureTransitionGate sessionCaptureTransitionGate;
    std::set<UUID> captureShutdownRequestedSessionIDs;
    std::optional<AudioInputDeviceReference> userSelectedMicrophoneDevice;
    std::set<std::string> lastInputMicrophoneKeys;
    std::set<std::string> lastBluetoothMicrophoneKeys;
    std::map<UUID, UnsavedRecordingStop> unsavedStops;
};

struct DictationState {
    std::optional<UUID> activeSessionDictationID;
    std::map<UUID, UUID> processingDictations;  // session -> run token
    // The open diagnostic attempt of each session's dictation transcription.
    std::map<UUID, DictationTranscriptionAttempt> transcriptionDiagnosticLedger;
    std::shared_ptr<void> sessionDictationSleepObserver;  // absent when null
    std::optional<std::string> transcriptDictationAudioPath;
    double smoothedDictationLevel = 0;
    std::optional<RecordingPrewarmCapture> recordingPrewarmCapture;
};

struct CaptureRecoveryState {
    std::optional<StoreTask<>> captureRecoveryRetryTask;
    std::map<UUID, std::shared_ptr<capture::RecordingCaptureRecoveryCadence>> captureRecoveryCadence;
    // The published pending recovery with the failure its retry restarts from.
    std::shared_ptr<const capture::PendingCaptureRecovery> scheduledCaptureRecovery;
    std::optional<StoreTask<>> captureRecoveryTask;
    std::optional<UUID> captureRecoveryTaskGeneration;
    std::optional<std::chrono::nanoseconds> captureRecoveryDeadline;  // continuous clock
    std::map<UUID, StoreTask<>> captureVerificationTasks;
    std::set<UUID> activeEchoCancellationFailoverSessionIDs;
    std::set<UUID> echoCancellationDisabledSessionIDs;
    std::set<UUID> echoCancellationFallbackTelemetryReportedSessionIDs;
    std::map<UUID, UUID> activeMicrophoneInterruptionGenerationBySessionID;
    std::map<UUID, UUID> pendingMicrophoneFormatRecoveryGenerationBySessionID;
    std::map<UUID, std::shared_ptr<const MicrophoneCaptureInterruption>> pendingMicrophoneCaptureInterruptionsBySessionID;
    std::optional<ActiveRecordingMicrophoneRoute> activeRecordingMicrophoneRoute;
    std::optional<StoreTask<>> automaticMicrophoneRouteSwitchTask;
    std::optional<UUID> automaticMicrophoneRouteSwitchEvaluationToken;
    RemoteEchoCancellationRouteEvaluationScheduler echoCancellationRouteEvaluationScheduler;
    std::set<UUID> pendingEchoCancellationOutputRouteEvaluationSessionIDs;
    std::map<UUID, std::shared_ptr<RemoteEchoCancellationRouteTransitionState>>
        echoCancellationRouteTransitionStateBySessionID;
    std::map<UUID, int> microphoneRouteRetryCountBySessionID;
};

struct NoteGenerationState {
    std::map<UUID, UUID> primaryNoteGenerationTokensBySessionID;
    std::map<UUID, StoreTask<>> primaryNoteGenerationTasksBySessionID;
    std::map<UUID, GenerationSourceSnapshot> primaryGenerationSources;
    bool isReconcilingPendingNoteJobs = false;
    std::map<std::string, StoreTask<>> processNoteMetadataTasks;
    std::map<UUID, bool> deferredPostNoteGenerationFollowUpsBySessionID;
    std::map<UUID, UUID> priorContextGenerationTokensBySessionID;
    std::map<UUID, UUID> priorContextGenerationTokensByClientID;
    std::map<UUID, std::string> priorContextGenerationSourceFingerprintsBySessionID;
    std::map<UUID, StoreTask<>> priorContextGenerationTasksBySessionID;
};

struct DocumentsState {
    std::map<ArtifactGenerationKey, ArtifactGenerationRun> artifactGenerationRuns;
};

struct SessionPrepState {
    std::set<UUID> deferredRunningFormulationInitialisationClientIDs;
    std::set<UUID> attemptedRunningFormulationInitialisationClientIDs;
    std::map<UUID, SessionPrepRun> sessionPrepRuns;
    bool isReconcilingSessionPrepJobs = false;
    bool sessionPrepRecoveryRequested = false;
    bool deferredSessionPrepRecovery = false;
    std::set<std::string> completedSessionPrepSources;
    std::map<UUID, SessionPrepRetryState> sessionPrepRetryStates;
    RetrySleep sessionPrepRetrySleep;
    std::set<UUID> deferredSessionPrepClientIDs;
    std::set<UUID> pendingSessionPrepFormulationSessionIDs;
};

}  // namespace velnor
