#include "speech/transcription_client/transcription_orchestration.h"

namespace velnor {

bool isIdentityCompactionMap(const SilenceCompactionMap& map) noexcept {
    if (map.sourceFrameCount == 0 && map.spans.empty()) return true;
    return map.spans.size() == 1 && map.spans[0].start == 0 &&
           map.spans[0].end == map.sourceFrameCount;
}

std::unique_ptr<MicrophoneEnergyCheck> MicrophoneEnergySource::open(const TranscriptionChunkInput&) { return nullptr; }

}  // namespace velnor
