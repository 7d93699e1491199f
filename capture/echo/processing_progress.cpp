#include "capture/echo/processing_progress.h"

#include <algorithm>
#include <cmath>

namespace velnor {

namespace {

using Stage = SessionProcessingProgress::Stage;

struct Band {
    double bottom;
    double top;
    double cap;
    double timeConstant;
};

Band bandOf(const SessionProcessingProgress& p) {
    const double longStage = std::max(0.1 * p.audioSeconds, 10.0);
    switch (p.stage) {
    case Stage::preparingAudio: return {0, 20, 19, std::max(0.04 * p.audioSeconds, 5.0)};
    case Stage::transcribing: return {20, 65, 64, longStage};
    case Stage::identifyingSpeakers: {
        const double top = p.includesSpeakerLabels ? 92 : 98;
        return {65, top, top - 1, longStage};
    }
    case Stage::labellingSpeakers: return {92, 98, 97, 20};
    case Stage::savingTranscript: return {98, 100, 99, 2};
    }
    return {0, 20, 19, 5};
}

Stage landing(Stage stage, bool includesSpeakerLabels) {
    return stage == Stage::labellingSpeakers && !includesSpeakerLabels ? Stage::savingTranscript : stage;
}

constexpr double kSmoothingSeconds = 0.3;

}  // namespace

std::optional<Stage> SessionProcessingProgress::stageFromRaw(int raw) {
    if (raw < 0 || raw > 4) return std::nullopt;
    return Stage(raw);
}

SessionProcessingProgress SessionProcessingProgress::make(const platform::foundation::UUID& token, double audioSeconds,
                                                          bool includesSpeakerLabels, Stage stage) {
    SessionProcessingProgress p;
    p.token = token;
    p.audioSeconds = audioSeconds < 0 ? 0 : audioSeconds;
    p.includesSpeakerLabels = includesSpeakerLabels;
    p.stage = landing(stage, includesSpeakerLabels);
    p.displayedPercent = bandOf(p).bottom;
    return p;
}

void SessionProcessingProgress::advance(Stage target, const platform::foundation::UUID& runToken) {
    if (runToken != token || isComplete || target <= stage) return;
    stage = landing(target, includesSpeakerLabels);
    activeStageSeconds = 0;
    measuredFraction = 0;
}

void SessionProcessingProgress::advanceTime(std::optional<double> measured, bool waiting,
                                            const platform::foundation::UUID& runToken, double elapsed) {
    if (runToken != token || isComplete || waiting || !std::isfinite(elapsed) || !(elapsed > 0)) return;
    activeStageSeconds += elapsed;
    if (measured && std::isfinite(*measured)) measuredFraction = std::max(measuredFraction, std::clamp(*measured, 0.0, 1.0));
    const Band band = bandOf(*this);
    const double timeShare = 1 - std::pow(10.0, -activeStageSeconds / band.timeConstant);
    const double target = std::min(band.bottom + std::max(measuredFraction, timeShare) * (band.top - band.bottom), band.cap);
    const double next = displayedPercent + (1 - std::exp(-elapsed / kSmoothingSeconds)) * (target - displayedPercent);
    displayedPercent = std::max(displayedPercent, next);
}

SessionProcessingProgress::Snapshot SessionProcessingProgress::snapshot() const {
    if (isComplete) return {stage, 100};
    return {stage, int(std::min(std::round(displayedPercent), 99.0))};
}

}  // namespace velnor
