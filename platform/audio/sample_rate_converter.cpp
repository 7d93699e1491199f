#include "platform/audio/sample_rate_converter.h"

#include <soxr.h>

#include <cerrno>
#include <cmath>

#include "platform/foundation/error.h"

namespace platform::audio {

using foundation::PlatformError;

namespace {
PlatformError soxrError(const char* call, soxr_error_t error) {
    return PlatformError("soxr", EIO, std::string(call) + ": " + (error ? error : "unknown error"));
}
}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::make(double inputRate, double outputRate,
                                                               uint32_t channels) {
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0 || channels == 0)
        return nullptr;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, nullptr);
    if (error || !soxr) {
        if (soxr) soxr_delete(soxr);
        return nullptr;
    }
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(inputRate, outputRate, channels, soxr));
}

SampleRateConverter::~SampleRateConverter() { soxr_delete(static_cast<soxr_t>(soxr_)); }

void SampleRateConverter::run(const float* in, size_t frames, std::vector<float>& out) {
    auto* soxr = static_cast<soxr_t>(soxr_);
    const double ratio = outputRate_ / inputRate_;
    const size_t block = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 1024;
    size_t consumed = 0;
    for (;;) {
        const size_t before = out.size();
        out.resize(before + block * channels_);
        size_t idone = 0;
        size_t odone = 0;
        const float* input = in ? in + consumed * channels_ : nullptr;
        const soxr_error_t error =
            soxr_process(soxr, input, in ? frames - consumed : 0, &idone, out.data() + before, block, &odone);
        out.resize(before + odone * channels_);
        if (error) throw soxrError("soxr_process", error);
        consumed += idone;
        outputFrames_ += static_cast<int64_t>(odone);
        // More output may wait while the buffer came back full; input is
        // done once every frame was taken.
        if (odone < block && (!in || consumed >= frames)) break;
    }
    if (in) inputFrames_ += static_cast<int64_t>(frames);
}

void SampleRateConverter::process(const float* interleaved, size_t frames, std::vector<float>& out) {
    if (flushed_) throw PlatformError("soxr", EINVAL, "the converter was already flushed");
    if (frames == 0) return;
    run(interleaved, frames, out);
}

void SampleRateConverter::flush(std::vector<float>& out) {
    if (flushed_) throw PlatformError("soxr", EINVAL, "the converter was already flushed");
    flushed_ = true;
    run(nullptr, 0, out);
}

}  // namespace platform::audio
