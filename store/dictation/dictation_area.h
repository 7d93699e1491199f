#pragma once

// Session dictation in the session store: a short spoken summary recorded
// into an existing session by the microphone alone, kept as saved audio in
// its own folder for up to seven days, transcribed locally and committed to
// the session. Reached as `store.dictations()`; main thread only. Its state
// is store.dictation() (the published dictation values live on the store).
//
// A dictation run is one SessionDictationRecord and one folder:
//   capturing -> transcribing -> committed (then purged)
//                            \-> noWordsRecognised | failed (kept for retry)
// failed/noWordsRecognised expire after the retention window and are purged;
// only the recovery pass enforces expiry.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "model/error.h"
#include "platform/foundation/date.h"
#include "platform/foundation/uuid.h"
#include "store/services/dictation.h"
#include "store/store_task.h"

namespace velnor {

class SessionStore;
struct SessionRecord;
struct SessionDictationRecord;

// The stage a dictation start reached; its analytics value is the snake_case
// raw value ("recorder_start", ...).
enum class DictationStartupStage { recorderStart, audioReadiness, transcriptionTrack };
// Why a dictation start ended; raw values "ready", "recorder_start_failed", ...
enum class DictationStartupReason {
    ready,
    recorderStartFailed,
    noInputFrames,
    noCommittedFrames,
    fileWriteFailed,
    inputFormatChanged,
    unstableTimeline,
    transcriptionTrackFailed,
    captureSuperseded,
    cancelled,
};
std::string dictationStartupReasonLabel(DictationStartupReason reason);
std::string dictationStartupStageLabel(DictationStartupStage stage);

// A dictation start that failed at or after the recorder start.
class DictationStartupFailure : public Error {
public:
    DictationStartupFailure(DictationStartupReason reason, std::string message);
    DictationStartupReason reason() const noexcept { return reason_; }

private:
    DictationStartupReason reason_;
};

// The analytics class of the microphone a capture uses.
enum class AudioInputTelemetryRoute { builtIn, bluetoothHeadset, wiredHeadset, external, virtualDevice, unknown };
// "built_in", ...; none: "not_applicable".
std::string audioInputTelemetryRouteLabel(std::optional<AudioInputTelemetryRoute> route);
// The properties of "dictation_capture_startup_result".
std::map<std::string, std::string> dictationStartupAnalyticsProperties(DictationStartupStage stage,
                                                                      DictationStartupReason reason,
                                                                      std::optional<AudioInputTelemetryRoute> route,
                                                                      double elapsedSeconds);

class DictationArea {
public:
    static constexpr double kRetentionSeconds = 604'800;

    explicit DictationArea(SessionStore& store);
    ~DictationArea();
    DictationArea(const DictationArea&) = delete;
    DictationArea& operator=(const DictationArea&) = delete;

    // ------------------------------------------------------------ start and stop
    // The toolbar's dictate command; every outcome shows in published state, alerts and analytics.
    QCoro::Task<void> startSessionDictation(UUID sessionID);
    QCoro::Task<void> stopSessionDictation(UUID sessionID);
    // Permission (and, for the legacy pipeline, availability) of the microphone; false when the transition lost its authority.
    QCoro::Task<bool> prepareDictationMicrophone(UUID sessionID, UUID token, RecordingCapturePipeline pipeline);
    // The selected (else default) microphone's class; none for a capture without microphone.
    std::optional<AudioInputTelemetryRoute> microphoneTelemetryRoute(bool capturesMicrophone) const;

    // ------------------------------------------------------------ lifecycle
    // The failure transition, unsaved; whether the state changed from something other than failed.
    bool markDictationFailed(const UUID& sessionID, const UUID& dictationID, const std::string& message, const std::optional<std::string>& integrityMessage);
    // The guarded, saved and reported failure every failure path calls.
    void recordDictationFailure(const UUID& sessionID, const UUID& dictationID, const std::string& message, const std::optional<std::string>& integrityMessage);
    // transcribing -> noWordsRecognised, unsaved; a cancellation when the record is not this transcribing run.
    void markDictationNoWordsRecognised(const UUID& sessionID, const UUID& dictationID);
    // retryUntil = (endedAt, else startedAt) + the retention window.
    static void ensureDictationRetryDeadline(SessionDictationRecord& record);
    // The expiry transition, unsaved; the caller saves and purges.
    static void expireSavedDictation(SessionDictationRecord& record, bool endedWithoutWords, SessionRecord* session);
    // Removes the saved audio, then the record when it still is this dictation.
    QCoro::Task<void> purgeSessionDictation(UUID sessionID, UUID dictationID);
    void finishDictationProcessing(const UUID& sessionID, const UUID& dictationID);

    // Ends every capturing or processing dictation as interrupted when Velnor closes; never throws.
    QCoro::Task<void> interruptDictationsForTermination();

    // ------------------------------------------------------------ recovery and retry
    // Brings every record no live operation owns back into the state machine, enforces expiry, publishes the saved sets.
    QCoro::Task<void> recoverInterruptedDictations();
    // The transcription retry of a session with a saved dictation; never throws.
    QCoro::Task<void> retrySavedDictationTranscription(UUID sessionID);
    // A new manual retry attempt, announced with "transcription_retry_requested".
    DictationTranscriptionAttempt trackTranscriptionAttempt(const UUID& sessionID);
    // The given attempt, else the session's open one, else a new one with the
    // trigger; kept as the session's open attempt. Newly kept: announced with
    // "transcription_started".
    DictationTranscriptionAttempt registerTranscriptionAttempt(const UUID& sessionID,
                                                               DictationTranscriptionAttempt::Trigger trigger,
                                                               std::optional<DictationTranscriptionAttempt> attempt);

    // ------------------------------------------------------------ transcription
    // Transcribes the saved audio and commits it to the session; never throws.
    QCoro::Task<void> transcribeSavedDictation(UUID sessionID, UUID dictationID, std::optional<DictationTranscriptionAttempt> attempt);
    QCoro::Task<void> commitDictationTranscriptAndLaunchNote(UUID sessionID, UUID dictationID, std::string text);
    // The dictation's one segment: its microphone file, no system audio.
    RecordingSegmentMetadata makeDictationSegmentMetadata(const SessionDictationRecord& record) const;

    // ------------------------------------------------------------ capture support and failures
    void clearActiveDictationState();
    void handleSystemSleepDuringDictation();
    void handleDictationLevel(double level);
    // Stops a listening dictation after a capture problem and records it failed; never throws.
    QCoro::Task<void> failSessionDictationCapture(std::string message);
    // The same as a task of its own, as the driver's problem handlers start it.
    void scheduleDictationCaptureFailure(std::string message);

    // ------------------------------------------------------------ session subtitle
    // Writes the user's subtitle (trimmed; blank clears it) so a generated one no longer replaces it; no save. None for an unknown session.
    std::shared_ptr<SessionRecord> applySessionSubtitle(const UUID& sessionID, const std::string& text);
    // Copies the record's subtitle and date into the published lists.
    void refreshListedSessionSubtitle(const UUID& sessionID, const SessionRecord& record);

    DictationTranscription& transcription() const;
    // Whether every task this area started has ended.
    bool tasksFinished() const;

private:
    QCoro::Task<void> reloadIgnoringErrors();
    void trackDictationFailure(const UUID& sessionID, const std::string& message, bool integrityFailure);
    void trackRetryRefusal(const UUID& sessionID, const DictationTranscriptionAttempt& attempt, const std::string& reason);

    // Starts store work as a task of its own on the main thread; it does
    // nothing once the store is gone.
    void startTask(std::function<QCoro::Task<void>(SessionStore&)> work);

    SessionStore& store_;
    std::vector<StoreTask<>> tasks_;
    int pendingTaskStarts_ = 0;
};

// The meter's smoothing of a new level against the previous one.
double dictationMeterLevelSmoothing(double previous, double level);

}  // namespace velnor
