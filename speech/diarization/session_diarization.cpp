// The mapping of a final result computed on compacted audio back to the
// time of the recording (the compaction records are silence_compaction.h's).

#include "speech/diarization/session_diarization.h"

#include <algorithm>
#include <cmath>

namespace velnor {

namespace {

constexpr double kCompactFramesPerSecond = 16000.0;

[[noreturn]] void invalidMap() { throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap); }

}  // namespace

SessionDiarizationControllerError::SessionDiarizationControllerError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind) {}

SessionDiarizationFinalResult SessionDiarizationFinalResult::mappedToSourceTime(
    int64_t sourceFrameCount, const std::vector<SilenceCompactionMap::Span>& spans) const {
    const SilenceCompactionMap map{sourceFrameCount, spans};
    map.validate(sourceFrameCount);
    const uint64_t compactCount = spans.empty() ? 0 : spans.back().compactStart + (spans.back().end - spans.back().start);
    if (compactCount != inputSampleCount) invalidMap();
    const bool identity = (spans.empty() && sourceFrameCount == 0) ||
                          (spans.size() == 1 && spans[0].start == 0 &&
                           spans[0].end == sourceFrameCount);
    if (identity) return *this;

    const SpeakerConfidenceTimeline& timeline = speakerConfidenceTimeline;
    const double o = timeline.timelineOffsetSeconds;
    const double d = timeline.frameDurationSeconds;
    const size_t n = timeline.speakerIDs.size();
    // Frame windows are undefined without a positive, finite frame length.
    if (!(d > 0) || !std::isfinite(d) || !std::isfinite(o)) invalidMap();

    std::vector<SessionDiarizationLane> lanes2;
    for (const SessionDiarizationLane& lane : lanes) {
        std::vector<SessionDiarizationLaneSegment> fragments;
        for (const SessionDiarizationLaneSegment& segment : lane.segments) {
            if (!std::isfinite(segment.startTimeSeconds) || !std::isfinite(segment.endTimeSeconds)) invalidMap();
            const double a = segment.startTimeSeconds - o;
            const double b = segment.endTimeSeconds - o;
            for (const auto& span : spans) {
                const double cs = static_cast<double>(span.compactStart) / kCompactFramesPerSecond;
                const double ce = static_cast<double>(span.compactStart + (span.end - span.start)) /
                                  kCompactFramesPerSecond;
                const double lo = std::max(a, cs);
                const double hi = std::min(b, ce);
                if (!(lo < hi)) continue;

                const double firstRaw = std::max(0.0, std::floor(lo / d));
                const double lastRaw = std::min(static_cast<double>(timeline.frameCount), std::ceil(hi / d));
                if (!(firstRaw < lastRaw) || lane.laneIndex < 0 || static_cast<uint64_t>(lane.laneIndex) >= n)
                    invalidMap();
                const auto first = static_cast<uint64_t>(firstRaw);
                const auto last = static_cast<uint64_t>(lastRaw);

                double weighted = 0;
                double weights = 0;
                for (uint64_t k = first; k < last; ++k) {
                    const double frameStart = static_cast<double>(k) * d;
                    const double weight = std::max(0.0, std::min(frameStart + d, hi) - std::max(frameStart, lo));
                    const uint64_t index = k * n + static_cast<uint64_t>(lane.laneIndex);
                    if (index >= timeline.scores.size()) invalidMap();
                    weighted += weight * timeline.scores[index];
                    weights += weight;
                }
                if (!(weights > 0)) invalidMap();

                const double sourceStart = o + static_cast<double>(span.start) / kCompactFramesPerSecond;
                fragments.push_back({sourceStart + (lo - cs), sourceStart + (hi - cs), weighted / weights});
            }
        }
        if (fragments.empty()) continue;

        SessionDiarizationLane mapped;
        mapped.laneID = lane.laneID;
        mapped.laneIndex = lane.laneIndex;
        mapped.maximumSpeechProbability = lane.maximumSpeechProbability;
        double duration = 0;
        double qualityTime = 0;
        for (const auto& fragment : fragments) {
            const double length = fragment.endTimeSeconds - fragment.startTimeSeconds;
            duration += length;
            qualityTime += fragment.qualityScore * length;
        }
        mapped.coalescedSpeechDurationSeconds = duration;
        mapped.firstSpeechTimeSeconds = fragments.front().startTimeSeconds;
        mapped.meanSpeechProbability = duration > 0 ? qualityTime / duration : 0;
        mapped.segments = std::move(fragments);
        lanes2.push_back(std::move(mapped));
    }

    SessionDiarizationFinalResult result = *this;
    result.inputSampleCount = static_cast<uint64_t>(sourceFrameCount);
    result.lanes = std::move(lanes2);
    result.speakerConfidenceTimeline.sourceTimeMap = map;
    return result;
}

}  // namespace velnor
