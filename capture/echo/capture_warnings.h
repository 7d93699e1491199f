#pragma once

// Where audio may be missing from a recording: the transcript's sentence
// for a capture gap, the rewrite of an older form of that line, the line
// written when storage ran out, and the warning the session detail shows.
// The session-detail loader calls captureWarning with the session's segments
// (none without an audio asset record) and its transcript text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/documents/recording_segment.h"

namespace velnor {
struct SessionAudioAssetRecord;
}

namespace velnor::capture {

inline constexpr std::string_view kStorageStopTranscriptLine =
    "[Velnor recording warning: Recording ended because storage was low. This transcript contains only the audio "
    "saved before recording stopped.]";

// "Audio was interrupted around M:SS. Some audio may be missing here."
std::string transcriptSentence(const RecordingCaptureGap& gap);
// An older gap line becomes the sentence above; any other line is returned as it is.
std::string migratedRecordingWarningLine(std::string_view line);
std::optional<SessionCaptureWarning> captureWarning(const std::vector<RecordingSegmentMetadata>& segments,
                                                    const std::optional<std::string>& transcriptText);

// The warning lines that accompany a session's transcript: gaps, microphone
// interruptions and route changes by time, then untimed interruptions, the
// echo-reduction line and the storage stop. Empty when nothing went wrong.
std::vector<std::string> recordingWarningLines(const std::vector<RecordingSegmentMetadata>& segments);
std::string microphoneRouteWarningLine(const RecordingMicrophoneRouteWarning& warning);
// "M:SS" below an hour, else "H:MM:SS"; rounded, negative or non-finite as zero.
std::string formatWarningOffset(double seconds);

// Settling a capture gap kept in the segments: the first gap with the id is
// changed and all segments stored back; an unknown id stores nothing. The
// caller saves. Each returns whether a gap was found.
bool updateCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset,
                      const std::function<void(RecordingCaptureGap&)>& mutation);
bool setCaptureGapOutcome(const UUID& gapID, SessionAudioAssetRecord& asset, RecordingCaptureGap::Outcome outcome);
bool closeCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset, bool cancelled, bool reconnect);
bool failCaptureGap(const UUID& gapID, SessionAudioAssetRecord& asset, bool cancelled);

}  // namespace velnor::capture
