#pragma once

// The legacy capture back end: the microphone through the input-engine
// recorder, system audio through the system-audio recorder, and, in a
// remote session, live echo cancellation of the microphone against the
// system audio that fails open to the raw microphone. Main thread only;
// its awaits are the points where other main-thread work interleaves.
//
// A start either ends recording, with the capture metadata, or rolls back
// everything it began (both recorders stopped, capture state cleared) and
// throws. Echo cancellation never fails a start or a recording: a start-up
// failure keeps the raw microphone; a live failure in active mode asks the
// store (echoCancellationDidFailOpen) to move authority to the raw track
// and is committed through commitEchoCancellationFailover.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "capture/driver/recording_driving.h"

namespace platform::audio {
class AudioHardware;
}
namespace platform::foundation {
class Clock;
}

namespace velnor::capture {

class MicrophoneRecorder;
class ScreenCaptureKitSystemAudioRecorder;
class RemoteEchoCancellationTenMillisecondEngine;
class RecordingLiveAudioMeters;

using EchoCancellationEngineFactory = std::function<std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine>()>;
// A canceller engine over a new native processor; throws when the processor
// cannot be created.
EchoCancellationEngineFactory productionEchoCancellationEngineFactory();

struct LegacyCaptureEnvironment {
    // Null: the recorders on the sound server (system audio at 16 kHz mono).
    std::shared_ptr<MicrophoneRecorder> microphone;
    std::shared_ptr<ScreenCaptureKitSystemAudioRecorder> systemAudio;
    // Pauses, deadlines and host times; null: the system clock.
    std::shared_ptr<platform::foundation::Clock> clock;
    // Route diagnostics; null: the sound server's device table.
    std::shared_ptr<platform::audio::AudioHardware> hardware;
    // Sleep prevention while recording; null: the process activity.
    std::function<void()> beginSleepPrevention;
    std::function<void()> endSleepPrevention;
};

class AudioRecordingCoordinator final : public SessionRecordingDriving {
public:
    static constexpr auto kMicrophoneStartupFrameRetryDelay = std::chrono::milliseconds(750);
    static constexpr auto kMicrophoneFormatChangedRetryDelay = std::chrono::milliseconds(100);
    static constexpr auto kMicrophoneLivenessCheckInterval = std::chrono::seconds(2);
    static constexpr auto kEchoCancellationProcessingInterval = std::chrono::milliseconds(250);
    static constexpr auto kEchoCancellationOperationTimeout = std::chrono::seconds(2);
    static constexpr auto kEchoCancellationFinalizationTimeout = std::chrono::seconds(3);
    static constexpr double kMicrophoneLivenessStallSeconds = 10.0;
    static constexpr int kMaximumMicrophoneStartupFrameAttempts = 3;

    AudioRecordingCoordinator(std::shared_ptr<RecordingLiveAudioMeters> meters, EchoCancellationEngineFactory factory,
                              LegacyCaptureEnvironment environment = {});
    ~AudioRecordingCoordinator() override;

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

    // For tests and diagnostics.
    MicrophoneRecorder& microphoneRecorder();
    ScreenCaptureKitSystemAudioRecorder& systemAudioRecorder();
    std::shared_ptr<RecordingLiveAudioMeters> liveAudioMeters() const override;
    bool hasEchoCancellationProcessor() const;
    std::optional<std::string> echoCancellationStartupFailureDescription() const;
    std::optional<std::string> echoCancellationRuntimeFailureDescription() const;
    int64_t maximumEchoCancellationBacklogFrameCount() const;
    // The canceller's calls on its own threads that have not answered yet.
    int echoCancellationCallsRunning() const;
    bool isHoldingSleepPrevention() const;
    // A stall of the microphone, once per capture.
    std::optional<MicrophoneCaptureInterruption> microphoneCaptureInterruption() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// "inputDevice=id=<id> name=<name> uid=<uid> transport=<n> sampleRate=<r> channels=<c>"
std::string legacyInputDeviceDescription(const platform::audio::AudioHardware& hw, uint32_t device);
std::string legacyOutputDeviceDescription(const platform::audio::AudioHardware& hw, uint32_t device);
// The text before the first colon of a device UID; the whole UID without one.
std::string physicalDeviceKey(const std::string& uid);

}  // namespace velnor::capture
