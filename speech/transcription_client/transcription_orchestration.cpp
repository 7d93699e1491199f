#include "speech/transcription_client/transcription_orchestration.h"

#include "platform/audio/audio_file.h"
#include "platform/log/log.h"
#include "speech/durable/mic_energy_filter.h"

namespace velnor {

bool isIdentityCompactionMap(const SilenceCompactionMap& map) noexcept {
    if (map.sourceFrameCount == 0 && map.spans.empty()) return true;
    return map.spans.size() == 1 && map.spans[0].start == 0 &&
           map.spans[0].end == map.sourceFrameCount;
}

std::unique_ptr<MicrophoneEnergyCheck> MicrophoneEnergySource::open(const TranscriptionChunkInput&) { return nullptr; }

namespace {

using Filter = TranscriptionMicSegmentEnergyFilter;

const platform::log::Logger& energyLog() {
    static const platform::log::Logger logger("ParakeetXPC");
    return logger;
}

class MeasuredEnergyCheck final : public MicrophoneEnergyCheck {
public:
    explicit MeasuredEnergyCheck(Filter::Measure measure) : measure_(std::move(measure)) {}
    bool keepsSegment(const TranscriptSegment& segment, DiscardedRanges& discarded) override {
        return Filter::shouldKeepSegment(segment, measure_, discarded, energyLog(), "XPC Parakeet");
    }

private:
    Filter::Measure measure_;
};

}  // namespace

std::unique_ptr<MicrophoneEnergyCheck> AudioMicrophoneEnergySource::open(const TranscriptionChunkInput& input) {
    if (const auto* memory = std::get_if<TranscriptionAudioSamples>(&input)) {
        return std::make_unique<MeasuredEnergyCheck>([memory](const TranscriptSegment& segment) {
            return Filter::energyStats(std::span<const float>(memory->samples), memory->sampleRate,
                                       segment.startTimeSeconds, segment.endTimeSeconds);
        });
    }
    const auto& path = std::get<std::filesystem::path>(input);
    std::shared_ptr<platform::audio::AudioFileReader> file = platform::audio::AudioFileReader::open(path.string());
    if (!file) throw TranscriptionServiceError::audioFileMissing();
    return std::make_unique<MeasuredEnergyCheck>([file](const TranscriptSegment& segment) {
        return Filter::energyStats(*file, segment.startTimeSeconds, segment.endTimeSeconds);
    });
}

}  // namespace velnor
