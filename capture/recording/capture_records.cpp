#include "capture/recording/capture_records.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/audio/audio_file.h"

namespace velnor::capture {

using platform::foundation::kCocoaErrorDomain;
using platform::foundation::kPOSIXErrorDomain;
using platform::foundation::PlatformError;

namespace {

bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

std::optional<RecordingTrackFileMetadata> RecordingTrackFileMetadata::read(const std::string& path) {
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader || !finitePositive(reader->sampleRate())) return std::nullopt;
    const int64_t frames = reader->length();
    return RecordingTrackFileMetadata{double(frames) / reader->sampleRate(), frames, reader->sampleRate(),
                                      int64_t(reader->channelCount())};
}

bool RecordingTrackFileMetadata::isUsable() const {
    return finitePositive(durationSeconds) && frameCount > 0 && finitePositive(sampleRate) && channelCount > 0;
}

std::optional<RecordingTrackFileMetadata> RecordingTrackFileMetadata::measureReadable(const std::string& path) {
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) return std::nullopt;
    const int64_t length = reader->length();
    if (length < 0 || !finitePositive(reader->sampleRate()) || reader->channelCount() == 0) return std::nullopt;
    constexpr int64_t kChunk = 16384;
    std::vector<float> buffer(size_t(kChunk) * reader->channelCount());
    int64_t chunk = kChunk, readable = 0;
    while (readable < length) {
        const int64_t requested = std::min(length - readable, chunk);
        try {
            const uint32_t k = reader->read(readable, uint32_t(requested), buffer.data());
            if (k == 0 || k > requested) break;
            readable += k;
        } catch (const PlatformError&) {
            if (requested < 2) break;
            chunk = requested >= 4 ? requested / 2 : 1;
        }
    }
    return RecordingTrackFileMetadata{double(readable) / reader->sampleRate(), readable, reader->sampleRate(),
                                      int64_t(reader->channelCount())};
}

std::optional<RecordingTrackFileMetadata> RecordingTrackFileMetadata::readVerified(const std::string& path) {
    auto header = read(path);
    if (!header) return std::nullopt;
    if (!finitePositive(header->durationSeconds) || header->durationSeconds > 86400 || header->frameCount <= 0 ||
        !std::isfinite(header->sampleRate) || header->sampleRate < 8000 || header->sampleRate > 384000 ||
        header->channelCount < 1 || header->channelCount > 32)
        return std::nullopt;
    auto measured = measureReadable(path);
    if (!measured || !(*measured == *header)) return std::nullopt;
    return header;
}

bool isOutOfSpaceError(const std::string& domain, int64_t code) {
    if (domain == kPOSIXErrorDomain) return code == 28 || code == 69;
    if (domain == kCocoaErrorDomain) return code == 640;
    return false;
}

bool RecordingCaptureFailure::isUnrecoverableCaptureError(const std::string& domain, int64_t code) {
    if (isOutOfSpaceError(domain, code)) return true;
    if (domain == kScreenCaptureStreamErrorDomain) return code == -3817 || code == -3801;
    if (domain == kOSStatusErrorDomain) return code == -54 || code == 560492391;
    if (domain == kPOSIXErrorDomain) return code == 1 || code == 13 || code == 28 || code == 30 || code == 69;
    if (domain == kCocoaErrorDomain) return code == 513 || code == 640 || code == 642;
    return false;
}

RecordingCaptureFailure RecordingCaptureFailure::rootCaptureError(RecordingCaptureTrack track, Origin origin,
                                                                  const PlatformError& error,
                                                                  std::optional<int32_t> coreAudioStatus) {
    const PlatformError* explaining = &error;
    const PlatformError* current = &error;
    for (int examined = 0; current && examined < 8; ++examined) {
        if (isUnrecoverableCaptureError(current->domain(), current->code())) {
            explaining = current;
            break;
        }
        current = current->underlying();
    }
    RecordingCaptureFailure failure;
    failure.track = track;
    failure.origin = origin;
    if (coreAudioStatus) {
        failure.domain = kOSStatusErrorDomain;
        failure.code = *coreAudioStatus;
    } else {
        failure.domain = explaining->domain();
        failure.code = explaining->code();
    }
    failure.message = error.description().empty() ? error.what() : error.description();
    return failure;
}

std::string RecordingCaptureFailure::telemetryDomain() const {
    for (const char* allowed : {kScreenCaptureStreamErrorDomain, kOSStatusErrorDomain, kPOSIXErrorDomain,
                                kCocoaErrorDomain, kMicrophoneCaptureErrorDomain})
        if (domain == allowed) return domain;
    return "other";
}

namespace {
constexpr std::pair<RecordingCaptureFailure::Origin, const char*> kOrigins[] = {
    {RecordingCaptureFailure::Origin::stream, "stream"},
    {RecordingCaptureFailure::Origin::startup, "startup"},
    {RecordingCaptureFailure::Origin::fileWriter, "file_writer"},
    {RecordingCaptureFailure::Origin::writerBacklog, "writer_backlog"},
    {RecordingCaptureFailure::Origin::inputFormat, "input_format"},
    {RecordingCaptureFailure::Origin::inputStall, "input_stall"},
};
}  // namespace

std::string rawValue(RecordingCaptureFailure::Origin origin) {
    for (const auto& [o, raw] : kOrigins)
        if (o == origin) return raw;
    return {};
}

std::optional<RecordingCaptureFailure::Origin> captureFailureOrigin(const std::string& raw) {
    for (const auto& [o, text] : kOrigins)
        if (raw == text) return o;
    return std::nullopt;
}

std::string shortDurationBucketLabel(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "unknown";
    if (*seconds < 1) return "lt_1s";
    if (*seconds < 5) return "1_5s";
    if (*seconds < 15) return "5_15s";
    return "gte_15s";
}

std::optional<int64_t> availableBytesForRecording(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    const unsigned __int128 product = (unsigned __int128)st.f_bavail * st.f_frsize;
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    return product > (unsigned __int128)kMax ? kMax : int64_t(product);
}

RecordingStorageSafeguard::StartCheck RecordingStorageSafeguard::checkStart(const std::string& directory) const {
    const auto free = availableBytes(directory);
    if (!free) return StartCheck::diskUnavailable;
    if (*free <= minimumFreeBytes) return StartCheck::insufficientStorage;
    return StartCheck::allowed;
}

std::optional<RecordingStorageStop> RecordingStorageSafeguard::checkRunning(const std::string& directory,
                                                                            Date now) const {
    const auto free = availableBytes(directory);
    if (!free || *free > minimumFreeBytes) return std::nullopt;
    return RecordingStorageStop{*free, minimumFreeBytes, now};
}

void RecordingCaptureRecoveryCadence::noteNewIncident(MonotonicInstant now) {
    if (verifiedAt && now >= *verifiedAt + std::chrono::seconds(60)) {
        quickStarts = 0;
        nextBackoffIndex = 0;
    }
    verifiedAt.reset();
}

std::chrono::seconds RecordingCaptureRecoveryCadence::backoff(int index) {
    static constexpr int kSeconds[] = {5, 10, 20, 30};
    return std::chrono::seconds(kSeconds[std::clamp(index, 0, 3)]);
}

RecordingCaptureRecoveryBudget RecordingCaptureRecoveryBudget::begin(
    MonotonicInstant now, bool driverStillRecording, const std::vector<RecordingSegmentMetadata>& segments) {
    RecordingCaptureRecoveryBudget b;
    b.deadline = now + kIncidentWindow;
    b.attemptLimit = driverStillRecording ? 3 : 1;
    for (const auto& s : segments)
        if (s.captureRecoveryAttemptCount) b.sessionAttempts = std::max(b.sessionAttempts, *s.captureRecoveryAttemptCount);
    return b;
}

bool RecordingCaptureRecoveryBudget::canAttempt(MonotonicInstant now,
                                                const RecordingCaptureRecoveryCadence* inPlaceCadence) const {
    if (inPlaceCadence && inPlaceCadence->quickStarts > 2) return false;
    return now < deadline && incidentAttempts < attemptLimit;
}

void RecordingCaptureRecoveryBudget::spendAttempt(RecordingCaptureRecoveryCadence& cadence,
                                                  std::vector<RecordingSegmentMetadata>& segments) {
    incidentAttempts += 1;
    if (sessionAttempts < std::numeric_limits<int64_t>::max()) sessionAttempts += 1;
    cadence.quickStarts = std::min(cadence.quickStarts + 1, RecordingCaptureRecoveryCadence::kMaximumQuickStarts);
    if (!segments.empty()) segments.back().captureRecoveryAttemptCount = sessionAttempts;
}

std::chrono::seconds RecordingCaptureRecoveryBudget::pauseAfterAttempt(int64_t attempt) {
    return std::chrono::seconds(attempt <= 1 ? 1 : 2);
}

bool hasPositiveDuration(const std::optional<RecordingCommittedAudioExtent>& extent) {
    if (!extent || extent->frameCount <= 0 || !(extent->sampleRate > 0)) return false;
    const double seconds = double(extent->frameCount) / extent->sampleRate;
    return std::isfinite(seconds) && seconds > 0;
}

std::optional<std::string> dictationIncompleteAudioMessage(const RecorderWriteDiagnostics& d) {
    if (d.failedWriteBufferCount < 1 && d.droppedWriteBufferCount < 1) return std::nullopt;
    std::string message =
        "Velnor could not save complete dictation audio, so it was not transcribed. Check available storage and the "
        "selected microphone, then try again.";
    if (d.firstErrorMessage) message += " First recording error: " + *d.firstErrorMessage;
    return message;
}

std::optional<std::string> RemoteEchoCancellationProcessorSnapshot::acceptedCleanedCaptureURL() const {
    if (state != State::finished || outputFrameCount <= 0 || fallbackTenMillisecondFrameCount != 0 ||
        firstEngineErrorDescription || fatalErrorDescription)
        return std::nullopt;
    return cleanedCaptureURL;
}

}  // namespace velnor::capture
