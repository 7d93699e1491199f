#pragma once

// Where audio may be missing from a recording: the transcript's sentence
// for a capture gap, the rewrite of an older form of that line, the line
// written when storage ran out, and the warning the session detail shows.
// The session-detail loader calls captureWarning with the session's segments
// (none without an audio asset record) and its transcript text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/documents/recording_segment.h"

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

}  // namespace velnor::capture
