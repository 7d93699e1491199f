#pragma once

// The object the session store records through. It owns both capture back
// ends for its whole life, picks one per capture from the file set's
// pipeline ("legacy" to the legacy back end, every other pipeline to the
// system-managed one), forwards the protocol to it and passes every report
// of either back end to the store's handlers unchanged.
//
// Two rules of its own: one capture attempt at a time, and a start token
// that keeps a late-finishing start or stop from clearing a newer attempt.
// Main thread only; its awaits are the only points where calls interleave.

#include <memory>

#include "capture/driver/recording_driving.h"

namespace velnor::capture {

class AppleManagedRecordingCoordinator;
class RecordingLiveAudioMeters;

class SessionRecordingDriver final : public SessionRecordingDriving {
public:
    // The production back ends: the system-managed one with 256 MiB of free
    // space checked every second, and the legacy one on the sound server with
    // live echo cancellation. New captures use the system-managed pipeline.
    SessionRecordingDriver();
    // Given back ends sharing the given meters (tests).
    SessionRecordingDriver(std::shared_ptr<RecordingLiveAudioMeters> meters,
                           std::unique_ptr<SessionRecordingDriving> legacy,
                           std::unique_ptr<AppleManagedRecordingCoordinator> native);
    ~SessionRecordingDriver() override;

    std::shared_ptr<RecordingLiveAudioMeters> liveAudioMeters() const override { return meters_; }
    SessionRecordingDriving& legacyBackEnd() { return *legacy_; }
    AppleManagedRecordingCoordinator& nativeBackEnd() { return *native_; }
    // Tests only: the pipeline the store gives new captures ("legacy" sends
    // them, and the route probe, to the legacy back end). The product keeps
    // the system-managed pipeline.
    void setCapturePipelineForTesting(RecordingCapturePipeline pipeline);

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

private:
    explicit SessionRecordingDriver(std::shared_ptr<RecordingLiveAudioMeters> meters);

    void forwardHandlers();

    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    const std::shared_ptr<RecordingLiveAudioMeters> meters_;
    const std::unique_ptr<SessionRecordingDriving> legacy_;
    const std::unique_ptr<AppleManagedRecordingCoordinator> native_;
    SessionRecordingDriving* active_ = nullptr;  // the attempt's back end; none while idle
    std::optional<UUID> activeToken_;            // set and cleared with active_
    std::shared_ptr<RecordingStartupDiagnostics> startupDiagnostics_;
    std::optional<std::chrono::steady_clock::time_point> automaticCaptureRecoveryDeadline_;
    RecordingDriverHandlers handlers_;
    std::optional<uint32_t> microphoneDeviceID_;
    RecordingCapturePipeline pipeline_ = RecordingCapturePipeline::appleManagedPCM;
};

// The production system-managed back end, built with the given meters.
std::unique_ptr<AppleManagedRecordingCoordinator> makeProductionManagedCoordinator(
    std::shared_ptr<RecordingLiveAudioMeters> meters);

}  // namespace velnor::capture
