#include "capture/echo/post_session_alignment.h"

#include <algorithm>
#include <cmath>

#include "capture/recording/capture_records.h"
#include "platform/accelerate/dft.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"
#include "platform/foundation/error.h"

namespace velnor::capture {

namespace {

constexpr double kAnalysisRate = 4000;
constexpr double kAnchorSeconds = 4;
constexpr double kReferenceSeconds = 6.4;
constexpr double kReferenceMarginSeconds = 1.2;
constexpr double kMaximumSpreadSeconds = 0.45;

}  // namespace

std::vector<float> readCanonicalTrackSamples(const std::string& path, double start, double end) {
    auto reader = platform::audio::AudioFileReader::open(path);
    if (!reader) throw platform::foundation::PlatformError::posix(ENOENT, "open");
    const double rate = reader->sampleRate();
    const uint32_t channels = reader->channelCount();
    const int64_t length = reader->length();
    const int64_t first = std::clamp<int64_t>(int64_t(std::floor(start * rate)), 0, length);
    const int64_t last = std::clamp<int64_t>(int64_t(std::ceil(end * rate)), first, length);
    std::vector<float> interleaved(size_t(last - first) * channels);
    int64_t done = 0;
    while (done < last - first) {
        uint32_t got = reader->read(first + done, uint32_t(std::min<int64_t>(last - first - done, 1 << 16)),
                                    interleaved.data() + size_t(done) * channels);
        if (got == 0) break;
        done += got;
    }
    std::vector<float> mono(static_cast<size_t>(done));
    for (int64_t i = 0; i < done; ++i) {
        float sum = 0;
        for (uint32_t ch = 0; ch < channels; ++ch) sum += interleaved[size_t(i) * channels + ch];
        mono[size_t(i)] = sum / float(channels);
    }
    const size_t limit = size_t(std::max(std::ceil((end - start) * 16000), 0.0));
    if (rate == 16000) {
        if (mono.size() > limit) mono.resize(limit);
        return mono;
    }
    auto converter = platform::audio::SampleRateConverter::make(rate, 16000, 1);
    if (!converter) throw platform::foundation::PlatformError::posix(EINVAL, "soxr_create");
    std::vector<float> out;
    converter->process(mono.data(), mono.size(), out);
    converter->flush(out);
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::optional<double> readTrackDurationSeconds(const std::string& path) {
    auto metadata = RecordingTrackFileMetadata::read(path);
    if (!metadata) return std::nullopt;
    return metadata->durationSeconds;
}

RecordingPostSessionAlignment::Correlator::Correlator()
    : forward_(platform::accelerate::DFTSetup::create(size, platform::accelerate::DFTDirection::forward)),
      inverse_(platform::accelerate::DFTSetup::create(size, platform::accelerate::DFTDirection::inverse)) {
    if (!forward_ || !inverse_) throw AlignmentError();
}

RecordingPostSessionAlignment::Correlator::~Correlator() = default;

std::optional<double> RecordingPostSessionAlignment::Correlator::correlate(const std::vector<float>& reference,
                                                                           const std::vector<float>& target) const {
    const int64_t NA = int64_t(reference.size()), NB = int64_t(target.size());
    if (NB < 15990 || NA - NB < 9590 || NA > size) return std::nullopt;
    const int64_t L = NA - NB;
    double EB = 0;
    for (float v : target) EB += double(v) * v;
    if (EB / double(NB) <= 1e-8) return std::nullopt;

    std::vector<float> ar(size, 0), ai(size, 0), br(size, 0), bi(size, 0);
    std::copy(reference.begin(), reference.end(), ar.begin());
    std::copy(target.begin(), target.end(), br.begin());
    forward_->execute(ar.data(), ai.data(), ar.data(), ai.data());
    forward_->execute(br.data(), bi.data(), br.data(), bi.data());
    for (int k = 0; k < size; ++k) {
        // A × conj(B)
        float re = ar[k] * br[k] + ai[k] * bi[k];
        float im = ai[k] * br[k] - ar[k] * bi[k];
        ar[k] = re;
        ai[k] = im;
    }
    inverse_->execute(ar.data(), ai.data(), ar.data(), ai.data());

    std::vector<double> prefix(size_t(NA) + 1, 0.0);
    for (int64_t i = 0; i < NA; ++i) prefix[size_t(i) + 1] = prefix[size_t(i)] + double(reference[size_t(i)]) * reference[size_t(i)];
    std::vector<double> score(size_t(L) + 1);
    int64_t best = 0;
    for (int64_t k = 0; k <= L; ++k) {
        double c = double(ar[size_t(k)]) / size;
        double energy = prefix[size_t(k + NB)] - prefix[size_t(k)];
        score[size_t(k)] = std::abs(c) / std::sqrt(std::max(EB * energy, 1e-30));
        if (score[size_t(k)] > score[size_t(best)]) best = k;
    }
    const double G = score[size_t(best)];
    double J = 1e-9;
    for (int64_t k = 0; k <= L; ++k)
        if (std::abs(k - best) > 160) J = std::max(J, score[size_t(k)]);
    if (G < 0.2 || best < 41 || G / J < 1.1 || best >= L - 40) return std::nullopt;
    return kReferenceMarginSeconds - double(best) / kAnalysisRate;
}

std::vector<float> RecordingPostSessionAlignment::readDecimated(const std::string& path, double startSeconds,
                                                                double durationSeconds) const {
    std::vector<float> canonical = readCanonical(path, startSeconds, startSeconds + durationSeconds);
    const size_t count = std::min(size_t(durationSeconds * kAnalysisRate), canonical.size() / 4);
    std::vector<float> out(count);
    for (size_t k = 0; k < count; ++k)
        out[k] = float((double(canonical[4 * k]) + canonical[4 * k + 1] + canonical[4 * k + 2] + canonical[4 * k + 3]) / 4);
    return out;
}

std::optional<RecordingPostSessionAlignment::Result> RecordingPostSessionAlignment::align(
    const std::string& microphonePath, const std::string& systemAudioPath,
    const std::vector<RecordingPostSessionAECInterval>& intervals, double D, double b,
    const platform::async::CancellationToken& cancellation) const {
    if (!std::isfinite(D) || D < 10 || D > 86400 || !std::isfinite(b) || !(std::abs(b) < 10)) return std::nullopt;
    if (intervals.empty()) return std::nullopt;
    Correlator correlator;
    const int n = std::clamp(int((D - 8) / 4), 2, 120);
    const double S = std::max(D - 8, 0.0);
    std::vector<double> delays;
    for (int i = 0; i < n; ++i) {
        cancellation.throwIfCancelled();
        const double l = S * i / (n - 1) + 2;
        bool inside = std::any_of(intervals.begin(), intervals.end(), [&](const auto& interval) {
            return std::isfinite(interval.startSeconds) && std::isfinite(interval.endSeconds) &&
                   interval.startSeconds >= 0 && interval.startSeconds < interval.endSeconds &&
                   interval.startSeconds <= l && l + kAnchorSeconds <= interval.endSeconds;
        });
        if (!inside) continue;
        const double h = l - b - kReferenceMarginSeconds;
        if (h < 0) continue;
        std::optional<double> systemDuration = readDuration(systemAudioPath);
        if (!systemDuration || *systemDuration < h + kReferenceSeconds) continue;
        std::vector<float> target = readDecimated(microphonePath, l, kAnchorSeconds);
        std::vector<float> reference = readDecimated(systemAudioPath, h, kReferenceSeconds);
        if (auto delay = correlator.correlate(reference, target)) delays.push_back(*delay);
    }
    if (delays.size() < 2) return std::nullopt;
    // A robust estimate: one anchor matched on the wrong turn of a
    // conversation must not void the rest. Delays farther than half the
    // allowed spread from the median are dropped when at least three of
    // every four anchors agree; otherwise the anchors are inconsistent and
    // the spread rule below refuses them as before.
    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
    std::vector<double> kept;
    for (double d : sorted)
        if (std::abs(d - median) <= kMaximumSpreadSeconds / 2) kept.push_back(d);
    if (kept.size() >= 2 && kept.size() >= 3 * (m - kept.size())) sorted = std::move(kept);
    const double smallest = sorted.front();
    const double spread = sorted.back() - smallest;
    if (spread > kMaximumSpreadSeconds) return std::nullopt;
    const double advance = std::max(0.12 - smallest, 0.0);
    if (advance > 1.3) return std::nullopt;
    return Result{advance, int(sorted.size()), spread};
}

}  // namespace velnor::capture
