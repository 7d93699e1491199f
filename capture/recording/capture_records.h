#pragma once

// The small shared records of recording: committed extents and track file
// metadata, capture failures and their classification, the storage
// safeguard, capture gaps and the restart cadence, and writer diagnostics.
//
// Error domains are the platform's words: "posix" and "cocoa" stand for the
// POSIX and Cocoa domains; the OSStatus and screen-capture stream domains
// keep the names below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/documents/recording_segment.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

using platform::foundation::Date;
using platform::foundation::UUID;

inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kScreenCaptureStreamErrorDomain = "SCStreamErrorDomain";
inline constexpr const char* kMicrophoneCaptureErrorDomain = "Velnor.MicrophoneCapture";

// Frames a recorder has committed to its file, and their sample rate.
struct RecordingCommittedAudioExtent {
    int64_t frameCount = 0;
    double sampleRate = 0;
    bool operator==(const RecordingCommittedAudioExtent&) const = default;
};

struct RecordingCommittedAudioExtentState {
    std::optional<RecordingCommittedAudioExtent> extent;
};

// Frames, rate and channels of a track file as its reader reports them.
struct RecordingTrackFileMetadata {
    double durationSeconds = 0;
    int64_t frameCount = 0;
    double sampleRate = 0;
    int64_t channelCount = 0;
    bool operator==(const RecordingTrackFileMetadata&) const = default;

    // The header's view of the file; none when it cannot be opened as audio
    // or its sample rate is not finite and positive.
    static std::optional<RecordingTrackFileMetadata> read(const std::string& path);
    // Header metadata within bounds and confirmed by a full read.
    static std::optional<RecordingTrackFileMetadata> readVerified(const std::string& path);
    // Reads the whole file; the frames readable before any damage.
    static std::optional<RecordingTrackFileMetadata> measureReadable(const std::string& path);
    bool isUsable() const;
};

// A capture failure: which track, where it came from, and the explaining
// error. Thrown as an error its description is `message`.
struct RecordingCaptureFailure {
    enum class Origin { stream, startup, fileWriter, writerBacklog, inputFormat, inputStall };
    RecordingCaptureTrack track = RecordingCaptureTrack::microphone;
    Origin origin = Origin::stream;
    std::string domain;
    int64_t code = 0;
    std::string message;
    bool operator==(const RecordingCaptureFailure&) const = default;

    // Walks at most eight errors of the chain to the first unrecoverable
    // one; the message is always the given error's. A CoreAudio status
    // (osStatus) takes the OSStatus domain.
    static RecordingCaptureFailure rootCaptureError(RecordingCaptureTrack track, Origin origin,
                                                    const platform::foundation::PlatformError& error,
                                                    std::optional<int32_t> coreAudioStatus = {});
    static bool isUnrecoverableCaptureError(const std::string& domain, int64_t code);
    std::string telemetryDomain() const;
};

class RecordingCaptureFailureError : public std::runtime_error {
public:
    explicit RecordingCaptureFailureError(RecordingCaptureFailure failure)
        : std::runtime_error(failure.message), failure_(std::move(failure)) {}
    const RecordingCaptureFailure& failure() const noexcept { return failure_; }

private:
    RecordingCaptureFailure failure_;
};

std::string rawValue(RecordingCaptureFailure::Origin origin);
std::optional<RecordingCaptureFailure::Origin> captureFailureOrigin(const std::string& raw);

// A full volume, by domain and code. The screen-capture case of a newer
// system has no Linux meaning and is never true here.
bool isOutOfSpaceError(const std::string& domain, int64_t code);

// "unknown", "lt_1s", "1_5s", "5_15s", "gte_15s".
std::string shortDurationBucketLabel(std::optional<double> seconds);

// Free bytes of the volume holding path: f_bavail × f_frsize from statvfs,
// capped at INT64_MAX; none when statvfs fails.
std::optional<int64_t> availableBytesForRecording(const std::string& path);

struct RecordingStorageSafeguard {
    static constexpr int64_t kDefaultMinimumFreeBytes = 268'435'456;
    int64_t minimumFreeBytes = kDefaultMinimumFreeBytes;
    std::chrono::milliseconds interval{1000};
    std::function<std::optional<int64_t>(const std::string& directory)> availableBytes = availableBytesForRecording;

    enum class StartCheck { allowed, diskUnavailable, insufficientStorage };
    // Before a start: no value refuses with diskUnavailable, free bytes at or
    // below the minimum with insufficientStorage.
    StartCheck checkStart(const std::string& directory) const;
    // While capturing: a storage stop when free bytes are at or below the
    // minimum; none (go on) otherwise or when the probe has no value.
    std::optional<RecordingStorageStop> checkRunning(const std::string& directory, Date now) const;
};

// The restart the store owes a session.
struct PendingCaptureRecovery {
    UUID id;
    UUID sessionID;
    UUID gapID;
    Date interruptionAt;
    RecordingCaptureFailure failure;
    int64_t retryIndex = 0;
    std::optional<Date> nextAttemptAt;
    bool operator==(const PendingCaptureRecovery&) const = default;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct RecordingCaptureRecoveryCadence {
    static constexpr int kMaximumQuickStarts = 3;
    int quickStarts = 0;
    int nextBackoffIndex = 0;
    std::optional<MonotonicInstant> verifiedAt;
    // A verification 60 s or more before now resets the counts; verifiedAt
    // is cleared in every case.
    void noteNewIncident(MonotonicInstant now);
    // 5, 10, 20, then 30 seconds.
    static std::chrono::seconds backoff(int index);
};

struct RecordingCaptureRecoveryBudget {
    static constexpr std::chrono::seconds kIncidentWindow{15};
    MonotonicInstant deadline;
    int attemptLimit = 1;
    int64_t incidentAttempts = 0;
    int64_t sessionAttempts = 0;

    // deadline now + 15 s; 3 attempts for an in-place restart, else 1;
    // session attempts from the largest stored count.
    static RecordingCaptureRecoveryBudget begin(MonotonicInstant now, bool driverStillRecording,
                                                const std::vector<RecordingSegmentMetadata>& segments);
    // Whether another attempt may start now (cadence read for in-place
    // restarts).
    bool canAttempt(MonotonicInstant now, const RecordingCaptureRecoveryCadence* inPlaceCadence) const;
    // Spends one attempt and writes the session count into the last segment.
    void spendAttempt(RecordingCaptureRecoveryCadence& cadence, std::vector<RecordingSegmentMetadata>& segments);
    // Waits between in-place attempts: 1 s after the first, 2 s after the second.
    static std::chrono::seconds pauseAfterAttempt(int64_t attempt);
};

bool hasPositiveDuration(const std::optional<RecordingCommittedAudioExtent>& extent);

// How well a track writer kept up.
struct RecorderWriteDiagnostics {
    int64_t failedWriteBufferCount = 0;
    int64_t droppedWriteBufferCount = 0;
    std::optional<double> maximumWriteDurationSeconds;
    std::optional<int64_t> timelinePaddingFrameCount;
    std::optional<int64_t> maximumTimelinePaddingFrameCount;
    std::optional<std::string> firstErrorMessage;
    bool operator==(const RecorderWriteDiagnostics&) const = default;
};

std::optional<std::string> dictationIncompleteAudioMessage(const RecorderWriteDiagnostics& diagnostics);

// What an echo-cancellation processor call reports (the processor itself
// belongs to echo cancellation).
struct RemoteEchoCancellationProcessorSnapshot {
    enum class State { ready, running, finished, failedOpen };
    State state = State::ready;
    std::string cleanedCaptureURL;
    std::optional<RecordingCommittedAudioExtent> committedExtent;
    int64_t outputFrameCount = 0;
    int64_t processedTenMillisecondFrameCount = 0;
    int64_t fallbackTenMillisecondFrameCount = 0;
    int64_t zeroReferenceTenMillisecondFrameCount = 0;
    double processingDurationSeconds = 0;
    std::optional<std::string> firstEngineErrorDescription;
    std::optional<std::string> fatalErrorDescription;
    bool operator==(const RemoteEchoCancellationProcessorSnapshot&) const = default;

    std::optional<std::string> acceptedCleanedCaptureURL() const;
};

}  // namespace velnor::capture
