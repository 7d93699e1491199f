#pragma once

// Recording control of the session store: the one capture transition gate,
// the capture work queries, the capture start with its rollback or its
// provisional keeping as a paused session, the stop flow and its outcome,
// the teardown of a recording's state, the recording prewarm of the
// transcription worker, and the recovery of capture attempts that were never
// committed. Reached as `store.recording()`; main thread only. Its private
// state lives in recording_control_area_p.h, which only this folder
// includes; the shared recording fields stay in store.recordingControl(),
// store.captureRecovery() and store.dictation().
//
// Every capture transition follows one order: begin (a token, or a refusal
// that means give up and undo one's own marks), then after every suspension
// isCaptureAuthoritative(token, session) before acting again, then end with
// the token on every exit path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"
#include "model/error.h"
#include "model/presentation/session_list.h"
#include "store/alerts.h"
#include "store/services/capture_start.h"
#include "store/services/recording_control.h"
#include "store/store_types.h"

namespace velnor {

class SessionStore;
struct RecordingControlAreaState;
struct SessionRecord;
struct SessionAudioAssetRecord;
struct SessionDiarizationDeferralRecord;
enum class DateTimeDisplayFormat;

// How far a capture start got; the failure handling reads it.
struct CaptureStartProgress {
    std::shared_ptr<SessionRecord> sessionRecord;
    std::shared_ptr<SessionAudioAssetRecord> audioAsset;
    std::optional<Date> startedAt;
    std::optional<capture::RecordingCaptureMetadata> captureMetadata;
    std::optional<capture::RecordingCaptureAttempt> attempt;
    std::optional<capture::RecordingFileSet> files;
    bool recorderOpened = false;  // physical capture began
    std::optional<capture::AudioOutputRouteObservation> outputRoute;
};

// The state a resume or route switch writes back when its new capture fails.
struct PausedRecordingRouteSnapshot {
    std::optional<ActiveRecordingMicrophoneRoute> activeRoute;
    std::optional<uint32_t> coordinatorMicrophoneDeviceID;
    std::vector<RecordingSegmentMetadata> recordingSegments;
    std::string sessionStateRaw;
    std::optional<double> recordingAccumulatedDurationSeconds;
    std::optional<Date> recordingActiveStartedAt;
    std::optional<Date> recordingPausedAt;
    std::optional<int64_t> durationSeconds;
    Date sessionUpdatedAt;
    std::string therapistTrackStatusRaw;
    std::string clientTrackStatusRaw;
    int64_t captureSampleRate = 0;
    int64_t captureChannelCount = 0;
    std::optional<int64_t> startedAtHostTime;
    std::optional<int64_t> endedAtHostTime;
};

// The alert of a start refused or unconfirmed by a permission.
struct CaptureStartFailurePresentation {
    std::string title;
    std::string message;
    std::optional<AppErrorAlertContext::RecoveryAction> recoveryAction;
    bool allowsRecoveryDeferral = false;
    bool operator==(const CaptureStartFailurePresentation&) const = default;
};
// A presentation for the permission cases of RecordingStartError; none for
// every other error. Pure.
std::optional<CaptureStartFailurePresentation> captureStartFailurePresentation(const std::exception_ptr& error,
                                                                              bool screenCapturePreflightGranted);

class UncommittedCaptureAttemptRecoveryError : public velnor::Error {
public:
    enum class Kind { manifestSlotConflict, identityMismatch };
    UncommittedCaptureAttemptRecoveryError(Kind kind, std::string message);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Turns the audio of an attempt that was never committed into a closed
// segment of the records (echo cancellation disabled; the raw microphone
// where the attempt asked for echo cancellation). False when there is
// nothing to recover; throws when the attempt does not fit the records.
// Changes the records only; the caller saves.
bool recoverUncommittedCaptureAttempt(SessionRecord& session, SessionAudioAssetRecord& asset,
                                      const capture::RecordingCaptureAttempt& attempt,
                                      const capture::RecordingFileSet& files, Date recoveryDate,
                                      bool microphoneOnlyAllowed, DateTimeDisplayFormat titleFormat);

// Switches committed segments whose echo cancellation was still running
// when Velnor ended to their raw microphone file. Changes the record only.
struct UnfinalizedEchoCancellationRecovery {
    bool changed = false;
    bool transcriptionCheckpointResetNeeded = false;
};
UnfinalizedEchoCancellationRecovery recoverUnfinalizedEchoCancellation(SessionAudioAssetRecord& asset,
                                                                      std::optional<Date> startDate);

// "remote", "in_person", "dictated".
std::string sessionModeLabel(SessionRecordingMode mode);

class RecordingControlArea {
public:
    explicit RecordingControlArea(SessionStore& store);
    ~RecordingControlArea();
    RecordingControlArea(const RecordingControlArea&) = delete;
    RecordingControlArea& operator=(const RecordingControlArea&) = delete;

    // ------------------------------------------------------------ capture transition gate
    SessionCaptureTransitionGate& gate() noexcept;
    std::optional<UUID> beginCaptureTransition(SessionCaptureTransitionKind kind, const UUID& sessionID);
    void endCaptureTransition(const UUID& token);
    bool isCaptureAuthoritative(const UUID& token, const UUID& sessionID, const platform::async::CancellationToken& task = {});
    bool allowsBackgroundSpeechProcessing() const;
    // Sets the one-way termination request and marks the active transition's and recording's sessions as shutting down.
    void requestApplicationTermination();

    // ------------------------------------------------------------ capture work queries
    bool isRecordingInProgress() const;
    bool hasActiveCaptureWork() const;
    std::optional<SessionListItem> activeCaptureSessionItem() const;
    std::optional<RecordingInterruptionNotice> visibleRecordingInterruption() const;
    bool canResumeInterruptedRecording() const;
    std::optional<int64_t> activeRecordingElapsedSeconds(const UUID& sessionID, Date now) const;
    void presentRecordingAlreadyInProgressAlert();
    QCoro::Task<void> runDeferredWorkAfterCapture();

    // ------------------------------------------------------------ capture start
    QCoro::Task<void> startTranscription(UUID sessionID, SessionRecordingMode mode);
    QCoro::Task<void> startSessionCapture(UUID sessionID, SessionRecordingMode mode);
    QCoro::Task<void> runCaptureStart(UUID token, UUID sessionID, bool captureMicrophone, bool captureSystemAudio, SessionRecordingMode mode, RecordingCapturePipeline pipeline, std::shared_ptr<capture::RecordingStartupDiagnostics> diagnostics, std::shared_ptr<CaptureStartProgress> progress);
    QCoro::Task<void> resolveProvisionalCapture(UUID sessionID, std::shared_ptr<CaptureStartProgress> progress, bool captureMicrophone, bool captureSystemAudio, SessionRecordingMode mode, bool cancelSpeechWork);
    QCoro::Task<void> rollBackCaptureAttempt(capture::RecordingCaptureAttempt attempt, capture::RecordingFileSet files, std::string reason);
    QCoro::Task<void> rollBackRecordingCapture(UUID sessionID, capture::RecordingFileSet files, std::optional<capture::RecordingCaptureAttempt> attempt, std::string reason);
    void commitStartedCaptureSegment(SessionRecord& session, SessionAudioAssetRecord& asset, const capture::RecordingFileSet& files, const capture::RecordingCaptureMetadata& metadata, bool captureMicrophone, bool captureSystemAudio, SessionRecordingMode mode, const std::optional<capture::AudioOutputRouteObservation>& outputRoute, Date startedAt);
    void activateRecordingDurationAnchor(const UUID& sessionID, Date activeStartedAt, double accumulatedSeconds);
    std::shared_ptr<SessionDiarizationDeferralRecord> clearDiarizationDeferral(const UUID& sessionID);
    QCoro::Task<capture::AudioOutputRouteObservation> validatedOutputRouteObservation();
    std::optional<capture::RecordingCommittedAudioExtent> recordingDriverCommittedExtent(RecordingCaptureTrack track) const;
    void warnAboutLowStorageAtStart(std::optional<int64_t> capacity, int64_t minimum, int64_t recommended);
    QCoro::Task<void> withCaptureStartupPriority(UUID sessionID, std::function<QCoro::Task<void>()> operation);
    QCoro::Task<void> startLiveTranscription(UUID sessionID, int64_t segmentIndex, capture::RecordingFileSet files, capture::RecordingCaptureMetadata metadata, bool captureMicrophone, bool captureSystemAudio);
    void selectTranscriptTabIfSelected(const UUID& sessionID);
    QCoro::Task<void> presentCaptureErrorAlert(std::exception_ptr error);
    SessionRecordingMode userSelectedRecordingMode(const UUID& sessionID);

    // ------------------------------------------------------------ stop
    void stopActiveCaptureSession();
    void requestStopConfirmation(const UUID& sessionID);
    QCoro::Task<void> stopSession(UUID sessionID);
    QCoro::Task<bool> reportRecordingStopTelemetry(capture::RecordingStopMetadata stop, std::shared_ptr<SessionRecord> session, std::shared_ptr<SessionAudioAssetRecord> asset, UUID sessionID, Date stopDate, int64_t durationSeconds);
    int64_t recordedAudioDuration(const SessionRecord& session, const SessionAudioAssetRecord* asset, Date end, bool wasRecording) const;

    // ------------------------------------------------------------ teardown, provisional captures, snapshots
    void clearActiveRecordingState(const UUID& sessionID);
    void finishSessionCaptureBookkeeping(bool prewarmSettled, const std::optional<UUID>& prewarmID, const UUID& sessionID, const UUID& token);
    QCoro::Task<capture::RecordingStopMetadata> stopCaptureSegmentForRestart(UUID sessionID, bool captureFailed, std::string endReason);
    QCoro::Task<bool> settleProvisionalCapture(UUID sessionID, std::shared_ptr<SessionRecord> session, std::shared_ptr<SessionAudioAssetRecord> asset, capture::RecordingFileSet files, std::optional<capture::RecordingCaptureAttempt> attempt, capture::RecordingStopMetadata stop, std::optional<RecordingMicrophoneRouteWarning> routeWarning);
    PausedRecordingRouteSnapshot makePausedRecordingRouteSnapshot(const SessionRecord& session, const SessionAudioAssetRecord& asset) const;
    void restorePausedRecordingRouteSnapshot(const PausedRecordingRouteSnapshot& snapshot, SessionRecord& session, SessionAudioAssetRecord& asset);
    QCoro::Task<void> saveAndReload();
    QCoro::Task<void> completeCaptureAttempt(capture::RecordingCaptureAttempt attempt);

    // ------------------------------------------------------------ recording prewarm
    QCoro::Task<void> beginRecordingPrewarm(UUID sessionID, RecordingPrewarmSource source);
    QCoro::Task<void> endRecordingPrewarm(UUID sessionID, std::optional<RecordingPrewarmSource> source, bool handOff);
    void cancelRecordingPrewarm(const UUID& sessionID, const std::optional<RecordingPrewarmSource>& source);
    void cancelHandedOffRecordingPrewarm(const std::optional<UUID>& prewarmID, const UUID& sessionID);
    void releaseIdleTranscriptionWarmLease();
    QCoro::Task<RecordingASRPrewarmConditions> recordingPrewarmConditions(UUID prewarmID, UUID sessionID, RecordingPrewarmSource source);

    // ------------------------------------------------------------ launch recovery
    // Settles the capture-attempt journal of every session after a relaunch:
    // discard-pending attempts are discarded again, attempts already in their
    // session's manifest are completed, and uncommitted ones with audio on
    // disk become a closed segment of the session, which is saved; the
    // attempt is then completed. True when a session was recovered.
    bool recoverCaptureAttemptJournal();

    RecordingControlAreaState& state() noexcept;

private:
    QCoro::Task<void> runStopSession(UUID sessionID);
    void reportStartFailure(capture::RecordingStartupDiagnostics& diagnostics, const std::exception_ptr& error);
    QCoro::Task<void> finishCaptureStart(UUID token, UUID sessionID, bool recorderOpened);
    QCoro::Task<capture::AudioOutputRouteObservation> probeOutputRoute();

    SessionStore& store_;
    std::unique_ptr<RecordingControlAreaState> d_;
};

}  // namespace velnor
