#include "speech/durable/silence_compaction.h"

#include <algorithm>
#include <cmath>

namespace velnor {

namespace {
const char* silenceMessage(SilenceCompactionError::Kind kind) {
    return kind == SilenceCompactionError::Kind::invalidAudio
               ? "The recorded audio contains invalid samples."
               : "Audio timing could not be validated. Your recording has been preserved.";
}
[[noreturn]] void throwInvalidMap() { throw SilenceCompactionError(SilenceCompactionError::Kind::invalidMap); }
}  // namespace

SilenceCompactionError::SilenceCompactionError(Kind kind) : Error(silenceMessage(kind)), kind_(kind) {}

std::string rawValue(SilenceCompactionPolicy) { return kSilenceCompactionSixSecondsV1; }

std::optional<SilenceCompactionPolicy> silenceCompactionPolicy(const std::string& raw) {
    if (raw == kSilenceCompactionSixSecondsV1) return SilenceCompactionPolicy::sixSecondsV1;
    return std::nullopt;
}

SilenceCompactionMap SilenceCompactionMap::identity(int64_t frameCount) {
    SilenceCompactionMap map;
    map.sourceFrameCount = frameCount;
    if (frameCount > 0) map.spans.push_back({0, frameCount, 0});
    return map;
}

int64_t SilenceCompactionMap::validate(int64_t count) const {
    if (count < 0) throwInvalidMap();
    int64_t previousEnd = 0;
    int64_t total = 0;
    for (const auto& span : spans) {
        if (span.start < previousEnd || span.start >= span.end || span.end > count || span.compactStart != total)
            throwInvalidMap();
        previousEnd = span.end;
        total += span.end - span.start;
    }
    return count;
}

int64_t SilenceCompactionMap::compactFrameCount() const noexcept {
    return spans.empty() ? 0 : spans.back().compactStart + (spans.back().end - spans.back().start);
}

std::vector<float> SilenceCompactionMap::apply(std::span<const float> samples) const {
    validate(sourceFrameCount);
    if (static_cast<int64_t>(samples.size()) != sourceFrameCount) throwInvalidMap();
    if (spans.empty()) return sourceFrameCount == 0 ? std::vector<float>(samples.begin(), samples.end()) : std::vector<float>{};
    if (spans.size() == 1 && spans[0].start == 0 && spans[0].end == sourceFrameCount)
        return std::vector<float>(samples.begin(), samples.end());
    std::vector<float> out;
    out.reserve(static_cast<size_t>(compactFrameCount()));
    for (const auto& span : spans) out.insert(out.end(), samples.begin() + span.start, samples.begin() + span.end);
    return out;
}

SilenceCompactionMap SilenceCompactionMap::slice(int64_t a, int64_t b) const {
    const int64_t count = validate(sourceFrameCount);
    if (a < 0 || b > count) throwInvalidMap();
    SilenceCompactionMap out;
    out.sourceFrameCount = b - a;
    int64_t running = 0;
    for (const auto& span : spans) {
        const int64_t s = std::max(span.start, a);
        const int64_t e = std::min(span.end, b);
        if (s >= e) continue;
        out.spans.push_back({s - a, e - a, running});
        running += e - s;
    }
    return out;
}

int64_t SilenceCompactor::blockLength() const noexcept {
    return std::min(kBlockFrames, kBlockAlignment - processed_ % kBlockAlignment);
}

std::vector<float> SilenceCompactor::append(std::span<const float> samples) {
    if (finished_) throw SilenceCompactionError(SilenceCompactionError::Kind::invalidAudio);
    for (float x : samples)
        if (!std::isfinite(x)) throw SilenceCompactionError(SilenceCompactionError::Kind::invalidAudio);
    std::vector<float> out;
    sourceFrameCount_ += static_cast<int64_t>(samples.size());
    size_t i = 0;
    if (!partial_.empty()) {
        const auto need = static_cast<size_t>(blockLength()) - partial_.size();
        const size_t take = std::min(need, samples.size());
        partial_.insert(partial_.end(), samples.begin(), samples.begin() + static_cast<ptrdiff_t>(take));
        i = take;
        if (static_cast<int64_t>(partial_.size()) == blockLength()) {
            std::vector<float> block;
            block.swap(partial_);
            classify(block.data(), static_cast<int64_t>(block.size()), out);
        }
    }
    while (static_cast<int64_t>(samples.size() - i) >= blockLength()) {
        const int64_t n = blockLength();
        classify(samples.data() + i, n, out);
        i += static_cast<size_t>(n);
    }
    partial_.insert(partial_.end(), samples.begin() + static_cast<ptrdiff_t>(i), samples.end());
    return out;
}

void SilenceCompactor::classify(const float* block, int64_t n, std::vector<float>& out) {
    float peak = 0;
    double sumSquares = 0;
    for (int64_t k = 0; k < n; ++k) {
        peak = std::max(peak, std::fabs(block[k]));
        sumSquares += static_cast<double>(block[k]) * block[k];
    }
    const bool quiet = n > 0 && peak < kPeakThreshold && std::sqrt(sumSquares / static_cast<double>(n)) < kRMSThreshold;
    if (quiet) {
        if (!quietStart_) quietStart_ = processed_;
        quiet_.insert(quiet_.end(), block, block + n);
        if (processed_ + n - *quietStart_ > kReleaseThreshold) {
            if (!qualified_ && *quietStart_ > 0) {
                const auto lead = std::min<int64_t>(static_cast<int64_t>(quiet_.size()), kPaddingFrames);
                keep(quiet_.data(), lead, *quietStart_, out);
            }
            qualified_ = true;
            quietHead_ = std::max<int64_t>(static_cast<int64_t>(quiet_.size()) - kPaddingFrames, 0);
            if (quietHead_ > kReleaseThreshold) {
                quiet_.erase(quiet_.begin(), quiet_.begin() + quietHead_);
                quietHead_ = 0;
            }
        }
    } else {
        endQuietRun(true, out);
        keep(block, n, processed_, out);
    }
    processed_ += n;
}

void SilenceCompactor::endQuietRun(bool trailingPadding, std::vector<float>& out) {
    if (!quietStart_) return;
    if (!qualified_) {
        keep(quiet_.data(), static_cast<int64_t>(quiet_.size()), *quietStart_, out);
    } else if (trailingPadding) {
        const int64_t held = static_cast<int64_t>(quiet_.size()) - quietHead_;
        keep(quiet_.data() + quietHead_, held, processed_ - held, out);
    }
    quietStart_.reset();
    quiet_.clear();
    quietHead_ = 0;
    qualified_ = false;
}

void SilenceCompactor::keep(const float* samples, int64_t k, int64_t s, std::vector<float>& out) {
    if (k == 0) return;
    if (!spans_.empty() && spans_.back().end == s) spans_.back().end = s + k;
    else spans_.push_back({s, s + k, compactFrameCount_});
    compactFrameCount_ += k;
    if (collectsOutputSamples_) out.insert(out.end(), samples, samples + k);
}

std::vector<float> SilenceCompactor::finish(bool keepTrailingPadding) {
    if (finished_) throw SilenceCompactionError(SilenceCompactionError::Kind::invalidAudio);
    std::vector<float> out;
    if (!partial_.empty()) {
        std::vector<float> block;
        block.swap(partial_);
        classify(block.data(), static_cast<int64_t>(block.size()), out);
    }
    endQuietRun(keepTrailingPadding, out);
    finished_ = true;
    quiet_.clear();
    quiet_.shrink_to_fit();
    partial_.clear();
    SilenceCompactionMap{sourceFrameCount_, spans_}.validate(sourceFrameCount_);
    return out;
}

SilenceCompactionMap SilenceCompactor::compact(std::span<const float> samples, bool keepTrailingPadding) {
    SilenceCompactor compactor(false);
    compactor.append(samples);
    compactor.finish(keepTrailingPadding);
    return {compactor.sourceFrameCount_, compactor.spans_};
}

}  // namespace velnor
