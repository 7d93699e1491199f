#include "speech/session_transcription/transcript_utterances.h"

#include <algorithm>
#include <cmath>

#include "model/documents/text.h"

namespace velnor {

namespace {

struct KeptSegment {
    const TranscriptSegment* segment;
    std::string text;
    AudioTrackKind track;
};

bool startsBefore(const KeptSegment& a, const KeptSegment& b) {
    const double d = a.segment->startTimeSeconds - b.segment->startTimeSeconds;
    return std::fabs(d) >= 1e-6 && d < 0;
}

void keepNonBlank(const std::vector<TranscriptSegment>& segments, AudioTrackKind track, std::vector<KeptSegment>& out) {
    for (const auto& segment : segments) {
        std::string text(text::trimmed(segment.text));
        if (!text.empty()) out.push_back({&segment, std::move(text), track});
    }
}

std::vector<TranscriptUtterance> numbered(std::vector<KeptSegment> kept, bool keepSpeakers) {
    std::stable_sort(kept.begin(), kept.end(), startsBefore);
    std::vector<TranscriptUtterance> out;
    out.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const auto& k = kept[i];
        TranscriptUtterance u;
        u.id = UUID::random();
        u.speaker = keepSpeakers ? k.segment->speaker : TranscriptSpeaker::unattributed;
        u.startTimeSeconds = k.segment->startTimeSeconds;
        u.endTimeSeconds = k.segment->endTimeSeconds;
        u.text = k.text;
        u.sourceTrack = keepSpeakers ? k.track : AudioTrackKind::mic;
        u.orderIndex = static_cast<int64_t>(i);
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

std::vector<TranscriptUtterance> TranscriptUtterances::utterances(const std::vector<TranscriptSegment>& segments) {
    std::vector<KeptSegment> kept;
    keepNonBlank(segments, AudioTrackKind::mic, kept);
    return numbered(std::move(kept), false);
}

std::vector<TranscriptUtterance> TranscriptUtterances::utterances(const std::vector<TranscriptSegment>& microphone,
                                                                  const std::vector<TranscriptSegment>& system) {
    std::vector<KeptSegment> kept;
    keepNonBlank(microphone, AudioTrackKind::mic, kept);
    keepNonBlank(system, AudioTrackKind::system, kept);
    return numbered(std::move(kept), true);
}

std::string TranscriptUtterances::labelledText(const std::vector<TranscriptUtterance>& utterances) {
    std::string out;
    for (const auto& u : utterances) {
        if (!out.empty()) out += '\n';
        out += u.sourceTrack == AudioTrackKind::system ? "System audio" : "Microphone";
        out += '\t';
        out += u.text;
    }
    return out;
}

std::string TranscriptUtterances::joinedText(const std::vector<TranscriptUtterance>& utterances) {
    std::string out;
    for (const auto& u : utterances) {
        if (!out.empty()) out += '\n';
        out += u.text;
    }
    return out;
}

using AttributionError = DiarizedWordAttributionError;

AttributionError AttributionError::invalidSpeakerCount(int64_t count) {
    return {Kind::invalidSpeakerCount, "Speaker separation returned " + std::to_string(count) + " speakers instead of two."};
}
AttributionError AttributionError::emptySpeaker(std::string) {
    return {Kind::emptySpeaker, "Speaker separation did not find substantive speech for both people."};
}
AttributionError AttributionError::poorWordCoverage(double fraction) {
    const double percent = fraction * 100;
    const std::string shown = std::isfinite(percent) ? std::to_string(static_cast<long long>(std::round(percent))) : "0";
    return {Kind::poorWordCoverage, "Speaker separation covered only " + shown + "% of the transcript words."};
}
AttributionError AttributionError::implausibleRapidSwitching(double) {
    return {Kind::implausibleRapidSwitching, "Speaker separation changed speakers too rapidly to use safely."};
}
AttributionError AttributionError::invalidTimeline() {
    return {Kind::invalidTimeline, "Speaker separation returned an invalid timeline."};
}
AttributionError AttributionError::outsideAudioBounds() {
    return {Kind::outsideAudioBounds, "Speaker separation returned timing outside the recorded audio."};
}

}  // namespace velnor
