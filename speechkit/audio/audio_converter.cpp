#include "speechkit/audio/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "speechkit/audio/audio_file.h"

namespace sondrel {

namespace {

std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    std::string text = out.str();
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

bool validRate(double rate) { return std::isfinite(rate) && rate > 0; }

}  // namespace

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlyingDescription) {
    return {Kind::conversionFailed, "Audio conversion failed: " + underlyingDescription.value_or("Unknown error")};
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    return {Kind::sampleBufferCopyFailed,
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")"};
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "Failed to create audio converter"};
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "Failed to create conversion buffer"};
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description."};
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "Failed to create a source audio format description for CMSampleBuffer."};
}

std::vector<float> soxrResample(const float* samples, size_t count, double from, double to) {
    if (count == 0) return {};
    const auto capacity = static_cast<size_t>(std::ceil(static_cast<double>(count) * to / from)) + 16;
    std::vector<float> out(capacity);
    size_t produced = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_error_t error =
        soxr_oneshot(from, to, 1, samples, count, nullptr, out.data(), capacity, &produced, &io, &quality, nullptr);
    if (error) throw AudioConverterError::conversionFailed(std::string(error));
    out.resize(produced);
    return out;
}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_{sampleRate, 1, AudioCommonFormat::float32, false}, debug_(debug) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat{})), debug_(debug) {}

std::vector<float> AudioConverter::monoFloatSamples(const AudioPCMBuffer& buffer) {
    if (buffer.channels.empty() || buffer.frameLength() == 0) return {};
    if (buffer.channels.size() == 1) return buffer.channels[0];
    const size_t frames = buffer.channels[0].size();
    const float scale = 1.0f / static_cast<float>(buffer.channels.size());
    std::vector<float> mono(frames, 0.0f);
    for (const auto& channel : buffer.channels) {
        if (channel.size() != frames) throw AudioConverterError::failedToCreateBuffer();
        for (size_t i = 0; i < frames; ++i) mono[i] += channel[i];
    }
    for (auto& x : mono) x *= scale;
    return mono;
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.channels.size() >= 3) return manualResample(buffer, format);
    if (!validRate(buffer.format.sampleRate) || !validRate(format.sampleRate) || format.channelCount < 1)
        throw AudioConverterError::failedToCreateConverter();
    const std::vector<float> mono = monoFloatSamples(buffer);
    std::vector<float> out = buffer.format.sampleRate == format.sampleRate
                                 ? mono
                                 : soxrResample(mono.data(), mono.size(), buffer.format.sampleRate, format.sampleRate);
    if (debug_ && !mono.empty())
        logger_.debug("Audio conversion: " + std::to_string(mono.size()) + " samples → " + std::to_string(out.size()) +
                      " samples, ratio: " + decimal(static_cast<double>(out.size()) / static_cast<double>(mono.size())));
    return out;
}

std::vector<float> AudioConverter::manualResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    if (buffer.channels.empty()) throw AudioConverterError::failedToCreateBuffer();
    const std::vector<float> mono = monoFloatSamples(buffer);
    const double inRate = buffer.format.sampleRate;
    const double outRate = format.sampleRate;
    if (inRate == outRate) return mono;
    const double step = inRate / outRate;
    const auto frames = static_cast<int64_t>(mono.size());
    const auto length = static_cast<int64_t>(std::floor(static_cast<double>(frames) / step));
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(length, 0)));
    for (int64_t i = 0; i < length; ++i) {
        const double p = step * static_cast<double>(i);
        const auto k = static_cast<int64_t>(std::floor(p));
        const auto t = static_cast<float>(p - static_cast<double>(k));
        if (k < frames - 1) out[static_cast<size_t>(i)] = (1 - t) * mono[static_cast<size_t>(k)] + t * mono[static_cast<size_t>(k + 1)];
        else if (k < frames) out[static_cast<size_t>(i)] = mono[static_cast<size_t>(k)];
    }
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(buffer.channels.size()) + " channels → mono, " +
                      decimal(inRate) + "Hz → " + decimal(outRate) + "Hz");
    return out;
}

std::vector<float> AudioConverter::resampleSamples(const std::vector<float>& samples, double from, double to) const {
    if (!validRate(from) || !validRate(to)) throw AudioConverterError::failedToCreateSourceFormat();
    AudioPCMBuffer buffer{AudioFormat{from, 1, AudioCommonFormat::float32, false}, {samples}};
    return convertBuffer(buffer, AudioFormat{to, 1, AudioCommonFormat::float32, false});
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
    AudioFileReader reader(file);
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>(std::max<int64_t>(reader.length(), 0)));
    const int64_t chunk = std::max<int64_t>(4096, static_cast<int64_t>(reader.sampleRate()));
    while (reader.position() < reader.length()) {
        const auto frames = reader.read(std::min(reader.length() - reader.position(), chunk));
        if (frames.empty()) break;
        const auto part = downmixInterleaved(frames, reader.channelCount());
        mono.insert(mono.end(), part.begin(), part.end());
    }
    if (!mono.empty() && reader.sampleRate() != targetFormat_.sampleRate)
        return resampleSamples(mono, reader.sampleRate(), targetFormat_.sampleRate);
    return mono;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    if (matchesTargetFormat(buffer.format)) return buffer.channels.empty() ? std::vector<float>{} : buffer.channels[0];
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    if (sourceSampleRate == targetFormat_.sampleRate) return samples;
    return resampleSamples(samples, sourceSampleRate, targetFormat_.sampleRate);
}

namespace AudioWAV {

std::vector<uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize) {
    float peak = 0;
    if (normalize)
        for (float x : samples) peak = std::max(peak, std::fabs(x));
    std::vector<uint8_t> out;
    out.reserve(44 + samples.size() * 2);
    auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    const auto rate = static_cast<uint32_t>(sampleRate);
    text("RIFF");
    u32(dataBytes + 36);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    text("data");
    u32(dataBytes);
    for (float x : samples) {
        if (peak > 0) x /= peak;
        // NaN fails x < 1 and so becomes full scale, as the format rule says.
        const float v = x < 1 ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
        u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
    }
    return out;
}

}  // namespace AudioWAV

}  // namespace sondrel
