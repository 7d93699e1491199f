#include "speech/records/diarization_confidence.h"

#include <algorithm>
#include <cmath>

#include "speech/records/pcm.h"

namespace velnor {

namespace {

using Kind = DiarizationWorkerConfidencePagingError::Kind;

const char* kindSentence(Kind kind) {
    switch (kind) {
        case Kind::invalidDescriptor: return "The diarization confidence descriptor is invalid.";
        case Kind::invalidPage: return "A diarization confidence page is invalid.";
        case Kind::incompleteResult: return "The diarization confidence pages are incomplete.";
    }
    return "";
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Runs shorter than this are not speech; the epsilon keeps exactly 20
// frames of 0.01 s from falling short by rounding.
constexpr double kMinimumSegmentSeconds = 0.2;
constexpr double kSegmentLengthEpsilon = 1e-12;

}  // namespace

DiarizationWorkerConfidencePagingError::DiarizationWorkerConfidencePagingError(Kind kind)
    : Error(kindSentence(kind)), kind_(kind) {}

DiarizationWorkerConfidenceAssembler::DiarizationWorkerConfidenceAssembler(
    const DiarizationWorkerConfidenceDescriptor& descriptor, const DiarizationWorkerCoverage& coverage,
    uint64_t authoritativeSampleCount, double timelineOffsetSeconds)
    : descriptor_(descriptor), coverage_(coverage) {
    const auto refuse = [] { throw DiarizationWorkerConfidencePagingError(Kind::invalidDescriptor); };
    if (descriptor.model != DiarizationWorkerModelIdentity::pinned()) refuse();
    const uint64_t n = authoritativeSampleCount;
    if (n < 1 || n > kDiarizationMaximumAttemptSamples || n != coverage.acceptedSampleCount) refuse();
    const uint64_t frames = *centeredFrameCount(n);
    if (coverage.centeredMelFrameCount != frames || coverage.finalizedOutputFrameCount != frames ||
        coverage.tentativeOutputFrameCount != 0 || coverage.outputFrameDurationSeconds != kDiarizationFrameDurationSeconds)
        refuse();
    if (descriptor.frameCount != frames || descriptor.frameDurationSeconds != kDiarizationFrameDurationSeconds) refuse();
    if (!std::isfinite(timelineOffsetSeconds) || timelineOffsetSeconds < 0 ||
        descriptor.timelineOffsetSeconds != timelineOffsetSeconds)
        refuse();
    if (descriptor.laneIDs != diarizationLaneIdentifiers()) refuse();
    if (descriptor.scoresSHA256.size() != 64 || !std::all_of(descriptor.scoresSHA256.begin(),
                                                             descriptor.scoresSHA256.end(), isHexDigit))
        refuse();
    scores_.reserve(frames * descriptor.laneIDs.size());
}

void DiarizationWorkerConfidenceAssembler::acceptPage(const DiarizationWorkerConfidencePage& page) {
    const auto refuse = [this] {
        abandoned_ = true;
        throw DiarizationWorkerConfidencePagingError(Kind::invalidPage);
    };
    if (abandoned_) refuse();
    if (page.frameStart != nextFrame_) refuse();
    if (page.frameCount < 1 || page.frameCount > kDiarizationMaximumPageFrames) refuse();
    if (page.frameCount > descriptor_.frameCount - nextFrame_) refuse();
    const uint64_t values = uint64_t{page.frameCount} * descriptor_.laneIDs.size();
    if (page.littleEndianScores.size() != values * 4) refuse();
    const size_t before = scores_.size();
    for (uint64_t i = 0; i < values; ++i) {
        const float score = littleEndianFloat32(page.littleEndianScores.data() + i * 4);
        if (!std::isfinite(score) || score < 0 || score > 1) {
            scores_.resize(before);
            refuse();
        }
        scores_.push_back(score);
    }
    hash_.update(page.littleEndianScores);
    nextFrame_ += page.frameCount;
}

std::optional<DiarizationConfidencePageRange> DiarizationWorkerConfidenceAssembler::nextPageRange() const noexcept {
    if (nextFrame_ >= descriptor_.frameCount) return std::nullopt;
    const uint64_t remaining = descriptor_.frameCount - nextFrame_;
    return DiarizationConfidencePageRange{
        nextFrame_, static_cast<uint32_t>(std::min<uint64_t>(remaining, kDiarizationMaximumPageFrames))};
}

DiarizationWorkerResult DiarizationWorkerConfidenceAssembler::complete() const {
    if (abandoned_ || nextFrame_ != descriptor_.frameCount)
        throw DiarizationWorkerConfidencePagingError(Kind::incompleteResult);
    if (platform::crypto::hex(hash_.finalize()) != descriptor_.scoresSHA256)
        throw DiarizationWorkerConfidencePagingError(Kind::incompleteResult);
    DiarizationWorkerResult result;
    result.model = descriptor_.model;
    result.coverage = coverage_;
    result.speakerConfidenceTimeline = {descriptor_.laneIDs, descriptor_.frameDurationSeconds,
                                        descriptor_.timelineOffsetSeconds, descriptor_.frameCount, scores_};
    result.activeLanes = deriveDiarizationActiveLanes(result.speakerConfidenceTimeline, coverage_.acceptedSampleCount);
    return result;
}

std::vector<DiarizationWorkerActiveLane> deriveDiarizationActiveLanes(
    const DiarizationWorkerConfidenceTimeline& timeline, uint64_t acceptedSampleCount) {
    std::vector<DiarizationWorkerActiveLane> lanes;
    const size_t laneCount = timeline.laneIDs.size();
    if (laneCount == 0) return lanes;
    const uint64_t frames = std::min<uint64_t>(timeline.frameCount, timeline.scores.size() / laneCount);
    const double d = timeline.frameDurationSeconds;
    const double offset = timeline.timelineOffsetSeconds;
    const double endLimit = offset + static_cast<double>(acceptedSampleCount) / kDiarizationSampleRate;
    const auto score = [&](uint64_t frame, size_t lane) { return timeline.scores[frame * laneCount + lane]; };

    for (size_t k = 0; k < laneCount; ++k) {
        DiarizationWorkerActiveLane lane;
        lane.laneID = timeline.laneIDs[k];
        lane.laneIndex = static_cast<uint16_t>(k);
        double activeScoreSum = 0;
        for (uint64_t f = 0; f < frames; ++f) lane.maximumProbability = std::max<double>(lane.maximumProbability, score(f, k));

        uint64_t f = 0;
        while (f < frames) {
            if (!(score(f, k) > kDiarizationSpeechActivityThreshold)) {
                ++f;
                continue;
            }
            const uint64_t s = f;
            double runSum = 0;
            while (f < frames && score(f, k) > kDiarizationSpeechActivityThreshold) runSum += score(f++, k);
            const uint64_t e = f;
            const double start = d * static_cast<double>(s) + offset;
            const double end = std::min(d * static_cast<double>(e) + offset, endLimit);
            if (d * static_cast<double>(e - s) + kSegmentLengthEpsilon < kMinimumSegmentSeconds || !(end > start))
                continue;
            lane.segments.push_back({lane.laneID, lane.laneIndex, s, e, start, end,
                                     runSum / static_cast<double>(e - s)});
            lane.activeFrameCount += e - s;
            lane.coalescedSpeechDurationSeconds += end - start;
            activeScoreSum += runSum;
        }
        if (lane.segments.empty()) continue;
        lane.firstSpeechSeconds = lane.segments.front().startTimeSeconds;
        lane.meanActiveProbability = activeScoreSum / static_cast<double>(lane.activeFrameCount);
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

}  // namespace velnor
