#pragma once

// Turns a validated transcription result into transcript segments and tokens
// on the source audio's time line: undoing silence compaction, tokens from
// token timings, segments from words, and dropping microphone segments
// whose audio has too little sustained energy.

#include <cstdint>
#include <vector>

#include "speech/transcription_client/parakeet_reply_fence.h"
#include "speech/transcription_client/token_timings.h"
#include "speech/transcription_client/transcription_orchestration.h"

namespace velnor {

struct AssembledTranscript {
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptToken> tokens;
};

// Throws SilenceCompactionError and the energy source's opening error.
AssembledTranscript assembleTranscript(const ParakeetWorkerValidatedResult& result, const SilenceCompactionMap& map,
                                       const TranscriptionChunkInput& input, int64_t rawSampleCount,
                                       double sampleRate, TranscriptSpeaker speaker, AudioTrackKind sourceTrack,
                                       TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                       MicrophoneEnergySource& energy);

std::vector<TranscriptSegment> buildSegments(const std::vector<ParakeetWordTiming>& words, const std::string& text,
                                             double durationSeconds, TranscriptSpeaker speaker,
                                             AudioTrackKind sourceTrack);

AssembledTranscript discardingLowEnergyMicrophoneSegments(AssembledTranscript transcript,
                                                          const TranscriptionChunkInput& input,
                                                          AudioTrackKind sourceTrack,
                                                          TranscriptionRangeMicEnergyPolicy micEnergyPolicy,
                                                          MicrophoneEnergySource& energy);

}  // namespace velnor
