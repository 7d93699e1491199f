#include "capture/driver/capture_metadata.h"

#include <cmath>

#include "platform/audio/host_time.h"

namespace velnor {

std::string MicrophoneCaptureInterruption::stallThresholdSecondsText() const {
    const double up = std::ceil(stallThresholdSeconds);
    return std::to_string(up > 0 ? int64_t(up) : 0);
}

std::string rawValue(MicrophoneRouteRecoveryRequest::Reason) { return "input_format_changed"; }

std::optional<MicrophoneRouteRecoveryRequest::Reason> microphoneRouteRecoveryReason(const std::string& raw) {
    if (raw == "input_format_changed") return MicrophoneRouteRecoveryRequest::Reason::inputFormatChanged;
    return std::nullopt;
}

}  // namespace velnor

namespace velnor::capture {

using platform::audio::hostTicksToSeconds;

std::string rawValue(RecordingCaptureInterruptionPhase phase) {
    return phase == RecordingCaptureInterruptionPhase::activeCapture ? "active_capture" : "deliberate_shutdown";
}

std::optional<RecordingCaptureInterruptionPhase> recordingCaptureInterruptionPhase(const std::string& raw) {
    if (raw == "active_capture") return RecordingCaptureInterruptionPhase::activeCapture;
    if (raw == "deliberate_shutdown") return RecordingCaptureInterruptionPhase::deliberateShutdown;
    return std::nullopt;
}

std::string rawValue(SystemAudioInterruptionDisposition value) {
    switch (value) {
    case SystemAudioInterruptionDisposition::autoTranscribe: return "auto_transcribe";
    case SystemAudioInterruptionDisposition::confirmationRequired: return "confirmation_required";
    case SystemAudioInterruptionDisposition::unavailable: return "unavailable";
    }
    return {};
}

std::optional<double> RecordingCaptureMetadata::systemAudioStartOffsetSeconds() const {
    if (!microphoneTimelineOriginHostTime || !systemAudioTimelineOriginHostTime) return std::nullopt;
    const uint64_t mic = *microphoneTimelineOriginHostTime, sys = *systemAudioTimelineOriginHostTime;
    if (sys >= mic) return hostTicksToSeconds(sys - mic);
    return -hostTicksToSeconds(mic - sys);
}

namespace {

bool hasWriteProblem(const RecorderWriteDiagnostics& d) {
    return d.failedWriteBufferCount >= 1 || d.droppedWriteBufferCount >= 1;
}

// Span and covered seconds of one track; none when they cannot be measured.
struct Coverage {
    double span;
    double covered;
};

std::optional<Coverage> coverage(const std::optional<RecordingTrackFileMetadata>& metadata,
                                 std::optional<uint64_t> origin, std::optional<uint64_t> end) {
    if (!metadata || !origin || !end || *end < *origin) return std::nullopt;
    const double span = hostTicksToSeconds(*end - *origin);
    if (!(span > 0)) return std::nullopt;
    double covered = metadata->durationSeconds;
    if (!(covered > 0)) covered = 0;
    if (covered > span) covered = span;
    return Coverage{span, covered};
}

bool passes(const Coverage& c) { return c.covered / c.span >= 0.98 || c.span - c.covered <= 5; }

}  // namespace

const std::optional<RecordingTrackFileMetadata>& RecordingStopMetadata::effectiveMicrophoneFileMetadata() const {
    return echoCancellationOutcome == RecordingEchoCancellationOutcome::failed ? rawMicrophoneFileMetadata
                                                                               : microphoneFileMetadata;
}

bool RecordingStopMetadata::hasStorageStop() const {
    if (storageStop) return true;
    return systemAudioCaptureInterruption &&
           isOutOfSpaceError(systemAudioCaptureInterruption->errorDomain, systemAudioCaptureInterruption->errorCode);
}

std::optional<std::string> RecordingStopMetadata::trackProblemMessage() const {
    const auto& mic = effectiveMicrophoneFileMetadata();
    if (microphoneCaptureExpected && !mic) return "Microphone audio was not readable after recording stopped.";
    if (microphoneCaptureExpected && mic->frameCount <= 0) return "Microphone audio did not contain any recorded frames.";
    if (systemAudioCaptureExpected && !systemAudioFileMetadata)
        return "System audio was not readable after recording stopped.";
    if (systemAudioCaptureExpected && systemAudioFileMetadata->frameCount <= 0)
        return "System audio did not contain any recorded frames.";
    return std::nullopt;
}

bool RecordingStopMetadata::hasRecordingProblem() const {
    return hasWriteProblem(microphoneWriteDiagnostics) || hasWriteProblem(systemAudioWriteDiagnostics) ||
           trackProblemMessage().has_value();
}

std::string RecordingStopMetadata::unreadableAudioFailureMessage() const {
    std::string message =
        "Velnor could not save readable session audio, so this session could not be transcribed. This can happen if "
        "this computer is very low on storage, an audio device disconnects, or recording is interrupted. Check available "
        "storage and connected audio devices, then try again.";
    if (microphoneWriteDiagnostics.firstErrorMessage)
        return message + " First recording error: " + *microphoneWriteDiagnostics.firstErrorMessage;
    if (systemAudioWriteDiagnostics.firstErrorMessage)
        return message + " First recording error: " + *systemAudioWriteDiagnostics.firstErrorMessage;
    if (auto problem = trackProblemMessage()) return message + " " + *problem;
    return message;
}

std::optional<std::string> RecordingStopMetadata::microphoneFailureReason() const {
    if (hasWriteProblem(microphoneWriteDiagnostics) || hasWriteProblem(systemAudioWriteDiagnostics))
        return "write_failure";
    const auto& mic = effectiveMicrophoneFileMetadata();
    if (microphoneCaptureExpected) {
        if (!mic) return "missing_file";
        if (mic->frameCount < 1) return "zero_frames";
    }
    if (systemAudioCaptureExpected) {
        if (!systemAudioFileMetadata) return "missing_file";
        if (systemAudioFileMetadata->frameCount < 1) return "zero_frames";
    }
    if (microphoneCaptureInterruption) return "device_interruption";
    return std::nullopt;
}

bool RecordingStopMetadata::expectedTracksAreUsable() const {
    const auto& mic = effectiveMicrophoneFileMetadata();
    if (microphoneCaptureExpected && (!mic || !mic->isUsable())) return false;
    if (systemAudioCaptureExpected && (!systemAudioFileMetadata || !systemAudioFileMetadata->isUsable())) return false;
    return true;
}

bool RecordingStopMetadata::coversCaptureTimeline() const {
    if (microphoneCaptureExpected) {
        auto c = coverage(effectiveMicrophoneFileMetadata(), microphoneTimelineOriginHostTime, captureEndedAtHostTime);
        if (!c || !passes(*c)) return false;
    }
    if (systemAudioCaptureExpected) {
        auto c = coverage(systemAudioFileMetadata, systemAudioTimelineOriginHostTime, captureEndedAtHostTime);
        if (!c || !passes(*c)) return false;
    }
    return true;
}

std::string RecordingStopMetadata::coverageBucket(bool trackExpected,
                                                  const std::optional<RecordingTrackFileMetadata>& metadata,
                                                  std::optional<uint64_t> timelineOrigin) const {
    if (!trackExpected) return "not_expected";
    if (!metadata || !metadata->isUsable()) return "unknown";
    auto c = coverage(metadata, timelineOrigin, captureEndedAtHostTime);
    if (!c) return "unknown";
    if (c->covered / c->span >= 0.98) return "gte_98pct";
    if (c->span - c->covered <= 5) return "shortfall_lte_5s";
    return "below_threshold";
}

std::optional<SystemAudioInterruptionDisposition> RecordingStopMetadata::systemAudioInterruptionDisposition() const {
    if (!systemAudioCaptureInterruption) return std::nullopt;
    if (!expectedTracksAreUsable()) return SystemAudioInterruptionDisposition::unavailable;
    if (systemAudioCaptureInterruption->phase == RecordingCaptureInterruptionPhase::activeCapture)
        return SystemAudioInterruptionDisposition::confirmationRequired;
    if (!hasWriteProblem(microphoneWriteDiagnostics) && !hasWriteProblem(systemAudioWriteDiagnostics) &&
        coversCaptureTimeline())
        return SystemAudioInterruptionDisposition::autoTranscribe;
    return SystemAudioInterruptionDisposition::confirmationRequired;
}

bool RecordingStopMetadata::hasUsableAudio(const std::optional<RecordingStopMetadata>& stop) {
    if (!stop) return true;
    int expected = 0, present = 0;
    auto take = [&](const std::optional<RecordingTrackFileMetadata>& m) {
        ++expected;
        if (m) ++present;
        return m && m->frameCount >= 1;
    };
    bool anyFrames = false;
    if (stop->microphoneCaptureExpected) anyFrames = take(stop->effectiveMicrophoneFileMetadata()) || anyFrames;
    if (stop->systemAudioCaptureExpected) anyFrames = take(stop->systemAudioFileMetadata) || anyFrames;
    if (expected == 0 || anyFrames) return true;
    return present < expected;
}

RecordingCaptureInterruptionPhase RecordingCaptureInterruptionAccumulator::phase() const {
    std::lock_guard guard(lock_);
    return phase_;
}

void RecordingCaptureInterruptionAccumulator::setPhase(RecordingCaptureInterruptionPhase phase) {
    std::lock_guard guard(lock_);
    phase_ = phase;
}

std::optional<RecordingCaptureInterruption> RecordingCaptureInterruptionAccumulator::storedInterruption() const {
    std::lock_guard guard(lock_);
    return stored_;
}

RecordingCaptureInterruption RecordingCaptureInterruptionAccumulator::record(
    const platform::foundation::PlatformError& error) {
    std::lock_guard guard(lock_);
    if (stored_) return *stored_;
    stored_ = RecordingCaptureInterruption{phase_, error.domain(), error.code(), platform::audio::currentHostTime()};
    return *stored_;
}

}  // namespace velnor::capture
