#include "platform/audio/audio_converter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/foundation/error.h"

namespace platform::audio {

namespace {

// Where sample (channel, frame) lives.
struct Layout {
    const AudioFormat& format;
    size_t offset(uint32_t channel, uint32_t frame, size_t& buffer) const {
        const uint32_t bytes = format.bytesPerSample();
        if (format.isInterleaved()) {
            buffer = 0;
            return (size_t(frame) * format.channelCount() + channel) * bytes;
        }
        buffer = channel;
        return size_t(frame) * bytes;
    }
};

double readSample(const AudioFormat& f, const uint8_t* p) {
    const uint32_t n = f.bytesPerSample();
    uint8_t b[8];
    if (f.isBigEndian()) {
        for (uint32_t i = 0; i < n; ++i) b[i] = p[n - 1 - i];
    } else {
        std::memcpy(b, p, n);
    }
    if (f.isFloat()) {
        if (n == 4) {
            float v;
            std::memcpy(&v, b, 4);
            return v;
        }
        double v;
        std::memcpy(&v, b, 8);
        return v;
    }
    uint64_t u = 0;
    for (uint32_t i = 0; i < n; ++i) u |= uint64_t(b[i]) << (8 * i);
    const int shift = 64 - int(n) * 8;
    const int64_t s = int64_t(u << shift) >> shift;  // sign-extend
    return double(s) / std::ldexp(1.0, int(n) * 8 - 1);
}

void writeSample(const AudioFormat& f, uint8_t* p, double v) {
    const uint32_t n = f.bytesPerSample();
    uint8_t b[8];
    if (f.isFloat()) {
        if (n == 4) {
            const float x = static_cast<float>(v);
            std::memcpy(b, &x, 4);
        } else {
            std::memcpy(b, &v, 8);
        }
    } else {
        const double scale = std::ldexp(1.0, int(n) * 8 - 1);
        const double hi = scale - 1, lo = -scale;
        double x = std::isnan(v) ? 0.0 : std::nearbyint(v * scale);
        if (x > hi) x = hi;
        if (x < lo) x = lo;
        const uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(x));
        for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(u >> (8 * i));
    }
    if (f.isBigEndian()) {
        for (uint32_t i = 0; i < n; ++i) p[i] = b[n - 1 - i];
    } else {
        std::memcpy(p, b, n);
    }
}

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (from.sampleRate() != to.sampleRate() || from.channelCount() != to.channelCount()) return nullptr;
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to));
}

uint32_t AudioConverter::convert(const PCMBuffer& input, PCMBuffer& output) const {
    if (!(input.format().streamDescription() == from_.streamDescription()) ||
        !(output.format().streamDescription() == to_.streamDescription())) {
        throw foundation::PlatformError(foundation::kPOSIXErrorDomain, EINVAL,
                                        "The audio converter was given a buffer of another format.");
    }
    const uint32_t frames = std::min(input.frameLength(), output.frameCapacity());
    output.setFrameLength(frames);
    const uint32_t channels = from_.channelCount();
    const Layout in{from_}, out{to_};
    // Fast paths for the writer's usual blocks.
    if (from_.commonFormat() == CommonFormat::float32 && to_.commonFormat() == CommonFormat::int16 &&
        to_.isInterleaved() && (channels == 1 || from_.isInterleaved())) {
        const float* src = input.floatChannelData(0);
        int16_t* dst = output.int16ChannelData(0);
        const size_t count = size_t(frames) * channels;
        for (size_t i = 0; i < count; ++i) {
            float x = src[i];
            if (std::isnan(x)) x = 0;
            float y = std::nearbyint(x * 32768.0f);
            if (y > 32767.0f) y = 32767.0f;
            if (y < -32768.0f) y = -32768.0f;
            dst[i] = static_cast<int16_t>(y);
        }
        return frames;
    }
    for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t n = 0; n < frames; ++n) {
            size_t ib = 0, ob = 0;
            const size_t io = in.offset(c, n, ib);
            const size_t oo = out.offset(c, n, ob);
            writeSample(to_, output.data(ob) + oo, readSample(from_, input.data(ib) + io));
        }
    }
    return frames;
}

}  // namespace platform::audio
