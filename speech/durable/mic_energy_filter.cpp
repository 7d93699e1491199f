#include "speech/durable/mic_energy_filter.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_file.h"
#include "platform/audio/audio_format.h"
#include "platform/log/log.h"

namespace velnor {

using Filter = TranscriptionMicSegmentEnergyFilter;
using platform::log::pub;

namespace {

struct Totals {
    int64_t windows = 0;
    int64_t active = 0;
    int64_t samples = 0;
    double sumOfSquares = 0;
    double peak = 0;

    void add(const Filter::BufferEnergy& e) {
        if (e.sampleCount < 1) return;
        ++windows;
        if (std::sqrt(e.sumOfSquares / double(e.sampleCount)) >= Filter::kActiveWindowRMS) ++active;
        samples += e.sampleCount;
        sumOfSquares += e.sumOfSquares;
        peak = std::max(peak, e.peak);
    }
    std::optional<Filter::SegmentEnergyStats> stats() const {
        if (windows == 0 || samples == 0) return std::nullopt;
        return Filter::SegmentEnergyStats{std::sqrt(sumOfSquares / double(samples)), peak, active, windows};
    }
};

Filter::BufferEnergy energyOf(const float* samples, size_t n) {
    Filter::BufferEnergy e;
    e.sampleCount = int64_t(n);
    for (size_t i = 0; i < n; ++i) {
        e.sumOfSquares += double(samples[i]) * samples[i];
        e.peak = std::max(e.peak, std::fabs(double(samples[i])));
    }
    return e;
}

// Integer samples on the full-scale range.
template <class I>
Filter::BufferEnergy scaledEnergy(const I* samples, size_t n, double fullScale) {
    Filter::BufferEnergy e;
    e.sampleCount = int64_t(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = double(samples[i]) / fullScale;
        e.sumOfSquares += x * x;
        e.peak = std::max(e.peak, std::fabs(x));
    }
    return e;
}

int64_t windowLength(double rate) { return std::max<int64_t>(std::llround(rate * Filter::kWindowSeconds), 1); }

}  // namespace

bool Filter::shouldKeepSegment(const TranscriptSegment& segment, const Measure& measure, DiscardedRanges& discarded,
                               const platform::log::Logger& logger, const std::string& label) {
    const auto stats = measure(segment);
    if (!stats || stats->totalFrameCount <= 0) return true;
    const double ratio = double(stats->activeFrameCount) / double(stats->totalFrameCount);
    if (ratio >= kKeepRatio) return true;
    const double start = segment.startTimeSeconds;
    const double end = segment.endTimeSeconds.value_or(start);
    discarded.emplace_back(start, end);
    logger.error(
        "{} mic segment discarded for low sustained energy start={:f}s end={:f}s rms={:f} peak={:f} "
        "activeFrames={}/{} activeRatio={:f}",
        pub(label), pub(start), pub(end), pub(stats->rmsLevel), pub(stats->peakLevel), pub(stats->activeFrameCount),
        pub(stats->totalFrameCount), pub(ratio));
    return false;
}

std::optional<Filter::SegmentEnergyStats> Filter::energyStats(platform::audio::AudioFileReader& file, double start,
                                                              std::optional<double> end) {
    if (!end || !(*end > start)) return std::nullopt;
    try {
        const double rate = std::max(file.sampleRate(), 1.0);
        const int64_t first = std::max<int64_t>(int64_t(std::floor(start * rate)), 0);
        const int64_t last = std::min(file.length(), std::max<int64_t>(int64_t(std::ceil(*end * rate)), 0));
        if (first >= last) return std::nullopt;
        const int64_t window = windowLength(rate);
        const uint32_t channels = std::max<uint32_t>(file.channelCount(), 1);
        std::vector<float> buffer;
        Totals totals;
        int64_t position = first;
        while (position < last) {
            const auto want = uint32_t(std::min(window, last - position));
            buffer.resize(size_t(want) * channels);
            const uint32_t got = file.read(position, want, buffer.data());
            if (got == 0) break;
            totals.add(energyOf(buffer.data(), size_t(got) * channels));  // every channel counts
            position += got;
        }
        return totals.stats();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Filter::SegmentEnergyStats> Filter::energyStats(std::span<const float> samples, double rate, double start,
                                                              std::optional<double> end) {
    if (!end || !(*end > start) || !(rate > 0)) return std::nullopt;
    const auto count = int64_t(samples.size());
    const int64_t first = std::min(std::max<int64_t>(int64_t(std::floor(rate * start)), 0), count);
    const int64_t rawLast = int64_t(std::ceil(rate * *end));
    if (rawLast < 0) return std::nullopt;
    const int64_t last = std::min(rawLast, count);
    if (first >= last) return std::nullopt;
    const int64_t window = windowLength(rate);
    Totals totals;
    for (int64_t at = first; at < last; at += window) {
        const int64_t n = std::min(window, last - at);
        totals.add(energyOf(samples.data() + at, size_t(n)));
    }
    return totals.stats();
}

Filter::BufferEnergy Filter::bufferEnergy(const platform::audio::PCMBuffer& buffer) {
    BufferEnergy total;
    const auto add = [&](const BufferEnergy& e) {
        total.sampleCount += e.sampleCount;
        total.sumOfSquares += e.sumOfSquares;
        total.peak = std::max(total.peak, e.peak);
    };
    const uint32_t frames = buffer.frameLength();
    for (size_t b = 0; b < buffer.bufferCount(); ++b) {
        const size_t n = size_t(frames) * buffer.channelsInBuffer(b);
        if (const float* f = buffer.floatChannelData(b)) {
            add(energyOf(f, n));
        } else if (const int16_t* s16 = buffer.int16ChannelData(b)) {
            add(scaledEnergy(s16, n, 32767.0));
        } else if (const int32_t* s32 = buffer.int32ChannelData(b)) {
            add(scaledEnergy(s32, n, 2147483647.0));
        }
    }
    return total;
}

}  // namespace velnor
