#pragma once

// Text functions over flat transcript texts (one line per turn, "Label",
// TAB, text): the notices users see, removing and adding speaker labels,
// word counts by role; and the assembly of the two tracks' segments into one
// ordered list of utterances with echoes of the far side dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/presentation/transcript_utterance.h"
#include "speech/durable/transcript.h"

namespace velnor {

struct SessionParticipantTranscriptV1;

inline constexpr const char* kSpeakerSeparationWarning =
    "[Velnor transcript warning: Speaker separation could not be completed. This transcript is shown without speaker "
    "labels; review it before relying on speaker attribution.]";
inline constexpr const char* kSpeakerRestorationWarning =
    "[Velnor transcript warning: Speaker labels could not be safely restored. The recovered transcript is shown without "
    "speaker attribution.]";
inline constexpr const char* kUnlabelledTranscriptNotice = "Transcript ready without speaker labels";

struct RoleWordCounts {
    int64_t therapist = 0;
    int64_t client = 0;
    int64_t unattributed = 0;
    bool operator==(const RoleWordCounts&) const = default;
};

bool transcriptHasSpeakerLabelWarning(std::string_view text);
std::string transcriptWarningDisplayText(std::string_view text);
std::string transcriptTextWithoutSpeakerLabels(std::string_view text);
std::string unattributedFlatTranscriptText(std::string_view text);
// The speaker kind of a line's label (none when unlabelled) and the rest of the line.
std::pair<std::optional<TranscriptSpeaker>, std::string> classifyFlatTranscriptLine(std::string_view line);
RoleWordCounts flatTranscriptWordCountsByRole(std::string_view text);
// Throws the transcript's validation error.
RoleWordCounts participantTranscriptWordCountsByRole(const SessionParticipantTranscriptV1& transcript);
int64_t transcriptWordCount(std::string_view text);

struct AssembledUtterances {
    std::vector<TranscriptUtterance> utterances;
    std::string roleLabeledText;
};
AssembledUtterances assembleTranscriptUtterances(const std::vector<TranscriptSegment>& microphoneSegments,
                                                 const std::vector<TranscriptSegment>& systemSegments);
bool isEchoDuplicateWordList(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::map<std::string, int64_t> wordMultiset(const std::vector<std::string>& words);
std::string roleLabeledUtteranceText(const std::vector<TranscriptUtterance>& utterances);
std::string trackLabeledUtteranceText(const std::vector<TranscriptUtterance>& utterances);
std::string joinedUtteranceText(const std::vector<TranscriptUtterance>& utterances);

}  // namespace velnor
