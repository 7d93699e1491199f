#pragma once

// The system-audio recorder: captures what the computer plays through a
// system-audio stream (platform/audio/system_audio_capture.h) into a CAF
// track of 16-bit PCM on a timeline of its own, anchored to a host time,
// or, without a file, only measures levels for a preview.
//
// One stream runs at a time in the process: the recorder takes the capture
// lease before it builds its stream and gives it back after the stream is
// gone. A failed start leaves the recorder idle; a stop never fails and is
// shared by concurrent callers; after a stop the file is complete and
// closed and the lease given back, whatever went wrong before.
//
// Per buffer (on the writer queue, in delivery order): buffers of a retired
// stream are dropped; the timeline inserts silence before a buffer that
// starts more than max(1024, 2 × its frames) frames after the expected
// time; levels go to the live probe and, without a file, to the level
// handler on the main thread; the file receives the buffer converted to
// the recording format. The first write failure disables writing for the
// rest of the capture and reaches the two failure handlers once; every
// problem is counted and handed back in the stop's RecorderWriteDiagnostics.
//
// Threads: start and stop on the caller's (Qt) thread; buffers and file
// work on the writer queue; the stream-stopped callback and the failure
// handlers on the capture system's threads or the writer queue, never
// under a lock of the recorder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/recording/capture_records.h"
#include "platform/async/cancellation.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/system_audio_capture.h"

namespace platform::foundation {
class Clock;
}

namespace velnor::capture {

class LiveAudioMeterProbe;
class RecordingStartupDiagnostics;
class ScreenCaptureKitCaptureLease;

// What a capture session needs of a system-audio recorder.
class SystemAudioRecording {
public:
    virtual ~SystemAudioRecording() = default;
    virtual void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) = 0;
    virtual void setCaptureFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) = 0;
    // Frames durably in the file and their rate; never shrinks in a capture.
    virtual std::optional<RecordingCommittedAudioExtent> committedAudioExtent() const = 0;
    // Host time of frame 0 of the file while a capture runs.
    virtual std::optional<uint64_t> timelineOriginHostTime() const = 0;
    // Throws the start's error (RecordingStartError, PlatformError,
    // platform::async::CancellationError) after stopping again.
    virtual QCoro::Task<void> startRecording(std::optional<std::string> destination,
                                             std::shared_ptr<RecordingStartupDiagnostics> diagnostics,
                                             platform::async::CancellationToken token = {}) = 0;
    virtual QCoro::Task<RecorderWriteDiagnostics> stopRecording() = 0;
};

// Where a recorder's platform pieces come from; tests pass fakes and a
// virtual clock.
struct SystemAudioRecorderEnvironment {
    std::shared_ptr<platform::audio::SystemAudioCapture> capture;
    // Host clock (its monotonic reading) and the lease time-out; null reads
    // the system clock.
    std::shared_ptr<platform::foundation::Clock> clock;
    // Null: the process's one lease.
    std::shared_ptr<ScreenCaptureKitCaptureLease> lease;
};

// The sound server's capture, the system clock and the shared lease.
SystemAudioRecorderEnvironment defaultSystemAudioRecorderEnvironment();

class ScreenCaptureKitSystemAudioRecorder final : public SystemAudioRecording {
public:
    struct Configuration {
        int sampleRate = 16000;
        int channelCount = 1;
        int width = 2;
        bool discardsScreenOutput = true;
        bool operator==(const Configuration&) const = default;
    };
    using ContentFilterProvider = std::function<platform::audio::SCContentFilter(
        const platform::audio::SCShareableContent&, const platform::audio::SCDisplay&)>;

    static constexpr double kActiveRecordingLevelProbeIntervalSeconds = 5;
    static constexpr int64_t kLeaseTimeoutNanoseconds = 10'000'000'000;

    ScreenCaptureKitSystemAudioRecorder(bool excludesCurrentProcessAudio, Configuration configuration,
                                        ContentFilterProvider filter = nullptr,
                                        SystemAudioRecorderEnvironment environment = defaultSystemAudioRecorderEnvironment());
    ~ScreenCaptureKitSystemAudioRecorder() override;
    ScreenCaptureKitSystemAudioRecorder(const ScreenCaptureKitSystemAudioRecorder&) = delete;
    ScreenCaptureKitSystemAudioRecorder& operator=(const ScreenCaptureKitSystemAudioRecorder&) = delete;

    // Set by the owner before starting.
    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe) override;
    // Called on the Qt main thread (queued) with each level while no file
    // is written.
    void setLevelHandler(std::function<void(double)> handler);
    void setFailureHandler(std::function<void(const platform::foundation::PlatformError&)> handler);
    void setCaptureFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler) override;
    // Receives the seconds the lease took at each start, obtained or not;
    // the start-up diagnostics' capture health record gets them as well.
    void setLeaseWaitHandler(std::function<void(double seconds)> handler);

    int sampleRate() const;
    int channelCount() const;
    std::optional<uint64_t> timelineOriginHostTime() const override;
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent() const override;
    uint64_t capturedFrameCount() const;

    const Configuration& configuration() const;
    const platform::audio::AudioStreamDescription& recordingFormat() const;
    const platform::foundation::UUID& captureLeaseOwnerID() const;

    QCoro::Task<void> startRecording(std::optional<std::string> destination,
                                     std::shared_ptr<RecordingStartupDiagnostics> diagnostics,
                                     platform::async::CancellationToken token = {}) override;
    QCoro::Task<RecorderWriteDiagnostics> stopRecording() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// True when the error is the stream's "user declined" (code -3801 of the
// stream error domain), by the failure's domain and code.
bool isScreenCapturePermissionDeclined(const RecordingCaptureFailure& failure);
bool isScreenCapturePermissionDeclined(const std::exception_ptr& error);

// "48000Hz/2ch/format=1819304813/flags=12/bytesPerFrame=4/bits=16".
std::string streamFormatDescription(const platform::audio::AudioStreamDescription& description);

}  // namespace velnor::capture
