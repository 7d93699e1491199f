#pragma once

// What the transcription client uses of transcription orchestration, which
// is not built yet: the transcript value types, the transcription input and
// the microphone energy policy.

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

namespace velnor {

// The silence compaction records (policy, map, error) are the ones the
// diarization side declared for the same orchestration.
// True when the map keeps the whole source: no source and no spans, or one
// span over all of it.
bool isIdentityCompactionMap(const SilenceCompactionMap& map) noexcept;

struct TranscriptSegment {
    TranscriptSpeaker speaker = TranscriptSpeaker::unattributed;
    double startTimeSeconds = 0;
    std::optional<double> endTimeSeconds;
    std::string text;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptTokenOrigin {
    std::string jobID;
    int64_t ordinal = 0;
    bool operator==(const TranscriptTokenOrigin&) const = default;
};

struct TranscriptToken {
    int64_t id = 0;
    std::string text;
    double startTimeSeconds = 0;
    double durationSeconds = 0;
    double endTimeSeconds = 0;
    double confidence = 0;
    std::optional<TranscriptTokenOrigin> sourceOrigin;
    bool operator==(const TranscriptToken&) const = default;
};

struct TranscriptionAudioSamples {
    std::vector<float> samples;
    double sampleRate = 0;
    std::optional<SilenceCompactionMap> silenceCompactionMap;
};

// A file (by path) or samples in memory.
using TranscriptionChunkInput = std::variant<std::filesystem::path, TranscriptionAudioSamples>;

enum class TranscriptionRangeMicEnergyPolicy { enabled, disabled };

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

}  // namespace velnor
