// Fixed overlapping frame ranges of a recorded track. Deterministic: the
// same profile, rate and frame counts always give the same ranges, so a run
// resumed after a relaunch plans the same jobs.

#include <algorithm>

#include "speech/durable/durable_records.h"

namespace velnor {

using Err = DurableTranscriptionError;

namespace {

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) throw Err::sourceFrameConversionOverflow();
    return out;
}

int64_t nextStart(const TranscriptionFrameRange& range, const TranscriptionFixedFrameTiming& timing) {
    return std::max(range.endFrame - timing.overlapFrameCount, checkedAdd(range.startFrame, timing.minimumAdvanceFrameCount));
}

}  // namespace

int64_t TranscriptionPipelineProfile::convertFrameCount(int64_t count, int64_t from, int64_t to) {
    if (count < 0 || from <= 0 || to <= 0)
        throw Err::invalidRange("Frame conversion inputs must be non-negative and use positive sample rates.");
    int64_t product = 0;
    if (__builtin_mul_overflow(count, to, &product)) throw Err::sourceFrameConversionOverflow();
    return checkedAdd(product, from / 2) / from;
}

TranscriptionFixedFrameTiming TranscriptionPipelineProfile::fixedFrameTiming(int64_t sourceSampleRate) const {
    validate();
    if (sourceSampleRate < 1) throw Err::invalidRange("The source sample rate must be positive.");
    TranscriptionFixedFrameTiming t;
    t.chunkFrameCount = convertFrameCount(chunkFrameCount, canonicalSampleRateHz, sourceSampleRate);
    t.overlapFrameCount = convertFrameCount(overlapFrameCount, canonicalSampleRateHz, sourceSampleRate);
    t.minimumAdvanceFrameCount = convertFrameCount(minimumAdvanceFrameCount, canonicalSampleRateHz, sourceSampleRate);
    const bool safe = t.chunkFrameCount >= 1 && t.overlapFrameCount >= 0 && t.overlapFrameCount < t.chunkFrameCount &&
                      t.minimumAdvanceFrameCount >= 1 &&
                      t.chunkFrameCount - t.overlapFrameCount >= t.minimumAdvanceFrameCount;
    if (!safe)
        throw Err::invalidProfile("The profile cannot produce safe fixed-frame timing at " +
                                  std::to_string(sourceSampleRate) + " Hz.");
    return t;
}

void TranscriptionPipelineProfile::validateRangeChain(const std::vector<TranscriptionFrameRange>& chain,
                                                      int64_t available, const TranscriptionFixedFrameTiming& timing) {
    for (size_t i = 0; i < chain.size(); ++i) {
        const auto& r = chain[i];
        if (r.startFrame < 0) throw Err::invalidRange("A transcription range cannot start before frame zero.");
        if (r.startFrame >= r.endFrame) throw Err::invalidRange("A transcription range must contain at least one frame.");
        if (r.endFrame > available)
            throw Err::invalidRange("A planned transcription range extends beyond committed source audio.");
        if (r.endFrame - r.startFrame > timing.chunkFrameCount)
            throw Err::invalidRange("A planned transcription range is longer than the configured chunk size.");
        if (i == 0) {
            if (r.startFrame != 0) throw Err::invalidRange("The first transcription range must start at frame zero.");
            continue;
        }
        const auto& previous = chain[i - 1];
        if (r.startFrame != nextStart(previous, timing))
            throw Err::invalidRange("The persisted range chain does not use the profile's deterministic overlap.");
        if (previous.endFrame - previous.startFrame != timing.chunkFrameCount)
            throw Err::invalidRange("A short terminal range cannot be followed by another range.");
    }
}

std::vector<TranscriptionFrameRange> TranscriptionPipelineProfile::planRanges(
    int64_t sourceSampleRate, int64_t available, bool isSealed, std::vector<TranscriptionFrameRange> existing) const {
    if (available < 0) throw Err::invalidRange("Available source frames cannot be negative.");
    const auto timing = fixedFrameTiming(sourceSampleRate);
    std::sort(existing.begin(), existing.end());
    validateRangeChain(existing, available, timing);

    std::vector<TranscriptionFrameRange> out;
    int64_t s = 0;
    if (!existing.empty()) {
        const auto& last = existing.back();
        if (last.endFrame == available) return out;
        s = nextStart(last, timing);
        if (s >= available) return out;
    } else if (available == 0) {
        return out;
    }
    for (;;) {
        int64_t end = 0;
        if (isSealed) {
            end = std::min(checkedAdd(s, timing.chunkFrameCount), available);
        } else {
            if (available - s < timing.chunkFrameCount) return out;
            end = checkedAdd(s, timing.chunkFrameCount);
        }
        if (s < 0) throw Err::invalidRange("A transcription range cannot start before frame zero.");
        if (s >= end) throw Err::invalidRange("A transcription range must contain at least one frame.");
        out.push_back({s, end});
        if (end >= available) return out;
        s = nextStart(out.back(), timing);
        if (s >= available) return out;
    }
}

std::vector<TranscriptionRangeJob> TranscriptionRunCheckpoint::plannedJobs(const TranscriptionTrackCheckpoint& track,
                                                                           Date now) const {
    const bool sealed = track.captureState == TranscriptionTrackCaptureState::sealed;
    const int64_t available = sealed && track.sealedFrameCount ? *track.sealedFrameCount : track.committedFrameCount;
    std::vector<TranscriptionFrameRange> existing;
    existing.reserve(track.jobs.size());
    for (const auto& job : track.jobs) existing.push_back(job.metadata.range);
    const auto ranges = profile.planRanges(track.descriptor.sourceSampleRateHz, available, sealed, existing);
    const std::string digest = profile.fingerprint();
    std::vector<TranscriptionRangeJob> jobs;
    jobs.reserve(ranges.size());
    for (const auto& range : ranges) {
        const auto& d = track.descriptor;
        TranscriptionRangeJobMetadata m{sessionID,
                                        runID,
                                        d.segmentIndex,
                                        d.sourceTrack,
                                        d.speaker,
                                        d.sourceAudioPath,
                                        d.sourceFileIdentity,
                                        d.sourceSampleRateHz,
                                        range,
                                        profile.id,
                                        digest,
                                        profile.modelID,
                                        d.micEnergyPolicy};
        jobs.push_back(TranscriptionRangeJob::make(std::move(m), now));
    }
    return jobs;
}

TranscriptionSealedTrackCoverage TranscriptionTrackCheckpoint::sealedCoverage(
    const std::vector<TranscriptionRangeJob>& jobs, int64_t sealed) {
    if (sealed < 0) throw Err::invalidRange("A sealed frame count cannot be negative.");
    TranscriptionSealedTrackCoverage coverage;
    coverage.sealedFrameCount = sealed;
    std::vector<TranscriptionFrameRange> covered;
    for (const auto& job : jobs) {
        if (job.status != TranscriptionRangeJobStatus::succeeded) {
            coverage.unfinishedJobs.push_back(job);
        } else if (!job.result) {
            coverage.succeededJobsWithoutResult.push_back(job);
        } else {
            const auto& r = job.metadata.range;
            if (r.endFrame <= 0 || r.startFrame >= sealed) continue;
            covered.push_back({std::max<int64_t>(r.startFrame, 0), std::min(r.endFrame, sealed)});
        }
    }
    const auto byID = [](const TranscriptionRangeJob& a, const TranscriptionRangeJob& b) { return a.id < b.id; };
    std::stable_sort(coverage.unfinishedJobs.begin(), coverage.unfinishedJobs.end(), byID);
    std::stable_sort(coverage.succeededJobsWithoutResult.begin(), coverage.succeededJobsWithoutResult.end(), byID);
    std::sort(covered.begin(), covered.end());
    int64_t mark = 0;
    for (const auto& r : covered) {
        if (mark >= sealed) break;
        if (mark < r.startFrame) coverage.uncoveredRanges.push_back({mark, r.startFrame});
        mark = std::max(mark, r.endFrame);
    }
    coverage.contiguousCoveredFrameCount =
        coverage.uncoveredRanges.empty() ? std::min(sealed, mark) : coverage.uncoveredRanges.front().startFrame;
    if (mark < sealed) coverage.uncoveredRanges.push_back({mark, sealed});
    return coverage;
}

}  // namespace velnor
