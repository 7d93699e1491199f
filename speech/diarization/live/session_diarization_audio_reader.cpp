#include "speech/diarization/live/session_diarization_audio_reader.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"
#include "speech/diarization/session_diarization.h"

namespace velnor {

namespace {

namespace fs = std::filesystem;
using ReaderError = SessionDiarizationControllerError;

constexpr double kOutputRate = 16000.0;
constexpr int64_t kReadBlockFrames = 48000;

[[noreturn]] void fail(ReaderError::Kind kind) { throw ReaderError(kind); }

// The file's processing rate rounded to an integer, halves away from zero.
int roundedRate(double rate) {
    if (!std::isfinite(rate)) return 0;
    const double r = std::round(rate);
    return r > 0 && r < 2147483647.0 ? static_cast<int>(r) : 0;
}

std::unique_ptr<platform::audio::AudioFileReader> openFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) fail(ReaderError::Kind::audioFileMissing);
    auto file = platform::audio::AudioFileReader::open(path.string());
    if (!file) fail(ReaderError::Kind::invalidAudioFormat);
    return file;
}

void requireFinite(const std::vector<float>& samples) {
    for (const float s : samples)
        if (!std::isfinite(s)) fail(ReaderError::Kind::invalidCanonicalAudio);
}

}  // namespace

struct SessionDiarizationAudioReader::ConversionState {
    fs::path audioURL;            // as standardized when the stream was made
    int sourceSampleRateHz = 0;   // as the controller stated it
    double sourceRate = 0;        // the file's processing rate
    uint32_t channels = 0;        // the file's channel count; averaged to mono
    std::unique_ptr<platform::audio::SampleRateConverter> converter;  // none when the rates match
    int64_t nextSourceFrame = 0;
    bool isFinished = false;
};

SessionDiarizationAudioReader::SessionDiarizationAudioReader() = default;
SessionDiarizationAudioReader::~SessionDiarizationAudioReader() = default;

SessionDiarizationAudioFileInfo SessionDiarizationAudioReader::readFileInfo(const fs::path& audioURL) {
    auto file = openFile(audioURL);
    const int rate = roundedRate(file->sampleRate());
    if (rate <= 0) fail(ReaderError::Kind::invalidAudioFormat);
    return {std::max<int64_t>(0, file->length()), rate};
}

SessionDiarizationAudioReader::ConversionState& SessionDiarizationAudioReader::conversionState(
    const SessionDiarizationAudioStreamID& streamID, const fs::path& audioURL, int sourceSampleRateHz) {
    const fs::path standardized = audioURL.lexically_normal();
    if (auto it = conversionStates_.find(streamID); it != conversionStates_.end()) {
        if (it->second->audioURL != standardized || it->second->sourceSampleRateHz != sourceSampleRateHz)
            fail(ReaderError::Kind::invalidAudioFormat);
        return *it->second;
    }
    auto file = openFile(audioURL);
    if (roundedRate(file->sampleRate()) != sourceSampleRateHz || file->channelCount() == 0)
        fail(ReaderError::Kind::invalidAudioFormat);
    auto state = std::make_unique<ConversionState>();
    state->audioURL = standardized;
    state->sourceSampleRateHz = sourceSampleRateHz;
    state->sourceRate = file->sampleRate();
    state->channels = file->channelCount();
    if (std::abs(state->sourceRate - kOutputRate) >= 0.01) {
        state->converter = platform::audio::SampleRateConverter::make(state->sourceRate, kOutputRate, 1);
        if (!state->converter) fail(ReaderError::Kind::invalidAudioFormat);
    }
    auto& stored = conversionStates_[streamID];
    stored = std::move(state);
    return *stored;
}

std::vector<float> SessionDiarizationAudioReader::read(const SessionDiarizationAudioStreamID& streamID,
                                                       const fs::path& audioURL, int sourceSampleRateHz,
                                                       int64_t sourceStartFrame, int64_t sourceEndFrame) {
    if (!(sourceStartFrame >= 0 && sourceStartFrame < sourceEndFrame && sourceSampleRateHz >= 1))
        fail(ReaderError::Kind::invalidSourceRange);
    ConversionState& state = conversionState(streamID, audioURL, sourceSampleRateHz);
    if (state.isFinished || sourceStartFrame != state.nextSourceFrame) fail(ReaderError::Kind::invalidSourceRange);

    // Opened afresh: the file may have grown since the last range.
    auto file = openFile(audioURL);
    if (std::abs(file->sampleRate() - state.sourceRate) >= 0.01 || file->channelCount() != state.channels ||
        roundedRate(file->sampleRate()) != sourceSampleRateHz || file->length() < sourceEndFrame)
        fail(ReaderError::Kind::invalidAudioFormat);

    const int64_t total = sourceEndFrame - sourceStartFrame;
    const uint32_t channels = state.channels;
    std::vector<float> interleaved(static_cast<size_t>(std::min(total, kReadBlockFrames)) * channels);
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>(std::min(total, kReadBlockFrames)));
    std::vector<float> result;
    result.reserve(static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(std::ceil(kOutputRate * double(total) / std::max(state.sourceRate, 1.0))) + 1024, 131072)));

    int64_t position = sourceStartFrame;
    while (position < sourceEndFrame) {
        const auto want = static_cast<uint32_t>(std::min(sourceEndFrame - position, kReadBlockFrames));
        const uint32_t got = file->read(position, want, interleaved.data());
        if (got == 0) fail(ReaderError::Kind::invalidCanonicalAudio);
        mono.assign(got, 0.0f);
        for (uint32_t f = 0; f < got; ++f) {
            float sum = 0;
            for (uint32_t c = 0; c < channels; ++c) sum += interleaved[size_t(f) * channels + c];
            mono[f] = channels == 1 ? sum : sum / static_cast<float>(channels);
        }
        if (state.converter) state.converter->process(mono.data(), mono.size(), result);
        else result.insert(result.end(), mono.begin(), mono.end());
        position += got;
    }
    requireFinite(result);
    state.nextSourceFrame = sourceEndFrame;
    return result;
}

std::vector<float> SessionDiarizationAudioReader::finish(const SessionDiarizationAudioStreamID& streamID) {
    const auto it = conversionStates_.find(streamID);
    if (it == conversionStates_.end()) fail(ReaderError::Kind::invalidSourceRange);
    ConversionState& state = *it->second;
    if (state.isFinished) return {};
    std::vector<float> flushed;
    if (state.converter) state.converter->flush(flushed);
    requireFinite(flushed);
    state.isFinished = true;
    return flushed;
}

void SessionDiarizationAudioReader::discard(const UUID& sessionID, const UUID& controllerGenerationID) {
    std::erase_if(conversionStates_, [&](const auto& entry) {
        return entry.first.sessionID == sessionID && entry.first.controllerGenerationID == controllerGenerationID;
    });
}

QCoro::Task<SessionDiarizationAudioFileInfo> SessionDiarizationAudioReader::fileInfo(fs::path audioURL) {
    co_return readFileInfo(audioURL);
}

QCoro::Task<std::vector<float>> SessionDiarizationAudioReader::readSourceRange(SessionDiarizationAudioStreamID streamID,
                                                                               fs::path audioURL, int sourceSampleRateHz,
                                                                               int64_t sourceStartFrame,
                                                                               int64_t sourceEndFrame) {
    co_return read(streamID, audioURL, sourceSampleRateHz, sourceStartFrame, sourceEndFrame);
}

QCoro::Task<std::vector<float>> SessionDiarizationAudioReader::finishStream(SessionDiarizationAudioStreamID streamID) {
    co_return finish(streamID);
}

QCoro::Task<void> SessionDiarizationAudioReader::discardStreams(UUID sessionID, UUID controllerGenerationID) {
    discard(sessionID, controllerGenerationID);
    co_return;
}

}  // namespace velnor
