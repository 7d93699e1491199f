#pragma once

// The system-managed capture back end. For each capture it creates one
// AppleManagedCaptureSession and owns what lies around it: the capture
// generation, the start and stop records, at most one failure report per
// capture (never one of an earlier capture), the sleep prevention, the
// system-audio events for the store and, when echo cancellation is
// requested, the speaker-route watch.
//
// It records the raw microphone and defers echo cancellation to after the
// session: while the output route is the built-in speakers with no
// headphones, it marks intervals of the microphone track (seconds into it,
// trimmed by 2 s at each end) for the post-session echo canceller.
//
// Main thread only. The one entry from other threads is a capture's failure
// callback, which posts to the main thread; starts and stops interleave
// only at their awaits, where the generation is checked again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/driver/recording_driving.h"
#include "capture/session/managed_capture_session.h"

namespace velnor::capture {

inline constexpr const char* kAppleManagedEchoCancellationProfileID =
    "apple-mic-pcm-system/1 timing=native-start-observation";

// Keeps the computer awake while a capture runs; without hooks nothing is
// kept awake.
struct SleepPrevention {
    std::function<void()> beginActivity;
    std::function<void()> endActivity;
};

// Whether an output observation is the built-in speakers with no headphones.
bool isSpeakerObservation(const std::optional<AudioOutputRouteObservation>& observation);

class AppleManagedRecordingCoordinator final : public SessionRecordingDriving {
public:
    struct Dependencies {
        std::shared_ptr<RecordingLiveAudioMeters> meters;
        RecordingStorageSafeguard safeguard;
        std::shared_ptr<platform::audio::AudioRecorderFactory> microphoneRecorders;
        // A new system-audio recorder for each capture (48 kHz stereo).
        std::function<std::shared_ptr<SystemAudioRecording>(std::shared_ptr<CaptureHealthTelemetry>)> makeSystemRecorder;
        LocalSpeechResourceAdmission* resourceAdmission = nullptr;
        CaptureStartupPriorityGate* priorityGate = nullptr;
        std::shared_ptr<platform::foundation::Clock> clock;
        SleepPrevention sleepPrevention;
        bool requestsRouteSample = true;
    };

    static constexpr double kIntervalMarginSeconds = 2.0;
    static constexpr double kProbeGapSeconds = 3.0;
    static constexpr double kEdgeWindowSeconds = 1.5;
    static constexpr std::chrono::seconds kRouteProbeInterval{1};

    explicit AppleManagedRecordingCoordinator(Dependencies dependencies);
    ~AppleManagedRecordingCoordinator() override;

    RecordingCapturePipeline capturePipeline() const override;
    bool usesSystemManagedCapture() const override;
    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics() const override;
    void setStartupDiagnostics(std::shared_ptr<RecordingStartupDiagnostics> diagnostics) override;
    std::shared_ptr<CaptureHealthTelemetry> activeCaptureHealth() const override;
    void setAutomaticCaptureRecoveryDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
    RecordingDriverHandlers& handlers() override;
    std::optional<uint32_t> microphoneDeviceID() const override;
    void setMicrophoneDeviceID(std::optional<uint32_t> deviceID) override;
    bool isRecording() const override;
    std::optional<UUID> captureGeneration() const override;
    RecordingEchoCancellationMode echoCancellationMode() const override;
    bool activeCaptureIncludesMicrophone() const override;
    bool activeCaptureIncludesSystemAudio() const override;

    QCoro::Task<void> prewarmMicrophoneRoute(double timeoutSeconds) override;
    QCoro::Task<void> prepareCapture(bool systemManaged, double timeoutSeconds) override;
    QCoro::Task<RecordingCaptureMetadata> startRecording(const RecordingFileSet& files, bool recordMicrophone,
                                                         bool recordSystemAudio,
                                                         RecordingEchoCancellationMode requestedMode,
                                                         OutputRouteProbe outputRouteProbe,
                                                         double readinessTimeoutSeconds) override;
    QCoro::Task<RecordingStopMetadata> stopRecording(bool afterCaptureFailure) override;
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent(RecordingCaptureTrack track) const override;
    QCoro::Task<bool> verifyCommittedAudio(RecordingCaptureTrack track) override;
    std::optional<RecordingCommittedAudioExtent> committedRawMicrophoneExtent() const override;
    bool commitEchoCancellationFailover(const RecordingEchoCancellationFailover& failover) override;

    // The session of the capture being started or recorded (tests).
    std::shared_ptr<AppleManagedCaptureSession> session() const { return session_; }
    const std::vector<RecordingPostSessionAECInterval>& speakerIntervals() const { return speakerIntervals_; }
    std::optional<double> speakerIntervalStart() const { return speakerIntervalStart_; }

    struct RouteObservationMark {
        double fileSeconds = 0;       // microphone file length then
        uint64_t probeStartedAt = 0;  // host time the probe began
    };

private:
    void handleCaptureFailure(const UUID& generation, const RecordingCaptureFailure& failure);
    void recordObservation(const std::optional<AudioOutputRouteObservation>& observation, uint64_t probeStartedAt);
    void closeSpeakerInterval(double at);
    void endSleepActivity();
    uint64_t hostNow() const;
    void startRouteWatch(const UUID& generation, OutputRouteProbe probe);

    const Dependencies d_;
    const std::shared_ptr<platform::foundation::Clock> clock_;
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weakly held by tasks and callbacks

    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics_;
    std::optional<std::chrono::steady_clock::time_point> automaticCaptureRecoveryDeadline_;  // stored, never read
    RecordingDriverHandlers handlers_;
    std::optional<uint32_t> microphoneDeviceID_;  // stored, never read
    bool isRecording_ = false;
    std::optional<UUID> captureGeneration_;
    bool includesMicrophone_ = false;
    bool includesSystemAudio_ = false;
    std::shared_ptr<AppleManagedCaptureSession> session_;
    std::optional<RecordingFileSet> files_;
    std::optional<AppleManagedCaptureSession::Started> started_;
    RecordingEchoCancellationMode requestedAEC_ = RecordingEchoCancellationMode::disabled;
    bool failureReported_ = false;
    platform::async::TaskHandle<void> routeTask_;
    std::optional<double> speakerIntervalStart_;
    std::vector<RecordingPostSessionAECInterval> speakerIntervals_;
    bool observedSpeakerRoute_ = false;
    std::optional<RouteObservationMark> lastRouteObservation_;
    bool speakerConfirmedBeforeStart_ = false;
    OutputRouteProbe outputRouteValidator_;
    bool holdsSleepActivity_ = false;
};

}  // namespace velnor::capture
