#pragma once

// The one seam between the session store and audio capture. The store holds
// one driver and reaches capture only through it, on the main thread:
//   1. once, assign the five handlers (each starts as a closure that does
//      nothing, so a back end may call one nobody assigned);
//   2. before each start, assign startupDiagnostics and the automatic
//      recovery deadline, optionally prewarm or prepare;
//   3. startRecording; isRecording turns true only when it succeeds;
//   4. while recording, the queries and committed extents; handlers fire;
//   5. stopRecording, which never fails (afterCaptureFailure true after a
//      reported failure); without a capture it returns the empty stop record.
// A conformer holds at most one capture; a second start is refused with
// RecordingStartError::recorderUnavailable.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "capture/driver/capture_metadata.h"
#include "capture/files/local_file_store.h"

namespace velnor::capture {

class RecordingStartupDiagnostics;
class CaptureHealthTelemetry;
class RecordingLiveAudioMeters;

inline constexpr const char* kRecordingAlreadyInProgress = "A recording is already in progress.";
inline constexpr const char* kCaptureBackendMismatch = "The capture backend does not match its saved attempt.";
inline constexpr const char* kCaptureAttemptStillActive = "A capture attempt is still active.";

// The five handlers a conformer owns; every one starts as a no-op.
struct RecordingDriverHandlers {
    std::function<void(const SystemAudioCaptureEvent&)> systemAudioCaptureEventHandler = [](const auto&) {};
    std::function<void(const RecordingCoordinatorFailure&)> recordingDidFail = [](const auto&) {};
    std::function<void(const RecordingEchoCancellationFailover&)> echoCancellationDidFailOpen = [](const auto&) {};
    std::function<void(const MicrophoneCaptureInterruption&)> microphoneCaptureDidStall = [](const auto&) {};
    std::function<void(const MicrophoneRouteRecoveryRequest&)> microphoneRouteRecoveryRequested = [](const auto&) {};
};

using OutputRouteProbe = std::function<QCoro::Task<AudioOutputRouteObservation>()>;

class SessionRecordingDriving {
public:
    virtual ~SessionRecordingDriving() = default;

    virtual RecordingCapturePipeline capturePipeline() const = 0;
    virtual bool usesSystemManagedCapture() const = 0;
    virtual std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics() const = 0;
    virtual void setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> diagnostics) = 0;
    virtual std::shared_ptr<CaptureHealthTelemetry> activeCaptureHealth() const = 0;
    virtual void setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Assigning replaces a handler; an empty function becomes a no-op again.
    virtual RecordingDriverHandlers& handlers() = 0;
    // The probes every back end publishes live levels into; none when the
    // driver meters nothing.
    virtual std::shared_ptr<RecordingLiveAudioMeters> liveAudioMeters() const { return nullptr; }
    virtual std::optional<uint32_t> microphoneDeviceID() const = 0;
    virtual void setMicrophoneDeviceID(std::optional<uint32_t> deviceID) = 0;
    virtual bool isRecording() const = 0;
    virtual std::optional<UUID> captureGeneration() const = 0;
    virtual RecordingEchoCancellationMode echoCancellationMode() const = 0;
    virtual bool activeCaptureIncludesMicrophone() const = 0;
    virtual bool activeCaptureIncludesSystemAudio() const = 0;

    virtual QCoro::Task<void> prewarmMicrophoneRoute(double timeoutSeconds) = 0;
    virtual QCoro::Task<void> prepareCapture(bool systemManaged, double timeoutSeconds) = 0;
    virtual QCoro::Task<RecordingCaptureMetadata> startRecording(const RecordingFileSet& files, bool recordMicrophone,
                                                                 bool recordSystemAudio,
                                                                 RecordingEchoCancellationMode requestedMode,
                                                                 OutputRouteProbe outputRouteProbe,
                                                                 double readinessTimeoutSeconds) = 0;
    virtual QCoro::Task<RecordingStopMetadata> stopRecording(bool afterCaptureFailure) = 0;
    virtual std::optional<RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack track) const = 0;
    virtual QCoro::Task<bool> verifyCommittedAudio(RecordingCaptureTrack track) = 0;
    virtual std::optional<RecordingCommittedAudioExtent> committedRawMicrophoneExtent() const = 0;
    virtual bool commitEchoCancellationFailover(const RecordingEchoCancellationFailover& failover) = 0;
};

// Calls a handler, or nothing when it was cleared.
template <class Handler, class Record>
void deliver(const Handler& handler, const Record& record) {
    if (handler) handler(record);
}

}  // namespace velnor::capture
