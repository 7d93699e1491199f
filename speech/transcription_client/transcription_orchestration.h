#pragma once

// What the transcription client uses of transcription orchestration: the
// transcription input and the microphone energy check. The transcript value
// types, the canonical samples and the microphone energy policy are the
// durable transcription records'.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/error.h"
#include "model/session_enums.h"
#include "speech/diarization/session_diarization.h"
#include "speech/durable/audio_canonicalizer.h"
#include "speech/durable/durable_records.h"
#include "speech/durable/transcript.h"

namespace velnor {

// True when the map keeps the whole source: no source and no spans, or one
// span over all of it.
bool isIdentityCompactionMap(const SilenceCompactionMap& map) noexcept;

// A file (by path) or samples in memory.
using TranscriptionChunkInput = std::variant<std::filesystem::path, TranscriptionAudioSamples>;

// Seconds (start, end) of discarded microphone segments.
using DiscardedRanges = std::vector<std::pair<double, double>>;

// The low-energy microphone check over one energy source. keepsSegment
// returns true when the segment is kept; when it discards one it adds the
// segment's range to discarded and logs it.
class MicrophoneEnergyCheck {
public:
    virtual ~MicrophoneEnergyCheck() = default;
    virtual bool keepsSegment(const TranscriptSegment& segment, DiscardedRanges& discarded) = 0;
};

// Opens the energy source of an input: the samples with their rate and
// map, or the audio file, whose opening error it throws. The default has no
// measurement, and a check without a measurement keeps every segment.
class MicrophoneEnergySource {
public:
    virtual ~MicrophoneEnergySource() = default;
    virtual std::unique_ptr<MicrophoneEnergyCheck> open(const TranscriptionChunkInput& input);
};

// The measurement of the input's own audio: the samples in memory (on the
// source time line, which is where segments lie) or the opened file, whose
// opening failure is thrown. A check reads its input, so it must not
// outlive it.
class AudioMicrophoneEnergySource final : public MicrophoneEnergySource {
public:
    std::unique_ptr<MicrophoneEnergyCheck> open(const TranscriptionChunkInput& input) override;
};

}  // namespace velnor
