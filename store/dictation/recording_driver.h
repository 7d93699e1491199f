#pragma once

// The dictation recording driver over the real back ends: the legacy
// pipeline records with the application's own microphone recorder, any
// other pipeline with a system-managed capture session that expects the
// microphone track only. Main thread only; one capture at a time, each with
// a fresh id, and every back-end event or late result of a stopped or
// superseded capture is dropped.
//
// The legacy recorder blocks while it starts and stops, so its operations
// run on one serial worker thread in the order they were asked: a stop
// asked while a start is in flight always runs after it, and a superseded
// start never leaves the microphone recording with nobody tracking it.

#include <functional>
#include <memory>
#include <optional>

#include "store/services/capture_start.h"

namespace platform::audio {
class AudioRecorderFactory;
}
namespace platform::foundation {
class Clock;
}

namespace velnor {

namespace capture {
class MicrophoneRecorder;
}

struct MicrophoneDictationEnvironment {
    // The legacy back end's recorder; null: one on the sound server.
    std::shared_ptr<capture::MicrophoneRecorder> legacy;
    // The system-managed back end's microphone recorders; null: the sound server's.
    std::shared_ptr<platform::audio::AudioRecorderFactory> microphoneRecorders;
    // The system-managed session's clock; null: the system clock.
    std::shared_ptr<platform::foundation::Clock> clock;
    // The system-managed session asks the shared route sampler (not under tests).
    bool requestsRouteSample = true;
};

class MicrophoneDictationRecordingDriver final : public DictationRecordingDriver {
public:
    static constexpr double kSystemManagedStartTimeoutSeconds = 3.0;

    MicrophoneDictationRecordingDriver(std::function<RecordingCapturePipeline()> selection,
                                       RecordingStorageSafeguard safeguard,
                                       MicrophoneDictationEnvironment environment = {});
    ~MicrophoneDictationRecordingDriver() override;

    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) override;
    void setLevelHandler(std::function<void(double level)> handler) override;
    void setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) override;
    void setInputFormatChangeHandler(std::function<void()> handler) override;
    QCoro::Task<void> start(std::optional<std::string> microphoneFile, int attempt,
                            RecordingCapturePipeline pipeline) override;
    QCoro::Task<DictationFrameVerification> verifyStartupFrames(bool checkFileWriteFailure,
                                                                double timeoutSeconds) override;
    QCoro::Task<capture::RecorderWriteDiagnostics> stop() override;
    std::optional<double> committedDurationSeconds() const override;
    void setStartupDiagnostics(std::shared_ptr<capture::RecordingStartupDiagnostics> diagnostics) override;
    void setMicrophoneDeviceID(std::optional<uint32_t> deviceID) override;

    // With an active capture, whether it is system-managed; else whether the
    // selection names a system-managed pipeline.
    bool usesSystemManagedCapture() const;
    std::shared_ptr<capture::CaptureHealthTelemetry> captureHealthForActiveSegment() const override;

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace velnor
