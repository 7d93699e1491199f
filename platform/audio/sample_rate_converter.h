#pragma once

// A streaming sample-rate converter (libsoxr, high quality) over interleaved
// float frames. One converter serves a whole stream: its filter state is
// kept from one `process` call to the next, so a stream fed in blocks gives
// the same samples as one fed whole, and `flush` releases the filter's tail
// at the end of the input. After N input frames and a flush the output has
// round(N × outputRate / inputRate) frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::audio {

class SampleRateConverter {
public:
    // None for a rate that is not finite and positive, 0 channels, or a
    // converter libsoxr cannot create.
    static std::unique_ptr<SampleRateConverter> make(double inputRate, double outputRate, uint32_t channels);
    ~SampleRateConverter();

    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }
    uint32_t channelCount() const noexcept { return channels_; }

    // Converts `frames` interleaved input frames and appends the frames ready
    // so far to `out` (interleaved). Throws PlatformError after a flush or
    // when libsoxr reports an error.
    void process(const float* interleaved, size_t frames, std::vector<float>& out);
    // Ends the input and appends the remaining frames. Only once.
    void flush(std::vector<float>& out);

    int64_t inputFramesProcessed() const noexcept { return inputFrames_; }
    int64_t outputFramesProduced() const noexcept { return outputFrames_; }

private:
    SampleRateConverter(double inputRate, double outputRate, uint32_t channels, void* soxr)
        : inputRate_(inputRate), outputRate_(outputRate), channels_(channels), soxr_(soxr) {}
    void run(const float* in, size_t frames, std::vector<float>& out);

    double inputRate_;
    double outputRate_;
    uint32_t channels_;
    void* soxr_;  // soxr_t
    bool flushed_ = false;
    int64_t inputFrames_ = 0;
    int64_t outputFrames_ = 0;
};

}  // namespace platform::audio
