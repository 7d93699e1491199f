#include "speech/transcription_client/worker_resource_plausibility.h"

#include <cmath>

namespace velnor {

namespace {

constexpr double kLongestWindowSeconds = 86400;
constexpr double kFutureToleranceSeconds = 1;
constexpr uint64_t kMostSamples = 1000000;
constexpr uint64_t kLargestFootprint = 137438953472ULL;  // 128 GiB
constexpr double kLargestCPU = 1024;

bool plausibleCPU(const std::optional<double>& cpu) {
    return !cpu || (std::isfinite(*cpu) && *cpu >= 0 && *cpu <= kLargestCPU);
}

}  // namespace

bool isPlausibleResourceReport(const VelnorModelWorkerResourceReport& r, double now) noexcept {
    if (r.sequence == 0) return false;
    if (!std::isfinite(r.began)) return false;
    if (!(r.ended - r.began <= kLongestWindowSeconds) || r.began > r.ended) return false;
    if (r.began < 0 || !std::isfinite(r.ended) || !(r.ended <= now + kFutureToleranceSeconds)) return false;
    if (static_cast<uint64_t>(r.samples) > kMostSamples) return false;
    if (r.sampledAt && (!std::isfinite(*r.sampledAt) || *r.sampledAt < r.began || *r.sampledAt > r.ended))
        return false;
    if (r.footprint && *r.footprint > kLargestFootprint) return false;
    if (r.peakFootprint && *r.peakFootprint > kLargestFootprint) return false;
    if (!plausibleCPU(r.cpu) || !plausibleCPU(r.peakCPU)) return false;
    if (!r.peakFootprint) {
        if (r.samples != 0) return false;
        if (r.peakCPU && !r.sampledAt) return false;
    } else if (r.samples <= 0 || !r.sampledAt) {
        return false;
    }
    if (r.footprint && (!r.sampledAt || !r.peakFootprint || *r.footprint > *r.peakFootprint)) return false;
    if (r.cpu && (!r.sampledAt || !r.peakCPU || *r.cpu > *r.peakCPU)) return false;
    return true;
}

}  // namespace velnor
