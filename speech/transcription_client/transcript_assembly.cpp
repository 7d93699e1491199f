#include "speech/transcription_client/transcript_assembly.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "speech/transcription_client/utf8_trim.h"

namespace velnor {

namespace {

constexpr double kSegmentGapSeconds = 1.25;
constexpr size_t kMostWordsPerSegment = 35;
constexpr size_t kSentenceBreakAfterWords = 7;

// Leading and trailing white space and line breaks (Unicode White_Space).
std::string trimmed(const std::string& text) {
    return trimScalars(text, [](int32_t c) -> bool { return u_isUWhiteSpace(c); });
}

bool endsSentence(const std::string& word) {
    return !word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!');
}

}  // namespace

std::vector<TranscriptSegment> buildSegments(const std::vector<ParakeetWordTiming>& words, const std::string& text,
                                             double durationSeconds, TranscriptSpeaker speaker,
                                             AudioTrackKind sourceTrack) {
    std::vector<TranscriptSegment> segments;
    if (words.empty()) {
        std::string whole = trimmed(text);
        if (whole.empty()) return segments;
        TranscriptSegment segment{speaker, 0, std::nullopt, std::move(whole), sourceTrack};
        if (durationSeconds > 0) segment.endTimeSeconds = durationSeconds;
        segments.push_back(std::move(segment));
        return segments;
    }
    std::vector<std::string> pending;
    double pendingStart = 0;
    double lastEnd = 0;
    const auto close = [&] {
        std::string joined;
        for (size_t i = 0; i < pending.size(); ++i) joined += (i ? " " : "") + pending[i];
        joined = trimmed(joined);
        if (!joined.empty()) {
            segments.push_back({speaker, pendingStart >= 0 ? pendingStart : 0,
                                pendingStart <= lastEnd ? lastEnd : pendingStart, std::move(joined), sourceTrack});
        }
        pending.clear();
    };
    for (const auto& word : words) {
        std::string wordText = trimmed(word.word);
        if (wordText.empty()) continue;
        if (!pending.empty() &&
            (word.startTime - lastEnd >= kSegmentGapSeconds || pending.size() > kMostWordsPerSegment ||
             (pending.size() > kSentenceBreakAfterWords && endsSentence(pending.back()))))
            close();
        if (pending.empty()) pendingStart = word.startTime;
        pending.push_back(std::move(wordText));
        lastEnd = word.endTime;
    }
    if (!pending.empty()) close();
    return segments;
}

AssembledTranscript discardingLowEnergyMicrophoneSegments(AssembledTranscript transcript,
                                                          const TranscriptionChunkInput& input,
                                                          AudioTrackKind sourceTrack,
                                                          TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                                          MicrophoneEnergySource& energy) {
    if (sourceTrack != AudioTrackKind::mic || micEnergyPolicy != TranscriptionRangeMicEnergyPolicy::enabled ||
        transcript.segments.empty())
        return transcript;
    if (const auto* memory = std::get_if<TranscriptionAudioSamples>(&input)) {
        if (!(memory->sampleRate > 0) || memory->samples.empty()) return transcript;
    }
    auto check = energy.open(input);
    if (!check) return transcript;  // no measurement keeps every segment
    DiscardedRanges discarded;
    std::vector<TranscriptSegment> kept;
    for (const auto& segment : transcript.segments)
        if (check->keepsSegment(segment, discarded)) kept.push_back(segment);
    if (discarded.empty()) return transcript;
    std::vector<TranscriptToken> tokens;
    for (const auto& token : transcript.tokens) {
        const double midpoint = (token.startTimeSeconds + token.endTimeSeconds) * 0.5;
        const bool inDiscarded = std::any_of(discarded.begin(), discarded.end(), [&](const auto& range) {
            return midpoint >= range.first && midpoint <= range.second;
        });
        if (!inDiscarded) tokens.push_back(token);
    }
    return {std::move(kept), std::move(tokens)};
}

AssembledTranscript assembleTranscript(const ParakeetWorkerValidatedResult& validated, const SilenceCompactionMap& map,
                                       const TranscriptionChunkInput& input, int64_t rawSampleCount,
                                       double sampleRate, TranscriptSpeaker speaker, AudioTrackKind sourceTrack,
                                       TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                       MicrophoneEnergySource& energy) {
    const auto& result = validated.result;
    std::vector<ParakeetWorkerTokenTiming> timings;
    double duration = 0;
    if (isIdentityCompactionMap(map)) {
        timings = result.tokenTimings;
        duration = result.audioDurationSeconds;
    } else {
        if (!trimmed(result.text).empty() && result.tokenTimings.empty())
            throw SilenceCompactionError(SilenceCompactionError::Kind::unresolvedTokenTiming);
        duration = sampleRate > 0 ? static_cast<double>(rawSampleCount) / sampleRate : 0;
        timings = remapTokenTimingsToSource(result.tokenTimings, map.sourceFrameCount, map.spans);
    }

    AssembledTranscript transcript;
    transcript.tokens.reserve(timings.size());
    for (const auto& timing : timings) {
        const double start = timing.startTimeSeconds;
        const double end = timing.endTimeSeconds;
        TranscriptToken token;
        token.id = timing.tokenID;
        token.text = timing.text;
        token.startTimeSeconds = start >= 0 ? start : 0;
        token.durationSeconds = end - start >= 0 ? end - start : 0;
        token.endTimeSeconds = start <= end ? end : start;
        token.confidence = static_cast<double>(static_cast<float>(timing.confidence));
        transcript.tokens.push_back(std::move(token));
    }
    transcript.segments =
        buildSegments(wordTimingsFromTokenTimings(timings), result.text, duration, speaker, sourceTrack);
    return discardingLowEnergyMicrophoneSegments(std::move(transcript), input, sourceTrack, micEnergyPolicy, energy);
}

}  // namespace velnor
