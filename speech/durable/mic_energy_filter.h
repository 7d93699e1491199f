#pragma once

// Drops recognised microphone segments whose audio has almost no sustained
// energy: the segment is measured in quarter-second windows, and a segment
// in which fewer than one window in twenty is active is discarded. Never
// fails its caller: whatever cannot be measured is kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/durable/transcript.h"

namespace platform::audio {
class AudioFileReader;
class PCMBuffer;
}  // namespace platform::audio
namespace platform::log {
class Logger;
}

namespace velnor {

struct TranscriptionMicSegmentEnergyFilter {
    struct SegmentEnergyStats {
        double rmsLevel = 0;
        double peakLevel = 0;
        int64_t activeFrameCount = 0;  // active quarter-second windows
        int64_t totalFrameCount = 0;   // measured quarter-second windows
        bool operator==(const SegmentEnergyStats&) const = default;
    };
    struct BufferEnergy {
        int64_t sampleCount = 0;
        double sumOfSquares = 0;
        double peak = 0;
    };
    using Measure = std::function<std::optional<SegmentEnergyStats>(const TranscriptSegment&)>;
    using DiscardedRanges = std::vector<std::pair<double, double>>;

    static constexpr double kWindowSeconds = 0.25;
    static constexpr double kActiveWindowRMS = 0.005;
    static constexpr double kKeepRatio = 0.05;

    static bool shouldKeepSegment(const TranscriptSegment& segment, const Measure& measure, DiscardedRanges& discarded,
                                  const platform::log::Logger& logger, const std::string& label);
    // The file's read position moves; one segment at a time per file.
    static std::optional<SegmentEnergyStats> energyStats(platform::audio::AudioFileReader& file, double start,
                                                         std::optional<double> end);
    static std::optional<SegmentEnergyStats> energyStats(std::span<const float> samples, double sampleRate,
                                                         double start, std::optional<double> end);
    static BufferEnergy bufferEnergy(const platform::audio::PCMBuffer& buffer);
};

}  // namespace velnor
