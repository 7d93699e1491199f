#pragma once

// Recovery echo cancellation: replays echo cancellation over the saved
// tracks of every segment whose diagnostics say it is pending, proves the
// cleaned file against strict rules, and either restores the segment to it
// or records a raw fallback with a reason. Every decision is persisted
// through the caller's callback before the next segment starts, so a run
// that stops part-way leaves a consistent list and the next run continues.
//
// Everything here blocks the calling thread: run it off the main thread and
// hand callbacks that do their own hop where they need one. A replay runs
// its work on a thread of its own beside a deadline wait; the first result
// wins and the other side is cancelled.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/echo/incremental_processor.h"
#include "capture/echo/post_session_alignment.h"
#include "capture/recording/recording_segments.h"
#include "model/documents/recording_segment.h"
#include "platform/async/cancellation.h"

namespace velnor::capture {

class RemoteEchoCancellationTenMillisecondEngine;

enum class RecordingRecoveryAECFailure {
    unsupportedAlignment,
    missingSource,
    incompleteSource,
    sourceChanged,
    invalidOutput,
    engineFailure,
    timedOut,
};
std::string rawValue(RecordingRecoveryAECFailure failure);
std::optional<RecordingRecoveryAECFailure> recordingRecoveryAECFailure(const std::string& raw);

struct RecordingRecoveryAECCandidate {
    std::string url;
    RecordingTrackFileMetadata metadata;
    RemoteEchoCancellationProcessorSnapshot snapshot;
    std::vector<RecordingRecoveryAECFileIdentity> fileIdentities;  // microphone, system audio, cleaned
    std::optional<RecordingPostSessionAlignment::Result> postSessionAlignment;
    bool operator==(const RecordingRecoveryAECCandidate&) const = default;
    bool fileIdentitiesStillMatch() const;
};

using RecordingRecoveryAECResult = std::variant<RecordingRecoveryAECCandidate, RecordingRecoveryAECFailure>;

using RecoveryInstant = std::chrono::steady_clock::time_point;

// The profile a restored segment stores.
std::string recoveryEchoCancellationProfileIdentity();

struct RecordingRecoveryAECReplayer {
    using EngineFactory = std::function<std::unique_ptr<RemoteEchoCancellationTenMillisecondEngine>()>;
    using Work = std::function<RecordingRecoveryAECResult(const RecordingSegmentMetadata&, const std::string& directory,
                                                          const std::string& cleanedPath,
                                                          const platform::async::CancellationToken&)>;
    // Waits until the deadline; false when cancelled first.
    using DeadlineWait = std::function<bool(RecoveryInstant, const platform::async::CancellationToken&)>;

    EngineFactory makeEngine;  // default: a new canceller
    RecordingPostSessionAlignment alignment;
    Work work;             // default: replayWork below
    DeadlineWait waitUntil;  // default: the steady clock

    // One segment: the gated race of the work and the deadline. Throws the
    // cancellation error when the token is cancelled, and the work's errors
    // that are not per-segment fallbacks (alignment, reads).
    RecordingRecoveryAECResult replay(const RecordingSegmentMetadata& segment, const std::string& directory,
                                      RecoveryInstant deadline, const platform::async::CancellationToken& token = {}) const;
    // The checks and the replay itself, on the caller's thread.
    RecordingRecoveryAECResult replayWork(const RecordingSegmentMetadata& segment, const std::string& directory,
                                          const std::string& cleanedPath,
                                          const platform::async::CancellationToken& token) const;
};

struct RecordingRecoveryAEC {
    using Replay = std::function<RecordingRecoveryAECResult(const RecordingSegmentMetadata&, const std::string& directory,
                                                            RecoveryInstant deadline,
                                                            const platform::async::CancellationToken&)>;
    using Segments = std::vector<RecordingSegmentMetadata>;

    Replay replay;  // default: a default replayer
    std::chrono::nanoseconds maximumDuration = std::chrono::seconds(600);
    std::function<RecoveryInstant()> now = [] { return std::chrono::steady_clock::now(); };

    static bool isRequired(const Segments& segments);
    // Every change is persisted before it returns; errors of the callbacks,
    // of cancellation and of the replay are thrown unchanged.
    Segments recoverPendingSegments(Segments segments, const std::string& recordingDirectory,
                                    const std::function<void()>& ensureCurrent,
                                    const std::function<void(const Segments&)>& persistSegments,
                                    const std::function<void()>& resetTranscriptionCheckpoint,
                                    const platform::async::CancellationToken& token = {}) const;
    static void applyPendingCheckpointResets(Segments& segments, const std::function<void()>& ensureCurrent,
                                             const std::function<void()>& resetTranscriptionCheckpoint,
                                             const std::function<void(const Segments&)>& persistSegments);
    static std::optional<std::string> echoReductionWarningLine(const Segments& segments);
    // 0.3 × the raw microphone duration + 15 s, within 30...600 s.
    static std::chrono::nanoseconds segmentTimeout(const RecordingSegmentMetadata& segment);
    static void writeResult(RecordingSegmentMetadata& segment, const RecordingRecoveryAECResult& result);
};

}  // namespace velnor::capture
