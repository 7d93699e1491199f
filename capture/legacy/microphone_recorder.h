#pragma once

// The microphone recorder of the legacy back end (and of dictation): the
// input engine's tap hands every buffer, in the device's own format, to a
// bounded write pipeline that appends it to a PCM16 file on a serial
// writer queue, never on the audio thread. Besides writing it measures
// levels for the meters, keeps statistics of the stream, and at stop
// returns the capture's write diagnostics.
//
// start and stop block the calling thread (they sleep, wait for callbacks
// in flight and drain the writer queue): call them off the main thread.
// The three handlers run on the Qt main thread (directly when no
// application object exists).
//
// Locks: the audio-file lock guards the write pipeline and the two
// generations; the state lock guards the statistics. They are never held
// together, and neither is held during file work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "capture/recording/capture_records.h"
#include "platform/audio/audio_format.h"

namespace platform::audio {
class AudioInputEngineFactory;
class AudioHardware;
}  // namespace platform::audio
namespace platform::foundation {
class Clock;
}

namespace velnor::capture {

class LiveAudioMeterProbe;

struct MicrophoneRecorderEnvironment {
    std::shared_ptr<platform::audio::AudioInputEngineFactory> engines;
    // Host clock of the verification and the fallback timestamps; null: the
    // real host clock.
    std::shared_ptr<platform::foundation::Clock> clock;
    // The blocking pauses of start; null: a real sleep.
    std::function<void(std::chrono::nanoseconds)> sleep;
    // Device names and formats for log lines; null: ids only.
    std::shared_ptr<platform::audio::AudioHardware> hardware;
};

// The sound server's engine and devices, the real clock.
MicrophoneRecorderEnvironment defaultMicrophoneRecorderEnvironment();

// The cost of one queued buffer.
struct MicrophoneAudioFileWriteLoad {
    uint64_t audioDurationNanoseconds = 0;
    int64_t estimatedMemoryByteCount = 0;
    bool operator==(const MicrophoneAudioFileWriteLoad&) const = default;
    static MicrophoneAudioFileWriteLoad of(const platform::audio::PCMBuffer& buffer);
};

struct MicrophoneAudioFileWriteAdmissionState {
    int64_t pendingBufferCount = 0;
    uint64_t pendingAudioDurationNanoseconds = 0;
    int64_t pendingEstimatedMemoryByteCount = 0;
    int64_t peakPendingBufferCount = 0;
    uint64_t peakPendingAudioDurationNanoseconds = 0;
    int64_t peakPendingEstimatedMemoryByteCount = 0;
    bool isDisabled = false;
    bool operator==(const MicrophoneAudioFileWriteAdmissionState&) const = default;

    static constexpr uint64_t kMaximumPendingDurationNanoseconds = 30'000'000'000ull;
    static constexpr int64_t kMaximumPendingMemoryBytes = 33'554'432;
    enum class Admission { admitted, exceeded, rejectedQuietly };
    Admission admit(const MicrophoneAudioFileWriteLoad& load);
    void release(const MicrophoneAudioFileWriteLoad& load);
};

class MicrophoneRecorder {
public:
    static constexpr uint32_t kTapBufferSize = 2048;

    struct AudioFormatSummary {
        int sampleRate = 0;
        int channelCount = 0;
        int commonFormatRawValue = 0;
        bool isInterleaved = false;
        bool operator==(const AudioFormatSummary&) const = default;
        static AudioFormatSummary of(const platform::audio::AudioFormat& format);
        // "48000Hz/1ch/common=1/interleaved=false"
        std::string text() const;
    };

    struct StartupTimingDiagnostics {
        int64_t writtenFrameCount = 0;
        int sampleRate = 0;
        double hostDurationSeconds = 0;
        double audioDurationSeconds = 0;
        double audioToHostDurationRatio = 0;
        bool operator==(const StartupTimingDiagnostics&) const = default;
        // "frames=%lld sampleRate=%d hostDuration=%.3fs audioDuration=%.3fs ratio=%.3f"
        std::string text() const;
    };

    struct StartupFrameVerification {
        enum class Kind { fileWriteFailed, formatChanged, stable, unstable, noFrames, noCommittedFileFrames };
        Kind kind = Kind::noFrames;
        std::string message;                        // fileWriteFailed
        std::optional<AudioFormatSummary> expected;  // formatChanged
        std::optional<AudioFormatSummary> actual;    // formatChanged
        std::optional<StartupTimingDiagnostics> timing;  // stable (optional), unstable
        bool operator==(const StartupFrameVerification&) const = default;
    };
    static constexpr double kVerificationPollSeconds = 0.05;
    static constexpr double kConclusiveHostDurationSeconds = 0.65;
    static constexpr double kMinimumPlausibleRatio = 0.75;
    static constexpr double kMaximumPlausibleRatio = 1.35;

    explicit MicrophoneRecorder(MicrophoneRecorderEnvironment environment = defaultMicrophoneRecorderEnvironment());
    ~MicrophoneRecorder();
    MicrophoneRecorder(const MicrophoneRecorder&) = delete;
    MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

    // Taken into a capture when it starts.
    void setLiveLevelProbe(std::shared_ptr<LiveAudioMeterProbe> probe);
    void setLevelHandler(std::function<void(double)> handler);
    void setWriteFailureHandler(std::function<void(const RecordingCaptureFailure&)> handler);
    void setInputFormatChangeHandler(std::function<void()> handler);
    void setDeviceID(std::optional<uint32_t> device);
    std::optional<uint32_t> deviceID() const;
    std::shared_ptr<LiveAudioMeterProbe> liveLevelProbe() const;

    // Captures into url (none: meters only). Throws CoreAudioError (device
    // selection), RecordingStartError microphoneUnavailable, or the engine's
    // PlatformError after at most three attempts 50 ms apart (only the
    // format-not-supported error is retried). Owners call stop(true) before
    // and stop(false) after a failed start.
    void start(const std::optional<std::string>& url, int64_t attempt);
    // Ends the capture, if any; safe when nothing runs.
    RecorderWriteDiagnostics stop(bool createEmptyFileIfNeeded);

    // Statistics, each read under the state lock.
    int sampleRate() const;
    int channelCount() const;
    int64_t writtenFrameCount() const;
    std::optional<uint64_t> firstHostTime() const;
    std::optional<uint64_t> latestHostTime() const;
    std::optional<std::string> firstWriteErrorMessage() const;
    // Frames known to be in the file; under the audio-file lock.
    std::optional<RecordingCommittedAudioExtent> committedAudioExtent() const;
    MicrophoneAudioFileWriteAdmissionState admissionState() const;
    bool isCapturing() const;

    // Never throws; returns no later than about timeout.
    QCoro::Task<StartupFrameVerification> verifyStartupFrames(double timeoutSeconds, bool requireCommittedFileFrames);

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace velnor::capture
