#pragma once

// The in-memory unit of an attributed transcript, and the rewrite of a flat
// transcript's speaker labels into neutral ones.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/session_enums.h"
#include "platform/foundation/uuid.h"

namespace velnor {

struct TranscriptUtterance {
    platform::foundation::UUID id;
    TranscriptSpeaker speaker = TranscriptSpeaker::unattributed;
    double startTimeSeconds = 0;
    std::optional<double> endTimeSeconds;
    std::string text;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    int64_t orderIndex = 0;
    bool operator==(const TranscriptUtterance&) const = default;
};

// "Client 1" ... "Client 8", built once and shared.
const std::vector<std::string>& clientNumberedDisplayLabels();

// The 22 labels the rewrite recognises, in the order they are tried.
const std::vector<std::string>& neutralizableSpeakerLabels();

// Original label -> neutral label, shared by the lines of one text.
using SpeakerLabelMapping = std::map<std::string, std::string>;

// Every distinct role or participant label becomes "Speaker N" in order of
// first appearance; track labels become "Local audio"/"Remote audio".
std::string neutralizeTranscriptSpeakerLabels(std::string_view text);

std::string neutralizeTranscriptLineLabel(std::string_view line, const std::vector<std::string>& labels,
                                          SpeakerLabelMapping& mapping);

// Relabels a flat transcript line by line: the ordinal client labels become
// numbered speakers, therapist and client become the local and remote audio
// for a remote capture and "Unattributed" otherwise (also with no capture
// type), partners become numbered speakers and the track labels their
// audio. A label counts only when a TAB or ':' follows it directly.
std::string neutralizeFlatTranscriptSpeakerLabels(std::string_view text, std::optional<SessionCaptureType> captureType);

// Label -> replacement, tried in order.
using FlatTranscriptLabelReplacements = std::vector<std::pair<std::string, std::string>>;
std::string neutralizeFlatTranscriptLine(std::string_view line, const FlatTranscriptLabelReplacements& replacements);

// True when some line already begins with a neutral speaker label.
bool hasNeutralSpeakerLabels(std::string_view text);

}  // namespace velnor
