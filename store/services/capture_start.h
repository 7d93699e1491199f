#pragma once

// What the store uses of capture start and dictation: the dictation driver,
// the capture start-up priority, and the neighbours a capture start and stop
// reach (live speech, the transcription worker's recording prewarm, the
// recordings layout, the output route and the capture health record).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "model/presentation/session_detail.h"
#include "capture/driver/capture_startup_priority_gate.h"
#include "capture/files/local_file_store.h"
#include "store/services/recording_driver.h"

namespace velnor {

struct RecordingCaptureFailure;
namespace capture {
class RecordingStartupDiagnostics;
class CaptureHealthTelemetry;
}

// Stops a capture when the volume runs low.
struct RecordingStorageSafeguard {
    int64_t minimumFreeBytes = 268'435'456;  // 256 MiB
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    // Free bytes of the volume holding a path; absent when unknown.
    std::function<std::optional<int64_t>(const std::string& path)> availableBytes;
};

// What a dictation capture's start-up frame check found.
struct DictationFrameVerification {
    enum class Outcome { stable, fileWriteFailed, formatChanged, unstable, noFrames, noCommittedFileFrames };
    Outcome outcome = Outcome::noFrames;
    std::optional<std::string> message;  // fileWriteFailed
};

// Records the microphone of one session dictation into one file; one
// capture at a time. The capture operations default to "not available"
// (a start fails, nothing is verified, a stop has nothing to stop).
class DictationRecordingDriver {
public:
    virtual ~DictationRecordingDriver() = default;
    virtual void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) = 0;
    virtual void setLevelHandler(std::function<void(double level)> handler) = 0;
    virtual void setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) = 0;
    virtual void setInputFormatChangeHandler(std::function<void()> handler) = 0;
    // Begins the capture; a busy driver refuses with "Dictation capture is
    // still active.". A failed or superseded start stops what it began.
    virtual QCoro::Task<void> start(std::optional<std::string> microphoneFile, int attempt,
                                    RecordingCapturePipeline pipeline);
    virtual QCoro::Task<DictationFrameVerification> verifyStartupFrames(bool checkFileWriteFailure,
                                                                        double timeoutSeconds);
    // Never fails; concurrent stops share one. With nothing active, the last
    // capture's diagnostics.
    virtual QCoro::Task<capture::RecorderWriteDiagnostics> stop();
    // Seconds committed by the last or running capture; none when unknown.
    virtual std::optional<double> committedDurationSeconds() const { return std::nullopt; }
    virtual void setStartupDiagnostics(std::shared_ptr<capture::RecordingStartupDiagnostics>) {}
    // The input its microphone recorder opens; none: the system default.
    virtual void setMicrophoneDeviceID(std::optional<uint32_t> /*deviceID*/) {}
    // The capture health record of a running system-managed capture; none
    // for a legacy capture or when nothing runs.
    virtual std::shared_ptr<capture::CaptureHealthTelemetry> captureHealthForActiveSegment() const { return nullptr; }
};

// How a session is recorded (remote, inPerson, dictation), as durable
// transcription defines it (speech/durable/durable_records.h).
enum class SessionRecordingMode;
// What a recording prewarm may do, as the lease coordinator defines it
// (speech/transcription_service/transcription_worker_lease_coordinator.h).
struct RecordingASRPrewarmConditions;

// One track handed to live transcription and diarization.
struct LiveSpeechTrackInput {
    RecordingCaptureTrack track = RecordingCaptureTrack::microphone;
    std::string audioPath;
    double timelineOffsetSeconds = 0;
    // The frames the driver has committed so far; asked on the main thread.
    std::function<std::optional<capture::RecordingCommittedAudioExtent>()> committedExtent;
};

// Live transcription, live diarization and the transcription worker's lease
// coordinator, as capture start and stop use them. Until speech
// orchestration provides them nothing is opened: the live operations answer
// false (not opened) and the session is transcribed after the stop; the
// cancellations and seals have nothing to act on.
class RecordingSpeechServices {
public:
    virtual ~RecordingSpeechServices() = default;
    // Opens the session's durable transcription run under the recordings
    // folder and, for the legacy pipeline, its live diarization session (a
    // system-managed capture aborts any live diarization instead). True when
    // opened; errors are thrown.
    virtual QCoro::Task<bool> beginLiveSpeechSession(UUID /*sessionID*/, SessionRecordingMode /*mode*/,
                                                     std::string /*recordingsDirectory*/, bool /*legacyPipeline*/) {
        co_return false;
    }
    // False while an earlier session's diarization worker retirement is unconfirmed.
    virtual QCoro::Task<bool> canBeginLiveDiarization() { co_return true; }
    // Registers a started segment's tracks (system audio first) with live
    // transcription; true when registered; errors are thrown.
    virtual QCoro::Task<bool> registerLiveTranscriptionSegment(UUID /*sessionID*/, int64_t /*segmentIndex*/,
                                                               SessionRecordingMode /*mode*/,
                                                               std::string /*recordingsDirectory*/,
                                                               std::vector<LiveSpeechTrackInput> /*tracks*/) {
        co_return false;
    }
    // The same for live diarization.
    virtual QCoro::Task<bool> beginLiveDiarizationSegment(UUID /*sessionID*/, int64_t /*segmentIndex*/,
                                                          SessionRecordingMode /*mode*/,
                                                          std::vector<LiveSpeechTrackInput> /*tracks*/) {
        co_return false;
    }
    // Hands the segment's live microphone transcription over to another
    // file (the raw microphone after an echo-cancellation failure). Until
    // speech orchestration provides it there is no hand-off: it throws
    // AreaUnavailableError, and the caller falls back to transcribing after
    // the stop.
    virtual QCoro::Task<void> replaceLiveMicrophoneTrack(UUID /*sessionID*/, int64_t /*segmentIndex*/,
                                                         LiveSpeechTrackInput /*input*/);
    // Seals the session's live transcription and diarization segments
    // ("stopped", "paused", ...).
    virtual QCoro::Task<void> sealLiveSegments(UUID /*sessionID*/, std::string /*reason*/) { co_return; }
    // Cancels the session's dictation processing, durable transcription run
    // (discarding its checkpoint when asked), live diarization and preview.
    virtual QCoro::Task<void> cancelLocalSpeechProcessing(UUID /*sessionID*/, bool /*discardCheckpoint*/) {
        co_return;
    }
    // Lets the diarization controller open its resource wait window.
    virtual QCoro::Task<void> openResourceWaitWindow(UUID /*sessionID*/) { co_return; }
    // Whether the diarization controller holds (or is retiring) its worker.
    virtual QCoro::Task<bool> diarizationHoldsWorker() { co_return false; }

    // The lease coordinator's recording prewarm.
    using PrewarmConditions = std::function<QCoro::Task<RecordingASRPrewarmConditions>()>;
    virtual QCoro::Task<void> beginRecordingPrewarm(UUID /*prewarmID*/, UUID /*sessionID*/,
                                                    PrewarmConditions /*conditions*/) {
        co_return;
    }
    // With hand-off a prewarm still loading is kept for final transcription.
    virtual QCoro::Task<void> endRecordingPrewarm(UUID /*prewarmID*/, bool /*handOff*/) { co_return; }
    // Cancels the coordinator's prewarm when it still has this id (and, with
    // handedOffOnly, this session and the hand-off phase).
    virtual QCoro::Task<void> cancelRecordingPrewarm(UUID /*prewarmID*/, std::optional<UUID> /*handedOffSession*/) {
        co_return;
    }
    virtual QCoro::Task<void> releaseWarmLeaseIfIdle() { co_return; }
    // Cancels whatever recording prewarm the coordinator still holds (quitting).
    virtual QCoro::Task<void> cancelHeldRecordingPrewarm() { co_return; }
};

// What recording control needs beyond the store's other inputs.
struct RecordingControlServices {
    std::shared_ptr<RecordingSpeechServices> speech = std::make_shared<RecordingSpeechServices>();
    // The capture start-up priority; the process's one gate when absent.
    capture::CaptureStartupPriorityGate* priorityGate = nullptr;
    // The recordings layout and capture-attempt journal. Without it no
    // capture can start: the start fails with "not available".
    std::optional<capture::LocalFileStore> files;
    // The capture health record of one start (context properties, microphone
    // and system audio expected); absent: none is kept.
    std::function<std::shared_ptr<capture::CaptureHealthTelemetry>(const std::map<std::string, std::string>& context,
                                                                   bool microphoneExpected, bool systemExpected)>
        makeCaptureHealth;
    // The current output route; absent or failing: unknown.
    std::function<QCoro::Task<capture::AudioOutputRouteObservation>()> currentOutputRoute;
    // The microphones in listing order; none when the listing failed.
    // Absent: no listing, so a microphone refresh gives up.
    std::function<QCoro::Task<std::optional<std::vector<AudioInputDevicePresentation>>>()> listInputDevices;
    // Reads an environment variable; the process environment when absent.
    std::function<std::optional<std::string>(const std::string& name)> environment;
};

}  // namespace velnor
