#pragma once

// A session's recording as a list of segments (the manifest, a JSON array of
// RecordingSegmentMetadata in recordingSegmentsData of the audio asset
// record), the session's recording fields, recorded durations and track
// timeline offsets, and the file checks that prove them. None of these saves
// the model context; the caller does.
//
// Every update that reads the stored manifest first refuses to go on when
// the stored bytes do not decode (RecordingManifestError) and leaves them as
// they are: a fallback value never replaces a manifest that exists.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/recording/capture_records.h"
#include "model/error.h"

namespace velnor {
struct SessionRecord;
struct SessionAudioAssetRecord;
enum class DateTimeDisplayFormat;
}  // namespace velnor

namespace velnor::capture {

struct RecordingFileSet;
struct RecordingCaptureMetadata;
struct RecordingStopMetadata;

class RecordingManifestError : public velnor::Error {
public:
    RecordingManifestError();
};

using Segments = std::vector<RecordingSegmentMetadata>;
using TrackMetadataReader = std::function<std::optional<RecordingTrackFileMetadata>(const std::string& path)>;

// The manifest of the record.
namespace audio_asset {
// Decoded manifest, or the legacy single segment, or nothing (reading only).
Segments decodedRecordingSegments(const SessionAudioAssetRecord& asset, std::optional<Date> startDate);
// Like decodedRecordingSegments, but stored bytes that do not decode throw.
Segments segmentsForUpdate(const SessionAudioAssetRecord& asset, std::optional<Date> startDate);
// Encodes (platform default JSON) and stores; an encoding failure throws and
// leaves the record unchanged.
void storeRecordingSegments(const Segments& segments, SessionAudioAssetRecord& asset);
std::string encodeManifest(const Segments& segments);
std::vector<std::optional<std::string>> allTrackPaths(const SessionAudioAssetRecord& asset);
bool containsCaptureAttempt(const SessionAudioAssetRecord& asset, std::optional<Date> startDate, const UUID& attemptID);
void applyStopMetadata(SessionAudioAssetRecord& asset, std::optional<Date> startDate, Date endDate,
                       const std::optional<RecordingStopMetadata>& stop);
void finalizeTrackStates(SessionAudioAssetRecord& asset, const std::optional<RecordingStopMetadata>& stop);
void appendMicrophoneRouteWarning(const RecordingMicrophoneRouteWarning& warning, SessionAudioAssetRecord& asset,
                                  std::optional<Date> startDate);
bool clearTranscriptionCheckpointResetPending(SessionAudioAssetRecord& asset, std::optional<Date> startDate);
void markAudioDeleted(SessionAudioAssetRecord& asset);
}  // namespace audio_asset

namespace recording_lifecycle {
void beginRecording(SessionRecord& session, SessionAudioAssetRecord& asset, const RecordingFileSet& files,
                    const RecordingCaptureMetadata& metadata, bool microphoneCaptured, bool systemAudioCaptured,
                    Date startDate, DateTimeDisplayFormat titleFormat);
void appendRecordingSegment(SessionRecord& session, SessionAudioAssetRecord& asset, const RecordingFileSet& files,
                            const RecordingCaptureMetadata& metadata, bool microphoneCaptured,
                            bool systemAudioCaptured, Date startDate);
Segments applyStopToLastSegment(Segments segments, Date endDate, const std::optional<RecordingStopMetadata>& stop);
double applyPausedState(SessionRecord& session, SessionAudioAssetRecord* asset, Date date,
                        const std::optional<RecordingStopMetadata>& stop);
void applyRecordingState(SessionRecord& session, Date date);
// A capture attempt kept while the session had no open interval (a
// restart or a resume that failed after recording): its interval opens at
// its own segment's start, never at the session's, so that the pause that
// follows counts only the attempt's time. With no open segment the
// interval opens at `otherwise` (the pause's date: nothing more to count).
void openIntervalAtAttemptStart(SessionRecord& session, const SessionAudioAssetRecord& asset, Date otherwise);
void refreshDefaultTitle(SessionRecord& session, Date date, DateTimeDisplayFormat format);
// Runs the file checks; callers off the main thread (a pool task).
bool areRecordingTracksReadable(const Segments& segments);

double liveRecordedSeconds(const SessionRecord& session, Date date);
double recordedDurationSeconds(const SessionRecord& session, const SessionAudioAssetRecord* asset, Date date,
                               bool countOpenInterval);
double completedSegmentsSeconds(int64_t index, const Segments& segments);
double trackTimelineOffsetSeconds(int64_t index, bool systemAudioTrack, const Segments& segments);

// The three values a stop writes together; computed before anything is
// written.
struct FinalizedRecordingArtifacts {
    std::optional<std::string> therapistTrackPath;
    std::optional<std::string> clientTrackPath;
    std::optional<std::vector<uint8_t>> recordingSegmentsData;
    static FinalizedRecordingArtifacts make(const Segments& segments, const std::optional<std::string>& fallbackMicrophone,
                                            const std::optional<std::string>& fallbackSystemAudio);
    void apply(SessionAudioAssetRecord& asset) const;
};
}  // namespace recording_lifecycle

namespace segment {
RecordingSegmentMetadata applyStop(const std::optional<RecordingStopMetadata>& stop, RecordingSegmentMetadata segment,
                                   Date endDate);
bool hasReadableTracks(const RecordingSegmentMetadata& segment);
double plainDurationSeconds(const RecordingSegmentMetadata& segment, std::optional<Date> fallbackEnd);
double durationSeconds(const RecordingSegmentMetadata& segment);
double measuredTotalDuration(const Segments& segments, const TrackMetadataReader& reader);
}  // namespace segment

// Raises the session's stored duration to what its files prove; true when
// the record changed. Never lowers it.
bool repairRecordedDuration(SessionRecord& session, const SessionAudioAssetRecord& asset,
                            const TrackMetadataReader& reader);

// The identity of a file on disk, to prove it did not change.
struct RecordingRecoveryAECFileIdentity {
    std::string url;
    uint64_t size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    Date modifiedAt;
    bool operator==(const RecordingRecoveryAECFileIdentity&) const = default;
    static std::optional<RecordingRecoveryAECFileIdentity> read(const std::string& path);
};

void removeItemIfPresent(const std::optional<std::string>& path) noexcept;

}  // namespace velnor::capture
