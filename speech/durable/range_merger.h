#pragma once

// Joins the succeeded range results of one track into one transcript in
// track time (seconds from the start of the track's file): the overlap that
// two neighbouring ranges both recognised is kept once (joined along an
// agreeing run of tokens, else cut at its midpoint on word starts),
// segments are rebuilt from the merged tokens, and accepted vocabulary
// corrections mark the timed words. Pure functions on values.

#include <optional>
#include <string>
#include <vector>

#include "speech/durable/durable_records.h"

namespace velnor {

struct TranscriptionRangeResultMerger {
    struct MergeChunk {
        std::string id;
        TranscriptionFrameRange range;
        double rangeStartTimeSeconds = 0;
        double rangeEndTimeSeconds = 0;
        std::vector<TranscriptSegment> segments;  // in track time
        std::vector<TranscriptToken> tokens;      // in track time
    };

    struct Merged {
        std::vector<TranscriptSegment> segments;
        std::vector<TranscriptToken> tokens;
        std::optional<std::vector<TranscriptWord>> timedWords;  // only when proposals are in play
    };

    // Throws DurableTranscriptionError, or SilenceCompactionError
    // (unresolvedTokenTiming) when a word straddles a removed silence.
    static Merged merge(const TranscriptionTrackCheckpoint& track, const TranscriptionPipelineProfile& profile);

    static std::vector<TranscriptToken> mergeTokens(const std::vector<MergeChunk>& chunks, double overlapSeconds);
    static std::vector<TranscriptToken> stitch(const std::vector<TranscriptToken>& merged,
                                               const std::vector<TranscriptToken>& next, double overlapSeconds,
                                               double overlapStart, double overlapEnd);
    static std::vector<TranscriptSegment> segments(const std::vector<TranscriptToken>& tokens,
                                                   TranscriptSpeaker speaker, AudioTrackKind sourceTrack);
    static void validateTokenTiming(const std::vector<TranscriptToken>& tokens,
                                    const std::vector<TranscriptionRangeJob>& jobs);
    static std::vector<TranscriptWord> applyVocabularyProposals(const std::vector<TranscriptToken>& tokens,
                                                                const std::vector<TranscriptionRangeJob>& jobs);
};

}  // namespace velnor
