#pragma once

// Utterances built from transcript segments, their texts, and the error of
// attributing transcript words to the two people of a session.

#include <cstdint>
#include <string>
#include <vector>

#include "model/error.h"
#include "model/presentation/transcript_utterance.h"
#include "speech/durable/transcript.h"

namespace velnor {

struct TranscriptUtterances {
    // Speaker-less: every non-blank segment, trimmed, in time order (starts
    // within 1e-6 s keep their input order), as an unattributed microphone
    // utterance numbered from 0 with a new identifier.
    static std::vector<TranscriptUtterance> utterances(const std::vector<TranscriptSegment>& segments);

    // The utterances of both tracks, each keeping its segment's speaker and
    // its track, in time order (microphone first on equal starts).
    static std::vector<TranscriptUtterance> utterances(const std::vector<TranscriptSegment>& microphone,
                                                       const std::vector<TranscriptSegment>& system);
    // "Microphone" or "System audio", a tab, the text; lines joined by "\n".
    static std::string labelledText(const std::vector<TranscriptUtterance>& utterances);
    // The texts joined by "\n".
    static std::string joinedText(const std::vector<TranscriptUtterance>& utterances);
};

class DiarizedWordAttributionError : public Error {
public:
    enum class Kind { invalidSpeakerCount, emptySpeaker, poorWordCoverage, implausibleRapidSwitching, invalidTimeline,
                      outsideAudioBounds };
    static DiarizedWordAttributionError invalidSpeakerCount(int64_t count);
    static DiarizedWordAttributionError emptySpeaker(std::string speaker);
    static DiarizedWordAttributionError poorWordCoverage(double fraction);
    static DiarizedWordAttributionError implausibleRapidSwitching(double rate);
    static DiarizedWordAttributionError invalidTimeline();
    static DiarizedWordAttributionError outsideAudioBounds();
    Kind kind() const noexcept { return kind_; }

private:
    DiarizedWordAttributionError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind_;
};

}  // namespace velnor
