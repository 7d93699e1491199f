#pragma once

// Silence compaction of canonical audio (16 kHz mono float): quiet stretches
// of six seconds or more keep 1.5 s of padding at each side, and a map of the
// kept source frames carries timings back to the recording.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "model/error.h"
#include "platform/foundation/fields.h"

namespace velnor {

enum class SilenceCompactionPolicy { sixSecondsV1 };
inline constexpr const char* kSilenceCompactionSixSecondsV1 = "energy-six-seconds-padding-1.5-v1";
std::string rawValue(SilenceCompactionPolicy policy);
std::optional<SilenceCompactionPolicy> silenceCompactionPolicy(const std::string& raw);

class SilenceCompactionError : public Error {
public:
    enum class Kind { invalidAudio, invalidMap, unresolvedTokenTiming };
    explicit SilenceCompactionError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SilenceCompactionMap {
    struct Span {
        int64_t start = 0;         // first kept source frame
        int64_t end = 0;           // one past the last kept source frame
        int64_t compactStart = 0;  // where the span begins in the compacted audio

        bool operator==(const Span&) const = default;
        static constexpr auto fields() {
            using R = Span;
            using platform::foundation::field;
            return std::make_tuple(field("start", &R::start), field("end", &R::end),
                                   field("compactStart", &R::compactStart));
        }
    };

    int64_t sourceFrameCount = 0;
    std::vector<Span> spans;

    bool operator==(const SilenceCompactionMap&) const = default;
    static constexpr auto fields() {
        using R = SilenceCompactionMap;
        using platform::foundation::field;
        return std::make_tuple(field("sourceFrameCount", &R::sourceFrameCount), field("spans", &R::spans));
    }

    static SilenceCompactionMap identity(int64_t frameCount);

    // Returns sourceFrameCount when the spans fit it; throws invalidMap.
    int64_t validate(int64_t sourceFrameCount) const;
    // The compacted samples; the input itself for an identity map.
    std::vector<float> apply(std::span<const float> samples) const;
    // The map of [start, end), rebased to start at frame 0.
    SilenceCompactionMap slice(int64_t start, int64_t end) const;
    int64_t compactFrameCount() const noexcept;
};

// Streaming compactor: any number of append calls, then one finish.
class SilenceCompactor {
public:
    static constexpr int64_t kBlockFrames = 320;
    static constexpr int64_t kBlockAlignment = 12288;
    static constexpr float kPeakThreshold = 0.004f;
    static constexpr double kRMSThreshold = 0.001;
    static constexpr int64_t kQualifyingRunFrames = 96000;
    static constexpr int64_t kPaddingFrames = 24000;
    static constexpr int64_t kReleaseThreshold = 95999;

    explicit SilenceCompactor(bool collectsOutputSamples) : collectsOutputSamples_(collectsOutputSamples) {}

    // The samples kept by this call (none unless collecting); a non-finite
    // sample rejects the whole call with invalidAudio and changes nothing.
    std::vector<float> append(std::span<const float> samples);
    std::vector<float> finish(bool keepTrailingPadding);
    static SilenceCompactionMap compact(std::span<const float> samples, bool keepTrailingPadding);

    int64_t sourceFrameCount() const noexcept { return sourceFrameCount_; }
    int64_t compactFrameCount() const noexcept { return compactFrameCount_; }
    const std::vector<SilenceCompactionMap::Span>& spans() const noexcept { return spans_; }
    // The quiet samples held now (bounded however long a silence lasts).
    size_t heldQuietSamples() const noexcept { return quiet_.size(); }

private:
    void classify(const float* block, int64_t n, std::vector<float>& out);
    void endQuietRun(bool trailingPadding, std::vector<float>& out);
    void keep(const float* samples, int64_t k, int64_t sourceFrame, std::vector<float>& out);
    int64_t blockLength() const noexcept;

    int64_t sourceFrameCount_ = 0;
    int64_t compactFrameCount_ = 0;
    int64_t processed_ = 0;               // frames classified in whole blocks
    std::vector<float> partial_;          // the incomplete block
    std::optional<int64_t> quietStart_;   // start of the open quiet run
    std::vector<float> quiet_;            // held samples of the quiet run
    int64_t quietHead_ = 0;               // first held sample kept as trailing padding
    bool qualified_ = false;              // the run reached six seconds
    std::vector<SilenceCompactionMap::Span> spans_;
    bool finished_ = false;
    bool collectsOutputSamples_ = false;
};

}  // namespace velnor

namespace platform::foundation {
template <>
struct RawEnum<velnor::SilenceCompactionPolicy> {
    using Raw = std::string;
    static Raw toRaw(velnor::SilenceCompactionPolicy v) { return velnor::rawValue(v); }
    static std::optional<velnor::SilenceCompactionPolicy> fromRaw(const Raw& r) {
        return velnor::silenceCompactionPolicy(r);
    }
};
}  // namespace platform::foundation
