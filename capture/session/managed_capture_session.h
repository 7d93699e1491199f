#pragma once

// One capture run of the system-managed back end: the microphone through the
// platform audio recorder (48 kHz mono 16-bit PCM) and, when wanted, system
// audio through the system-audio recorder, each into its CAF file.
//
// A session is used once: one start, one stop. It lives on the main thread
// (its methods are coroutines run there; state is re-checked after every
// await). Recorder callbacks arrive on the recorders' threads and only touch
// the events object, under its lock; `onFailure` runs on the reporting
// thread, outside the lock, so receivers hop to their own thread.
//
// Start: registers the generation in the start priority gate and the speech
// admission, checks storage and destinations, starts the storage guard,
// the microphone (and the level meter), then system audio, and waits until
// every expected track has committed audio (at least 3 s). Any failure
// stops the session before the error is thrown.
// Running: the storage guard, level meter and stall watch loops run.
// Stop: once; later and concurrent callers get the same record. It waits
// for a start still in progress, stops both recorders, reads the files,
// sends the closing health event and removes both registrations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"
#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "platform/async/continuation.h"
#include "platform/async/shared_task.h"
#include "platform/async/task_handle.h"
#include "platform/foundation/uuid.h"

namespace platform::foundation {
class Clock;
}
namespace platform::audio {
class AudioRecorder;
class AudioRecorderFactory;
}  // namespace platform::audio

namespace velnor {
class LocalSpeechResourceAdmission;
}

namespace velnor::capture {

class CaptureStartupPriorityGate;
class RecordingLiveAudioMeters;
class RecordingStartupDiagnostics;
class SystemAudioRecording;

inline constexpr const char* kNativeMicrophoneErrorDomain = "Velnor.NativeMicrophone";
inline constexpr const char* kLowStorageStopMessage =
    "Recording stopped because free storage is low. Velnor preserved the recorded audio for recovery.";
inline constexpr const char* kSystemAudioIncompleteMessage = "System audio could not be saved completely.";

// The failure bookkeeping shared with the recorders' callbacks: the first
// failure of a capture is reported, and only before the stop began; a later
// out-of-space failure replaces a first failure of another kind once,
// silently.
class AppleManagedCaptureEvents {
public:
    struct Snapshot {
        bool stopping = false;        // the stop has begun
        bool writerFinished = false;  // the system-audio writer ended
        std::optional<RecordingCaptureFailure> firstFailure;
        std::optional<RecordingCaptureInterruption> interruption;  // of the system track
        bool microphoneWriterFailed = false;
        bool systemWriterFailed = false;
        bool operator==(const Snapshot&) const = default;
    };
    using FailureHandler = std::function<void(const RecordingCaptureFailure&)>;

    // hostTime reads the host clock (interruptions are stamped with it).
    AppleManagedCaptureEvents(FailureHandler onFailure, std::function<uint64_t()> hostTime);

    // The microphone recorder's callbacks (any thread).
    void audioRecorderEncodeErrorDidOccur(const std::optional<platform::foundation::PlatformError>& error);
    void audioRecorderDidFinishRecording(bool successfully);
    // The system-audio recorder's failures, and the stop's lost buffers.
    void noteSystemCaptureFailure(const RecordingCaptureFailure& failure);
    void noteMicrophoneStall();

    Snapshot snapshot() const;
    bool hasFirstFailure() const;
    void markStopping();
    void markWriterFinished();
    // Lost system-audio buffers found at the stop: the system writer counts
    // as failed (never reported, the stop has begun).
    void noteLostSystemBuffers(const RecordingCaptureFailure& failure);

private:
    using Guard = std::lock_guard<std::mutex>;
    bool noteManagedRecorderFailure(const Guard&, const RecordingCaptureFailure& failure, bool writerFailure,
                                    bool systemTrack);
    void record(const RecordingCaptureFailure& failure, bool writerFailure, bool systemTrack);

    mutable std::mutex lock_;
    Snapshot value_;
    const FailureHandler onFailure_;
    const std::function<uint64_t()> hostTime_;
};

class AppleManagedCaptureSession : public std::enable_shared_from_this<AppleManagedCaptureSession> {
public:
    struct Started {
        std::optional<uint64_t> microphoneHostTime;
        std::optional<uint64_t> systemHostTime;
        uint64_t earliestHostTime = 0;
        bool operator==(const Started&) const = default;
    };

    struct Stopped {
        uint64_t endedAtHostTime = 0;
        AppleManagedCaptureEvents::Snapshot events;
        std::optional<RecordingStorageStop> storageStop;
        std::optional<RecordingTrackFileMetadata> microphoneMetadata;
        std::optional<RecordingTrackFileMetadata> systemMetadata;
        RecorderWriteDiagnostics systemWriteDiagnostics;
    };

    struct Configuration {
        platform::foundation::UUID generation;
        RecordingFileSet files;
        bool microphoneExpected = true;
        bool systemExpected = false;
        std::shared_ptr<RecordingLiveAudioMeters> meters;  // optional
        RecordingStorageSafeguard safeguard;
        std::function<void(double)> onMicrophoneLevel;  // optional
        std::function<void(const RecordingCaptureFailure&)> onFailure;
        std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics;  // optional
        std::shared_ptr<SystemAudioRecording> systemRecorder;
        std::shared_ptr<platform::audio::AudioRecorderFactory> microphoneRecorders;
        LocalSpeechResourceAdmission* resourceAdmission = nullptr;  // none: no admission to tell
        CaptureStartupPriorityGate* priorityGate = nullptr;         // none: the shared gate
        std::shared_ptr<platform::foundation::Clock> clock;         // none: the system clock
        // Ask the shared route sampler for a sample at the start (not under tests).
        bool requestsRouteSample = true;
    };

    static constexpr double kMinimumReadinessSeconds = 3.0;
    static constexpr std::chrono::milliseconds kReadinessPoll{50};
    static constexpr std::chrono::milliseconds kMeterInterval{125};
    static constexpr std::chrono::seconds kStallCheckInterval{1};
    static constexpr std::chrono::seconds kStallThreshold{20};
    static constexpr std::chrono::seconds kSlowPhase{10};

    // Gives the system recorder the meters' system probe and routes its
    // failures to the events object.
    static std::shared_ptr<AppleManagedCaptureSession> create(Configuration configuration);
    ~AppleManagedCaptureSession();

    const platform::foundation::UUID& generation() const { return c_.generation; }
    const std::shared_ptr<AppleManagedCaptureEvents>& events() const { return events_; }

    QCoro::Task<Started> start(double readinessTimeoutSeconds, platform::async::CancellationToken token = {});
    bool verifyCommittedAudio(RecordingCaptureTrack track) const;
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack track) const;
    // Never fails. Labels: "deliberate_shutdown", "capture_failure",
    // "cancelled", "startup_failure", "storage_guard".
    QCoro::Task<Stopped> stop(std::string reason);
    QCoro::Task<void> handleStorageStop(RecordingStorageStop storageStop);
    void checkMicrophoneProgress();
    void startMeterTask();
    QCoro::Task<void> waitForStartup();

    // State, for the coordinator's stop and for tests.
    bool isStarting() const { return starting_; }
    bool hasStop() const { return stopTask_.isValid(); }
    const std::string& stopReason() const { return stopReason_; }
    std::optional<uint64_t> microphoneHostTime() const { return microphoneHostTime_; }

private:
    explicit AppleManagedCaptureSession(Configuration configuration);

    QCoro::Task<Started> runStart(double readinessTimeoutSeconds, platform::async::CancellationToken token);
    QCoro::Task<Started> readiness(double readinessTimeoutSeconds, platform::async::CancellationToken token);
    QCoro::Task<Stopped> shutdown(uint64_t endedAtHostTime);
    QCoro::Task<Stopped> completeStop(uint64_t endedAtHostTime);
    void finishStartup();
    void throwIfStopping(const platform::async::CancellationToken& token) const;
    platform::async::TaskHandle<void> startWatchdog(bool startup);
    std::optional<RecordingTrackFileMetadata> microphoneFile() const;
    bool microphoneReady() const;
    bool systemReady() const;
    void meterRound(const platform::foundation::UUID& captureID);
    uint64_t hostNow() const;
    std::chrono::nanoseconds continuousNow() const;
    void registerCapture();
    void unregisterCapture();
    std::shared_ptr<class CaptureHealthTelemetry> health() const;

    const Configuration c_;
    const std::shared_ptr<platform::foundation::Clock> clock_;
    CaptureStartupPriorityGate& gate_;
    std::shared_ptr<AppleManagedCaptureEvents> events_;
    std::optional<double> stopBegan_;  // raw monotonic seconds
    std::string stopReason_ = "deliberate_shutdown";
    std::unique_ptr<platform::audio::AudioRecorder> microphone_;
    std::optional<uint64_t> microphoneHostTime_;  // just before the microphone records
    platform::async::TaskHandle<void> guardTask_, meterTask_, healthTask_;
    std::optional<platform::async::CancellationSource> systemStartTask_;  // the system start in flight
    int64_t lastMicrophoneFrames_ = 0;
    std::chrono::nanoseconds lastMicrophoneProgress_;  // continuous clock
    platform::async::SharedTask<Stopped> stopTask_;
    std::optional<RecordingStorageStop> storageStop_;
    bool starting_ = false;
    std::vector<platform::async::Continuation<void>> startupWaiters_;
    bool registered_ = false;  // in the gate's and the admission's sets
};

}  // namespace velnor::capture
