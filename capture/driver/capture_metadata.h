#pragma once

// What a capture back end reports when it starts and when it stops, the
// queries the application asks of a stop record, and the accumulator that
// keeps the first system-audio failure of a capture.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/recording/capture_records.h"

namespace velnor {

// The callback records of the recording driver live in velnor, where the
// session store already names them.

// A microphone stall (legacy back end); carried by the stop record too.
struct MicrophoneCaptureInterruption {
    std::optional<double> lastAudioOffsetSeconds;
    double callbackAgeSeconds = 0;
    double stallThresholdSeconds = 0;
    platform::foundation::Date detectedAt;
    std::optional<platform::foundation::UUID> captureGeneration;
    bool operator==(const MicrophoneCaptureInterruption&) const = default;
    // Rounded up, at least 0 ("10" for 10.0).
    std::string stallThresholdSecondsText() const;
};

}  // namespace velnor

namespace velnor::capture {

enum class RecordingCaptureInterruptionPhase { activeCapture, deliberateShutdown };
std::string rawValue(RecordingCaptureInterruptionPhase phase);
std::optional<RecordingCaptureInterruptionPhase> recordingCaptureInterruptionPhase(const std::string& raw);

struct RecordingCaptureInterruption {
    RecordingCaptureInterruptionPhase phase = RecordingCaptureInterruptionPhase::activeCapture;
    std::string errorDomain;
    int64_t errorCode = 0;
    uint64_t occurredAtHostTime = 0;
    bool operator==(const RecordingCaptureInterruption&) const = default;
};

enum class RecordingEchoCancellationFailurePhase { activation, runtimeProcessing, finalOutputValidation };

enum class HeadphoneStatusKind { connected, notConnected, unknown };
enum class AudioOutputTelemetryRoute {
    builtInSpeakers,
    bluetoothOutput,
    wiredHeadphones,
    externalOutput,
    virtualOutput,
    unknown
};
struct AudioOutputRouteObservation {
    HeadphoneStatusKind headphoneStatus = HeadphoneStatusKind::unknown;
    std::optional<std::string> headphoneDeviceName;
    AudioOutputTelemetryRoute route = AudioOutputTelemetryRoute::unknown;
    bool operator==(const AudioOutputRouteObservation&) const = default;
};


// The start record.
struct RecordingCaptureMetadata {
    RecordingCapturePipeline capturePipeline = RecordingCapturePipeline::legacy;
    std::string therapistTrackURL;
    std::optional<std::string> rawTherapistTrackURL;
    std::optional<std::string> enhancedTherapistTrackURL;
    std::string clientTrackURL;
    int64_t captureSampleRate = 0;
    int64_t captureChannelCount = 0;
    std::optional<uint64_t> startedAtHostTime;
    std::optional<uint64_t> microphoneTimelineOriginHostTime;
    std::optional<uint64_t> systemAudioTimelineOriginHostTime;
    RecordingEchoCancellationMode echoCancellationMode = RecordingEchoCancellationMode::disabled;
    RecordingEchoCancellationOutcome echoCancellationOutcome = RecordingEchoCancellationOutcome::inactive;
    std::optional<std::string> echoCancellationProfileID;
    std::optional<RecordingEchoCancellationDiagnostics> echoCancellationDiagnostics;
    std::optional<AudioOutputRouteObservation> echoCancellationActivationOutputObservation;

    // Seconds from the microphone origin to the system-audio origin, signed.
    std::optional<double> systemAudioStartOffsetSeconds() const;
};

enum class SystemAudioInterruptionDisposition { autoTranscribe, confirmationRequired, unavailable };
std::string rawValue(SystemAudioInterruptionDisposition value);

// The stop record.
struct RecordingStopMetadata {
    RecordingCapturePipeline capturePipeline = RecordingCapturePipeline::legacy;
    std::optional<RecordingStorageStop> storageStop;
    std::optional<std::vector<RecordingPostSessionAECInterval>> postSessionAECIntervals;
    std::optional<uint64_t> endedAtHostTime;
    RecorderWriteDiagnostics microphoneWriteDiagnostics;
    RecorderWriteDiagnostics systemAudioWriteDiagnostics;
    bool microphoneCaptureExpected = false;
    bool systemAudioCaptureExpected = false;
    std::optional<RecordingTrackFileMetadata> microphoneFileMetadata;
    std::optional<RecordingTrackFileMetadata> rawMicrophoneFileMetadata;
    std::optional<RecordingTrackFileMetadata> systemAudioFileMetadata;
    std::optional<MicrophoneCaptureInterruption> microphoneCaptureInterruption;
    std::vector<RecordingMicrophoneRouteWarning> microphoneRouteWarnings;
    std::optional<RecordingCaptureInterruption> systemAudioCaptureInterruption;
    std::optional<uint64_t> captureEndedAtHostTime;
    std::optional<uint64_t> microphoneTimelineOriginHostTime;
    std::optional<uint64_t> systemAudioTimelineOriginHostTime;
    RecordingEchoCancellationMode echoCancellationMode = RecordingEchoCancellationMode::disabled;
    RecordingEchoCancellationOutcome echoCancellationOutcome = RecordingEchoCancellationOutcome::inactive;
    std::optional<RecordingEchoCancellationFailurePhase> echoCancellationFailurePhase;
    std::optional<std::string> echoCancellationProfileID;
    std::optional<RecordingEchoCancellationDiagnostics> echoCancellationDiagnostics;

    // Returned when there is nothing to stop.
    static RecordingStopMetadata empty() { return {}; }

    const std::optional<RecordingTrackFileMetadata>& effectiveMicrophoneFileMetadata() const;
    bool hasStorageStop() const;
    std::optional<std::string> trackProblemMessage() const;
    bool hasRecordingProblem() const;
    std::string unreadableAudioFailureMessage() const;
    std::optional<std::string> microphoneFailureReason() const;
    bool expectedTracksAreUsable() const;
    bool coversCaptureTimeline() const;
    std::string coverageBucket(bool trackExpected, const std::optional<RecordingTrackFileMetadata>& metadata,
                               std::optional<uint64_t> timelineOrigin) const;
    std::optional<SystemAudioInterruptionDisposition> systemAudioInterruptionDisposition() const;
    // True for none; false only when every expected track was read and none
    // holds a frame.
    static bool hasUsableAudio(const std::optional<RecordingStopMetadata>& stop);
};

// Keeps the first system-audio failure of one capture.
class RecordingCaptureInterruptionAccumulator {
public:
    RecordingCaptureInterruptionPhase phase() const;
    void setPhase(RecordingCaptureInterruptionPhase phase);
    std::optional<RecordingCaptureInterruption> storedInterruption() const;
    // The stored interruption, or a new one of the current phase, the
    // error's domain and code and the host time now. Any thread.
    RecordingCaptureInterruption record(const platform::foundation::PlatformError& error);

private:
    mutable std::mutex lock_;
    RecordingCaptureInterruptionPhase phase_ = RecordingCaptureInterruptionPhase::activeCapture;
    std::optional<RecordingCaptureInterruption> stored_;
};

}  // namespace velnor::capture

namespace velnor {

struct SystemAudioCaptureEvent {
    enum class Kind { starting, started, stopped, failed };
    Kind kind = Kind::starting;
    platform::foundation::UUID captureGeneration;
    std::optional<capture::RecordingCaptureInterruption> interruption;  // with `failed` only
};

struct RecordingCoordinatorFailure {
    std::string message;
    platform::foundation::UUID captureGeneration;
    std::optional<capture::RecordingCaptureFailure> captureFailure;
    bool operator==(const RecordingCoordinatorFailure&) const = default;
};

struct MicrophoneRouteRecoveryRequest {
    enum class Reason { inputFormatChanged };
    Reason reason = Reason::inputFormatChanged;
    platform::foundation::UUID captureGeneration;
    // Equal when the generations are.
    bool operator==(const MicrophoneRouteRecoveryRequest& other) const {
        return captureGeneration == other.captureGeneration;
    }
};
std::string rawValue(MicrophoneRouteRecoveryRequest::Reason reason);
std::optional<MicrophoneRouteRecoveryRequest::Reason> microphoneRouteRecoveryReason(const std::string& raw);

struct RecordingEchoCancellationFailover {
    std::string message;
    platform::foundation::UUID captureGeneration;
    std::optional<platform::foundation::UUID> captureAttemptID;
    std::string rawMicrophoneURL;
    RecordingEchoCancellationDiagnostics diagnostics;
    bool operator==(const RecordingEchoCancellationFailover&) const = default;
};

}  // namespace velnor
