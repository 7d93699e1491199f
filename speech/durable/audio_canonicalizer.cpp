#include "speech/durable/audio_canonicalizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"
#include "platform/foundation/error.h"

namespace velnor {

using platform::foundation::PlatformError;

TranscriptionServiceError TranscriptionServiceError::invalidAudioSamples(const std::string& message) {
    return {Kind::invalidAudioSamples, "The in-memory transcription audio is invalid. " + message};
}
TranscriptionServiceError TranscriptionServiceError::audioFileMissing() {
    return {Kind::audioFileMissing, "The recorded audio file could not be found."};
}
TranscriptionServiceError TranscriptionServiceError::noUsableMicrophoneSpeech() {
    return {Kind::noUsableMicrophoneSpeech, "Velnor could not detect usable speech in the microphone recording."};
}
TranscriptionServiceError TranscriptionServiceError::noUsableSessionSpeech() {
    return {Kind::noUsableSessionSpeech, "Velnor could not detect usable speech in the recording."};
}

using CanonError = TranscriptionAudioCanonicalizerError;
CanonError CanonError::converterUnavailable(const std::string& text) {
    return {Kind::converterUnavailable, "The audio converter is unavailable. " + text};
}
CanonError CanonError::conversionFailed(const std::string& text) {
    return {Kind::conversionFailed, "Audio canonicalization failed. " + text};
}
CanonError CanonError::incompleteSourceRange(int64_t requested, int64_t available) {
    return {Kind::incompleteSourceRange,
            "The recorded audio is not fully committed yet (requested through frame " + std::to_string(requested) +
                ", available through frame " + std::to_string(available) + ").",
            requested, available};
}
CanonError CanonError::invalidTargetFormat() {
    return {Kind::invalidTargetFormat, "The Parakeet transcription audio format could not be created."};
}

namespace {
constexpr const char* kNoSamples = "No samples were decoded from the requested range.";
}

TranscriptionAudioSamples TranscriptionAudioCanonicalizer::readCanonicalSamples(const std::string& path, double start,
                                                                                double end) {
    TranscriptionAudioSamples result;
    result.samples.reserve(static_cast<size_t>(std::ceil(std::max(end - start, 0.0) * kCanonicalSampleRate)));

    auto file = platform::audio::AudioFileReader::open(path);
    if (!file) {
        struct stat st {};
        const int err = ::stat(path.c_str(), &st) == 0 ? EINVAL : errno;
        throw PlatformError::posix(err, "open audio file");
    }
    const double rate = file->sampleRate() < 1 ? 1 : file->sampleRate();
    const uint32_t channels = std::max<uint32_t>(file->channelCount(), 1);
    const int64_t S = std::max<int64_t>(static_cast<int64_t>(std::floor(start * rate)), 0);
    const int64_t E = std::max<int64_t>(static_cast<int64_t>(std::ceil(end * rate)), 0);
    const int64_t L = file->length();
    if (L + 1 < E) throw CanonError::incompleteSourceRange(E, L);
    const int64_t F = std::min(L, E);
    const int64_t N = F - S;
    if (N <= 0) throw TranscriptionServiceError::audioFileMissing();

    // One second of source audio a read, into one reused buffer.
    const int64_t K = std::max<int64_t>(std::llround(rate), 1);
    std::vector<float> interleaved;
    std::vector<float> firstChannel;
    interleaved.resize(static_cast<size_t>(std::min(K, N) * channels));
    const bool direct = std::fabs(rate - kCanonicalSampleRate) < 0.01 && channels == 1;

    std::unique_ptr<platform::audio::SampleRateConverter> converter;
    if (!direct) {
        // The first channel is taken, as the platform's converter does
        // without a down-mix; channels are resampled independently, so
        // converting it alone gives the same samples.
        converter = platform::audio::SampleRateConverter::make(rate, kCanonicalSampleRate, 1);
        if (!converter)
            throw CanonError::converterUnavailable("Could not create a converter from " + std::to_string(rate) +
                                                   " Hz, " + std::to_string(channels) + " ch to 16000 Hz, 1 ch.");
    }

    int64_t position = S;
    int64_t sourceFramesRead = 0;
    while (position < F) {
        const auto want = static_cast<uint32_t>(std::min(K, F - position));
        const uint32_t got = file->read(position, want, interleaved.data());
        if (got == 0) break;
        position += got;
        sourceFramesRead += got;
        if (direct) {
            result.samples.insert(result.samples.end(), interleaved.begin(), interleaved.begin() + got);
        } else {
            firstChannel.resize(got);
            for (uint32_t i = 0; i < got; ++i) firstChannel[i] = interleaved[size_t(i) * channels];
            try {
                converter->process(firstChannel.data(), got, result.samples);
            } catch (const PlatformError& e) {
                throw CanonError::conversionFailed(e.what());
            }
        }
    }
    if (!direct) {
        try {
            converter->flush(result.samples);
        } catch (const PlatformError& e) {
            throw CanonError::conversionFailed(e.what());
        }
    }
    if (result.samples.empty()) throw TranscriptionServiceError::invalidAudioSamples(kNoSamples);
    if (sourceFramesRead < N) throw CanonError::incompleteSourceRange(F, S + sourceFramesRead);
    result.sampleRate = direct ? rate : kCanonicalSampleRate;
    return result;
}

}  // namespace velnor
