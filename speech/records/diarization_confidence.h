#pragma once

// Reassembly of a finalized attempt's confidence scores from its pages: the
// descriptor of the finalize reply is checked against the attempt, pages are
// taken strictly in frame order, and completion proves the whole matrix
// against the descriptor's SHA-256 before the speaker lanes are derived.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "model/error.h"
#include "platform/crypto/sha256.h"
#include "speech/records/diarization_records.h"

namespace velnor {

class DiarizationWorkerConfidencePagingError : public Error {
public:
    enum class Kind {
        invalidDescriptor,  // descriptor or coverage not acceptable
        invalidPage,        // a page breaks the page rules
        incompleteResult,   // pages missing at completion, or the digest differs
    };

    explicit DiarizationWorkerConfidencePagingError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The next page to request: frameStart = nextFrame, frameCount = the smaller
// of 32,768 and the frames remaining; none when every frame was received.
struct DiarizationConfidencePageRange {
    uint64_t frameStart = 0;
    uint32_t frameCount = 0;
};

class DiarizationWorkerConfidenceAssembler {
public:
    // Starts an assembler for the finalize reply's descriptor and coverage,
    // the attempt's authoritative sample count and its timeline offset.
    // Throws invalidDescriptor.
    DiarizationWorkerConfidenceAssembler(const DiarizationWorkerConfidenceDescriptor& descriptor,
                                         const DiarizationWorkerCoverage& coverage,
                                         uint64_t authoritativeSampleCount, double timelineOffsetSeconds);

    // Throws invalidPage; after that the assembler must be dropped.
    void acceptPage(const DiarizationWorkerConfidencePage& page);

    std::optional<DiarizationConfidencePageRange> nextPageRange() const noexcept;

    // Throws incompleteResult.
    DiarizationWorkerResult complete() const;

    const DiarizationWorkerConfidenceDescriptor& descriptor() const noexcept { return descriptor_; }
    const DiarizationWorkerCoverage& coverage() const noexcept { return coverage_; }
    uint64_t nextFrame() const noexcept { return nextFrame_; }

private:
    DiarizationWorkerConfidenceDescriptor descriptor_;
    DiarizationWorkerCoverage coverage_;
    uint64_t nextFrame_ = 0;
    std::vector<float> scores_;
    platform::crypto::SHA256 hash_;
    bool abandoned_ = false;
};

// The lanes that carry speech, derived from a complete timeline: frames
// scoring above 0.5, runs of at least 0.2 seconds, ends clipped to
// offset + acceptedSampleCount / 16000.
std::vector<DiarizationWorkerActiveLane> deriveDiarizationActiveLanes(
    const DiarizationWorkerConfidenceTimeline& timeline, uint64_t acceptedSampleCount);

}  // namespace velnor
