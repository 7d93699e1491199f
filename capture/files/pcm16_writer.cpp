#include "capture/files/pcm16_writer.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_file.h"

namespace velnor::capture {

using namespace platform::audio;
using Kind = PCM16WriterError::Kind;

namespace {

std::atomic<uint64_t> gRecordingBytes{0};

std::string rateText(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", rate);
    std::string s = text;
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

float clampToFloat(double v) {
    if (!std::isfinite(v)) return 0.0f;
    if (v > double(FLT_MAX)) return FLT_MAX;
    if (v < -double(FLT_MAX)) return -FLT_MAX;
    return float(v);
}

// A typed read-only view of one normalised source block.
struct SourceSamples {
    CommonFormat format;
    bool interleaved;
    uint32_t channels;
    const std::vector<const uint8_t*>& data;  // one per buffer

    float sample(uint32_t c, uint32_t n) const {
        const size_t index = interleaved ? size_t(n) * channels + c : n;
        const uint8_t* base = interleaved ? data[0] : data[c];
        switch (format) {
        case CommonFormat::float32: {
            const float v = reinterpret_cast<const float*>(base)[index];
            return std::isfinite(v) ? v : 0.0f;
        }
        case CommonFormat::float64: return clampToFloat(reinterpret_cast<const double*>(base)[index]);
        case CommonFormat::int16: return float(reinterpret_cast<const int16_t*>(base)[index]) * (1.0f / 32768.0f);
        case CommonFormat::int32:
            return float(double(reinterpret_cast<const int32_t*>(base)[index]) * (1.0 / 2147483648.0));
        case CommonFormat::other: return 0.0f;
        }
        return 0.0f;
    }
};

SourceSamples viewOf(const PCMBuffer& block, uint32_t frames, std::vector<const uint8_t*>& pointers) {
    const AudioFormat& f = block.format();
    if (f.commonFormat() == CommonFormat::other) throw PCM16WriterError::simple(Kind::monoMixingUnsupportedSourceFormat);
    const uint32_t channels = f.channelCount();
    const uint64_t bytes = f.bytesPerSample();
    pointers.clear();  // keeps its capacity: no allocation in steady state
    SourceSamples view{f.commonFormat(), f.isInterleaved(), channels, pointers};
    auto fail = [] { return PCM16WriterError::simple(Kind::monoMixingBufferAccessFailed); };
    if (view.interleaved) {
        if (block.bufferCount() != 1 || block.channelsInBuffer(0) != channels) throw fail();
        if (block.byteSize(0) < bytes * frames * channels || !block.data(0)) throw fail();
    } else {
        if (block.bufferCount() != channels) throw fail();
        for (size_t b = 0; b < channels; ++b)
            if (block.channelsInBuffer(b) != 1 || block.byteSize(b) < bytes * frames || !block.data(b)) throw fail();
    }
    for (size_t b = 0; b < block.bufferCount(); ++b) pointers.push_back(block.data(b));
    return view;
}

}  // namespace

void addRecordingBytes(uint64_t bytes) { gRecordingBytes.fetch_add(bytes, std::memory_order_relaxed); }
uint64_t recordedAudioBytes() { return gRecordingBytes.load(std::memory_order_relaxed); }

PCM16WriterError PCM16WriterError::invalidFormat(double sampleRate, uint32_t channelCount) {
    return {Kind::invalidFormat, "PCM16 recording format is invalid (" + rateText(sampleRate) + " Hz, " +
                                     std::to_string(channelCount) + " channels)."};
}

PCM16WriterError PCM16WriterError::withFrames(Kind kind, uint64_t a, uint64_t b) {
    const std::string A = std::to_string(a), B = std::to_string(b);
    switch (kind) {
    case Kind::monoMixingSourceBufferAllocationFailed:
        return {kind, "A normalized microphone buffer with capacity " + A + " frames could not be allocated."};
    case Kind::monoMixingSourceFrameCountMismatch:  // (expected, actual)
        return {kind, "Microphone input normalization produced " + B + " frames instead of " + A + "."};
    case Kind::monoMixingBufferAllocationFailed:
        return {kind, "A mono microphone mixing buffer with capacity " + A + " frames could not be allocated."};
    case Kind::outputBufferAllocationFailed:
        return {kind, "A PCM16 output buffer with capacity " + A + " frames could not be allocated."};
    case Kind::convertedFrameCountMismatch:
        return {kind, "PCM16 conversion produced " + B + " frames instead of " + A + "."};
    case Kind::committedFrameCountMismatch:
        return {kind, "The PCM16 recording committed " + B + " frames instead of " + A + "."};
    default: return simple(kind);
    }
}

PCM16WriterError PCM16WriterError::simple(Kind kind) {
    switch (kind) {
    case Kind::destinationFormatCreationFailed:
        return {kind, "The signed 16-bit PCM recording format could not be created."};
    case Kind::converterCreationFailed: return {kind, "The PCM16 audio converter could not be created."};
    case Kind::sourceFormatChanged: return {kind, "The audio input format changed while its recording file was open."};
    case Kind::monoMixingFormatCreationFailed: return {kind, "The mono microphone mixing format could not be created."};
    case Kind::monoMixingSourceFormatCreationFailed:
        return {kind, "The microphone input could not be normalized for mono mixing."};
    case Kind::monoMixingSourceConverterCreationFailed:
        return {kind, "The microphone input converter for mono mixing could not be created."};
    case Kind::monoMixingBufferAccessFailed:
        return {kind, "The microphone audio channels could not be read for mono mixing."};
    case Kind::monoMixingUnsupportedSourceFormat:
        return {kind, "The microphone audio sample format cannot be mixed to mono."};
    default: return {kind, "The PCM16 recording failed."};
    }
}

namespace {

AudioFormat makeDestinationFormat(double sampleRate, uint32_t channels) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0)
        throw PCM16WriterError::invalidFormat(sampleRate, channels);
    auto f = AudioFormat::standard(CommonFormat::int16, sampleRate, channels, true);
    if (!f || f->commonFormat() != CommonFormat::int16 || !f->isInterleaved() || f->isBigEndian())
        throw PCM16WriterError::simple(Kind::destinationFormatCreationFailed);
    return *f;
}

}  // namespace

PCM16AudioFileWriter::PCM16AudioFileWriter(const std::string& path, const AudioFormat& sourceFormat)
    : sourceFormat_(sourceFormat),
      processingFormat_(makeDestinationFormat(sourceFormat.sampleRate(),
                                              sourceFormat.channelCount() >= 2 ? 1 : sourceFormat.channelCount())) {
    const uint32_t channels = sourceFormat.channelCount();
    std::optional<AudioFormat> converterInput = sourceFormat;
    if (channels >= 2) {
        monoMixingFormat_ = AudioFormat::standard(CommonFormat::float32, sourceFormat.sampleRate(), 1, false);
        if (!monoMixingFormat_) throw PCM16WriterError::simple(Kind::monoMixingFormatCreationFailed);
        if (sourceFormat.commonFormat() == CommonFormat::other) {
            if (channels > 65535) throw PCM16WriterError::simple(Kind::monoMixingSourceFormatCreationFailed);
            std::optional<uint32_t> layout = sourceFormat.channelLayoutTag();
            if (!layout && channels > 2) layout = kChannelLayoutTagDiscreteInOrder | channels;
            monoMixingSourceFormat_ =
                AudioFormat::standard(CommonFormat::float32, sourceFormat.sampleRate(), channels, false, layout);
            if (!monoMixingSourceFormat_)
                throw PCM16WriterError::simple(Kind::monoMixingSourceFormatCreationFailed);
            monoMixingSourceConverter_ = AudioConverter::make(sourceFormat, *monoMixingSourceFormat_);
            if (!monoMixingSourceConverter_)
                throw PCM16WriterError::simple(Kind::monoMixingSourceConverterCreationFailed);
        }
        converterInput = monoMixingFormat_;
    }
    converter_ = AudioConverter::make(*converterInput, processingFormat_);
    if (!converter_) throw PCM16WriterError::simple(Kind::converterCreationFailed);
    audioFile_ = CAFFileWriter::create(path, processingFormat_.sampleRate(), processingFormat_.channelCount());
    if (!(audioFile_->fileFormat() == processingFormat_))
        throw PCM16WriterError::simple(Kind::destinationFormatCreationFailed);
    if (channels >= 2) {
        currentMixCoefficients_.assign(channels, 0.0f);
        targetMixCoefficients_.assign(channels, 0.0f);
        mixCoefficientSteps_.assign(channels, 0.0f);
    }
}

PCM16AudioFileWriter::~PCM16AudioFileWriter() = default;

void PCM16AudioFileWriter::close() { audioFile_->close(); }

int64_t PCM16AudioFileWriter::fileFrameCount() const noexcept { return audioFile_->length(); }

void PCM16AudioFileWriter::createEmptyFile(const std::string& path, uint32_t sourceChannelCount, double sampleRate) {
    const AudioFormat format = makeDestinationFormat(sampleRate, sourceChannelCount != 0 ? 1 : 0);
    CAFFileWriter::create(path, format.sampleRate(), format.channelCount())->close();
}

PCM16AudioFileWriter::AppendResult PCM16AudioFileWriter::append(const PCMBuffer& buffer) {
    if (!(buffer.format().streamDescription() == sourceFormat_.streamDescription()))
        throw PCM16WriterError::simple(Kind::sourceFormatChanged);
    const uint32_t n = buffer.frameLength();
    if (n == 0) return {0, 0, audioFile_->length()};
    const PCMBuffer* block = &buffer;
    if (sourceFormat_.channelCount() >= 2) {
        mixToMono(buffer, n);
        block = reusableMonoMixingBuffer_.get();
    }
    if (!reusableOutputBuffer_ || reusableOutputBuffer_->frameCapacity() < n) {
        reusableOutputBuffer_ = PCMBuffer::make(processingFormat_, n);
        if (!reusableOutputBuffer_) throw PCM16WriterError::withFrames(Kind::outputBufferAllocationFailed, n);
    }
    reusableOutputBuffer_->setFrameLength(0);
    const uint32_t converted = converter_->convert(*block, *reusableOutputBuffer_);
    if (converted != n) throw PCM16WriterError::withFrames(Kind::convertedFrameCountMismatch, n, converted);
    const int64_t expected = audioFile_->length() + n;
    audioFile_->write(reusableOutputBuffer_->int16ChannelData(0), n);
    if (audioFile_->length() != expected)
        throw PCM16WriterError::withFrames(Kind::committedFrameCountMismatch, uint64_t(expected),
                                           uint64_t(audioFile_->length()));
    addRecordingBytes(uint64_t(n) * processingFormat_.channelCount() * 2);
    return {n, converted, audioFile_->length()};
}

void PCM16AudioFileWriter::mixToMono(const PCMBuffer& source, uint32_t n) {
    const uint32_t channels = sourceFormat_.channelCount();
    if (!reusableMonoMixingBuffer_ || reusableMonoMixingBuffer_->frameCapacity() < n) {
        reusableMonoMixingBuffer_ = PCMBuffer::make(*monoMixingFormat_, n);
        if (!reusableMonoMixingBuffer_) throw PCM16WriterError::withFrames(Kind::monoMixingBufferAllocationFailed, n);
    }
    reusableMonoMixingBuffer_->setFrameLength(n);
    float* mono = reusableMonoMixingBuffer_->floatChannelData(0);
    if (!mono) throw PCM16WriterError::simple(Kind::monoMixingBufferAccessFailed);

    const PCMBuffer* block = &source;
    if (monoMixingSourceConverter_) {
        if (!reusableMonoMixingSourceBuffer_ || reusableMonoMixingSourceBuffer_->frameCapacity() < n) {
            reusableMonoMixingSourceBuffer_ = PCMBuffer::make(*monoMixingSourceFormat_, n);
            if (!reusableMonoMixingSourceBuffer_)
                throw PCM16WriterError::withFrames(Kind::monoMixingSourceBufferAllocationFailed, n);
        }
        reusableMonoMixingSourceBuffer_->setFrameLength(0);
        const uint32_t got = monoMixingSourceConverter_->convert(source, *reusableMonoMixingSourceBuffer_);
        if (got != n) throw PCM16WriterError::withFrames(Kind::monoMixingSourceFrameCountMismatch, n, got);
        block = reusableMonoMixingSourceBuffer_.get();
    }
    const SourceSamples samples = viewOf(*block, n, sourcePointers_);

    std::fill(mono, mono + n, 0.0f);
    double loudestEnergy = 0, fallbackEnergy = 0;
    int loudest = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        double energy = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const float s = samples.sample(c, i);
            mono[i] = clampToFloat(double(mono[i]) + double(s));
            energy += double(s) * double(s);
        }
        if (energy > loudestEnergy) {
            loudestEnergy = energy;
            loudest = int(c);
        }
        if (cancellationFallbackChannelIndex_ && *cancellationFallbackChannelIndex_ == int(c)) fallbackEnergy = energy;
    }
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += double(mono[i]) * double(mono[i]);
    const double sampleRate = block->format().sampleRate();

    if (loudestEnergy > 0) {
        const double ratio = sum / loudestEnergy;
        if (!isUsingCancellationFallback_) {
            if (ratio <= 0.01) isUsingCancellationFallback_ = true;
        } else if (ratio >= 0.04) {
            isUsingCancellationFallback_ = false;
        }
        std::vector<float>& coefficients = newCoefficients_;
        coefficients.assign(channels, 0.0f);
        if (isUsingCancellationFallback_) {
            if (!cancellationFallbackChannelIndex_ || *cancellationFallbackChannelIndex_ >= int(channels) ||
                (loudest != *cancellationFallbackChannelIndex_ && loudestEnergy > 4 * fallbackEnergy))
                cancellationFallbackChannelIndex_ = loudest;
            coefficients[*cancellationFallbackChannelIndex_] = 1.0f;
        } else {
            const float gain = clampToFloat(std::sqrt(loudestEnergy / sum));
            std::fill(coefficients.begin(), coefficients.end(), gain);
        }
        updateMixTarget(coefficients, sampleRate);

        if (remainingMixRampFrames_ == 0) {
            if (!isUsingCancellationFallback_) {
                for (uint32_t i = 0; i < n; ++i) mono[i] = clampToFloat(double(currentMixCoefficients_[0]) * mono[i]);
            } else {
                for (uint32_t i = 0; i < n; ++i) mono[i] = samples.sample(uint32_t(*cancellationFallbackChannelIndex_), i);
            }
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                double acc = 0;
                for (uint32_t c = 0; c < channels; ++c) acc += double(samples.sample(c, i)) * currentMixCoefficients_[c];
                mono[i] = clampToFloat(acc);
                if (remainingMixRampFrames_ > 0) {
                    remainingMixRampFrames_ -= 1;
                    if (remainingMixRampFrames_ == 0) {
                        currentMixCoefficients_ = targetMixCoefficients_;
                        std::fill(mixCoefficientSteps_.begin(), mixCoefficientSteps_.end(), 0.0f);
                    } else {
                        for (uint32_t c = 0; c < channels; ++c) currentMixCoefficients_[c] += mixCoefficientSteps_[c];
                    }
                }
            }
        }
    }

    // Peak limiter: instant attack, 20 ms release.
    const float alpha = float(1.0 - std::exp(-1.0 / std::max(sampleRate * 0.02, 1.0)));
    float g = previousLimiterGain_;
    for (uint32_t i = 0; i < n; ++i) {
        const float magnitude = std::fabs(mono[i]);
        const float wanted = magnitude > 0.98f ? 0.98f / magnitude : 1.0f;
        g = wanted < g ? wanted : g + (wanted - g) * alpha;
        mono[i] *= g;
    }
    previousLimiterGain_ = g;
}

void PCM16AudioFileWriter::updateMixTarget(const std::vector<float>& coefficients, double sampleRate) {
    if (!hasInitializedMixCoefficients_) {
        currentMixCoefficients_ = targetMixCoefficients_ = coefficients;
        std::fill(mixCoefficientSteps_.begin(), mixCoefficientSteps_.end(), 0.0f);
        remainingMixRampFrames_ = 0;
        hasInitializedMixCoefficients_ = true;
        return;
    }
    bool same = true;
    for (size_t c = 0; c < coefficients.size(); ++c)
        same = same && std::fabs(targetMixCoefficients_[c] - coefficients[c]) <= 1e-6f;
    if (same) return;
    const int ramp = std::max(1, int(std::round(sampleRate * 0.005)));
    targetMixCoefficients_ = coefficients;
    for (size_t c = 0; c < coefficients.size(); ++c)
        mixCoefficientSteps_[c] = (coefficients[c] - currentMixCoefficients_[c]) / float(ramp);
    remainingMixRampFrames_ = ramp;
}

}  // namespace velnor::capture
