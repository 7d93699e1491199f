#include "capture/echo/committed_window_reader.h"

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>

#include "capture/echo/processor_error.h"
#include "platform/audio/audio_file.h"

namespace velnor::capture {

namespace {

using Error = RemoteEchoCancellationProcessorError;
using Kind = Error::Kind;

constexpr double kCanonicalRate = 16000;
constexpr int kPhases = 256;
constexpr uint32_t kReadChunkFrames = 16384;
constexpr double kDownsamplingCutoffHz = 7040;

// Four outputs' sums side by side. Every lane adds its taps in order with
// one multiply and one add each (no fused multiply-add), so each lane's sum
// is the one a plain loop over its taps gives.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
struct Column {
    Lanes samples;  // four source samples, a stride apart
};

// Buffers of one thread's reads, kept from one read to the next (a live
// processor reads window after window): fresh memory for every window costs
// more than the arithmetic. Let go after a read that made them large.
struct Scratch {
    std::vector<double> source;      // the mixed-down read range
    std::vector<int64_t> base;       // by output: first tap's position in source
    std::vector<int16_t> phase;      // by output: the phase of a set-aside output, or -1
    std::vector<double> sums;        // by output: the set-aside outputs' sums
    std::vector<uint8_t> done;       // by output: summed four at a time
    std::unique_ptr<Column[]> columns;
    int64_t columnCapacity = 0;

    void releaseIfLarge() {
        constexpr size_t kKeptBytes = 16u << 20;
        const size_t bytes = source.capacity() * sizeof(double) + base.capacity() * sizeof(int64_t) +
                             phase.capacity() * sizeof(int16_t) + sums.capacity() * sizeof(double) + done.capacity() +
                             size_t(columnCapacity) * sizeof(Column);
        if (bytes > kKeptBytes) *this = Scratch();
    }
};

thread_local Scratch scratch;

// Four groups of four outputs. Group q's lane l reads columns[base[q] + j]
// lane l for tap j, with the weight weights[q][j] for all its lanes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void sumColumnGroups(const Column* columns, const double* const* weights, const int64_t* base, size_t taps,
                     Lanes* sums) {
    Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    const Column *c0 = columns + base[0], *c1 = columns + base[1], *c2 = columns + base[2], *c3 = columns + base[3];
    const double *w0 = weights[0], *w1 = weights[1], *w2 = weights[2], *w3 = weights[3];
    for (size_t j = 0; j < taps; ++j) {
        const Lanes p0 = c0[j].samples * w0[j], p1 = c1[j].samples * w1[j], p2 = c2[j].samples * w2[j],
                    p3 = c3[j].samples * w3[j];
        a0 += p0;
        a1 += p1;
        a2 += p2;
        a3 += p3;
    }
    sums[0] = a0;
    sums[1] = a1;
    sums[2] = a2;
    sums[3] = a3;
}

// Eight groups with one weight row for all (a rate a whole multiple of
// 16 kHz has one phase throughout): one weight load per tap, and enough
// independent sums to keep the adders busy.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void sumEightColumnGroupsOfOnePhase(const Column* columns, const double* weights, const int64_t* base, size_t taps,
                                    Lanes* sums) {
    Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const Column *c0 = columns + base[0], *c1 = columns + base[1], *c2 = columns + base[2], *c3 = columns + base[3];
    const Column *c4 = columns + base[4], *c5 = columns + base[5], *c6 = columns + base[6], *c7 = columns + base[7];
    for (size_t j = 0; j < taps; ++j) {
        const double w = weights[j];
        const Lanes p0 = c0[j].samples * w, p1 = c1[j].samples * w, p2 = c2[j].samples * w, p3 = c3[j].samples * w;
        const Lanes p4 = c4[j].samples * w, p5 = c5[j].samples * w, p6 = c6[j].samples * w, p7 = c7[j].samples * w;
        a0 += p0;
        a1 += p1;
        a2 += p2;
        a3 += p3;
        a4 += p4;
        a5 += p5;
        a6 += p6;
        a7 += p7;
    }
    sums[0] = a0;
    sums[1] = a1;
    sums[2] = a2;
    sums[3] = a3;
    sums[4] = a4;
    sums[5] = a5;
    sums[6] = a6;
    sums[7] = a7;
}

// The sums of the outputs whose phase is set (index by output), each
// over its `taps` weights and the source samples from its base on. Outputs
// p apart (p·R/16000 a whole number d) have the same phase and sources d
// apart, so four such outputs read one column of four samples d apart per
// tap; the rest are summed one by one.
// Leaves the sums in scratch.sums.
void sumDeferredTaps(const std::vector<double>& source, const std::vector<ResamplingKernel>& kernels,
                     const std::vector<int64_t>& base, const std::vector<int16_t>& phase, double R, size_t taps) {
    const int64_t c = int64_t(phase.size());
    const int64_t n = int64_t(source.size());
    constexpr int64_t kColumnSpanOutputs = 16384;
    std::vector<double>& sums = scratch.sums;
    std::vector<uint8_t>& done = scratch.done;
    sums.resize(size_t(c));
    done.assign(size_t(c), 0);
    int64_t period = 0, stride = 0;
    for (int64_t p = 1; p <= int64_t(kCanonicalRate); ++p) {
        const double d = double(p) * R / kCanonicalRate;
        if (d == std::floor(d)) {
            period = p;
            stride = int64_t(d);
            break;
        }
    }
    if (period > 0 && stride > 0 && c >= 4 * period) {
        // Spans of outputs, so that the columns stay small for long windows.
        const int64_t span = 4 * period * std::max<int64_t>(1, kColumnSpanOutputs / (4 * period));
        std::unique_ptr<Column[]>& columns = scratch.columns;  // filled before use, never zeroed
        int64_t& columnCapacity = scratch.columnCapacity;
        for (int64_t spanStart = 0; spanStart + 4 * period <= c; spanStart += span) {
            const int64_t spanEnd = std::min(c, spanStart + span);
            int64_t low = n, high = 0;  // the source positions the span's outputs read
            for (int64_t i = spanStart; i < spanEnd; ++i) {
                if (phase[size_t(i)] < 0) continue;
                low = std::min(low, base[size_t(i)]);
                high = std::max(high, base[size_t(i)] + int64_t(taps));
            }
            high = std::min(high, n - 3 * stride);  // a column needs its fourth sample
            if (high - low < int64_t(taps)) continue;
            if (high - low > columnCapacity) {
                columnCapacity = high - low;
                columns.reset(new Column[size_t(columnCapacity)]);
            }
            for (int64_t m = low; m < high; ++m)
                columns[size_t(m - low)].samples = Lanes{source[size_t(m)], source[size_t(m + stride)],
                                                 source[size_t(m + 2 * stride)], source[size_t(m + 3 * stride)]};
            int64_t group[8];
            int groups = 0;
            auto store = [&](int q, const Lanes& lanes) {
                for (int l = 0; l < 4; ++l) {
                    const size_t i = size_t(group[q] + l * period);
                    sums[i] = lanes[l];
                    done[i] = 1;
                }
            };
            auto weightsOf = [&](int q) { return kernels[size_t(phase[size_t(group[q])])].weights.data(); };
            auto run = [&] {
                bool onePhase = groups == 8;
                for (int q = 1; q < groups && onePhase; ++q) onePhase = weightsOf(q) == weightsOf(0);
                if (onePhase) {
                    int64_t bases[8];
                    for (int q = 0; q < 8; ++q) bases[q] = base[size_t(group[q])] - low;
                    Lanes lanes[8];
                    sumEightColumnGroupsOfOnePhase(columns.get(), weightsOf(0), bases, taps, lanes);
                    for (int q = 0; q < 8; ++q) store(q, lanes[q]);
                    groups = 0;
                    return;
                }
                for (int first = 0; first < groups; first += 4) {
                    const double* weights[4];
                    int64_t bases[4];
                    for (int q = 0; q < 4; ++q) {
                        const int g = first + q < groups ? first + q : first;
                        weights[q] = weightsOf(g);
                        bases[q] = base[size_t(group[g])] - low;
                    }
                    Lanes lanes[4];
                    sumColumnGroups(columns.get(), weights, bases, taps, lanes);
                    for (int q = 0; q < 4 && first + q < groups; ++q) store(first + q, lanes[q]);
                }
                groups = 0;
            };
            for (int64_t start = spanStart; start + 4 * period <= spanEnd; start += 4 * period) {
                for (int64_t r = 0; r < period; ++r) {
                    const int64_t i = start + r;
                    const int16_t p = phase[size_t(i)];
                    bool fits = p >= 0 && base[size_t(i)] >= low && base[size_t(i)] + int64_t(taps) <= high;
                    for (int l = 1; l < 4 && fits; ++l)
                        fits = phase[size_t(i + l * period)] == p &&
                               base[size_t(i + l * period)] == base[size_t(i)] + l * stride;
                    if (!fits) continue;
                    group[groups++] = i;
                    if (groups == 8) run();
                }
            }
            if (groups > 0) run();
        }
    }
    for (int64_t i = 0; i < c; ++i) {
        if (phase[size_t(i)] < 0 || done[size_t(i)]) continue;
        const double* weights = kernels[size_t(phase[size_t(i)])].weights.data();
        const double* samples = source.data() + base[size_t(i)];
        double sum = 0;
        for (size_t j = 0; j < taps; ++j) sum += weights[j] * samples[j];
        sums[size_t(i)] = sum;
    }
}

}  // namespace

ResamplingKernel makeResamplingKernel(int phase, double sourceRate, int halfWidth) {
    ResamplingKernel kernel;
    kernel.weights.resize(size_t(2 * halfWidth + 1));
    const double q = sourceRate <= kCanonicalRate ? 1.0 : 2.0 * kDownsamplingCutoffHz / sourceRate;
    for (int t = -halfWidth; t <= halfWidth; ++t) {
        double u = double(t) - double(phase) / kPhases;
        double weight = 0;
        if (std::abs(u) < halfWidth) {
            double x = M_PI * u * q;
            double sinc = std::abs(u * q) < 1e-12 ? 1.0 : std::sin(x) / x;
            double window = 0.42 + 0.5 * std::cos(M_PI * u / halfWidth) + 0.08 * std::cos(2 * M_PI * u / halfWidth);
            weight = window * q * sinc;
        }
        kernel.weights[size_t(t + halfWidth)] = weight;
        kernel.normalization += weight;
    }
    return kernel;
}

std::vector<float> readCanonicalWindow(const CanonicalWindowRequest& request,
                                       const platform::async::CancellationToken& cancellation) {
    const bool microphone = request.kind == EchoSourceKind::microphone;
    const std::string label = microphone ? "microphone" : "system-audio";
    const std::string the = "The " + label;
    auto reader = platform::audio::AudioFileReader::open(request.path);
    if (!reader) throw Error(Kind::sourceUnavailable, the + " file could not be opened: the file is not readable audio.");
    const double R = reader->sampleRate();
    const uint32_t channels = reader->channelCount();
    if (!std::isfinite(R) || !(R > 0) || R > 384000 || channels < 1)
        throw Error(Kind::sourceFormatInvalid, the + " file does not have a readable PCM format.");
    const int64_t b = request.startFrame, c = request.frameCount, a = request.committedFrames;
    const double f = request.committedSampleRate, g = request.sourceOffsetSeconds;
    if (!(c > 0) || b < 0 || a < 0 || !std::isfinite(f) || !(f > 0))
        throw Error(Kind::sourceExtentInvalid, the + " read range is invalid.");

    // Committed frames in the file's own units.
    int64_t G;
    if (f == R) {
        G = a;
    } else {
        double product = double(a) / f * R;
        if (!std::isfinite(product) || product > 9223372036854775808.0)
            throw Error(Kind::sourceExtentInvalid, "The committed " + label + " duration is invalid.");
        G = product < 0 ? 0 : int64_t(std::floor(product));
    }
    if (microphone && G < 1)
        throw Error(Kind::sourceReadIncomplete, "The committed microphone range is not readable yet.");

    const double E = std::max((double(b) / kCanonicalRate - g) * R, 0.0);
    const double F = std::min((double(b + c - 1) / kCanonicalRate - g) * R, std::nextafter(double(G), 0.0));
    std::vector<float> output(size_t(c), 0.0f);
    if (G < 1 || E > F) return output;

    const int K = std::max(int(std::ceil(R * 0.004)), 1);
    if (!request.finishing) {
        double J = request.horizonSeconds ? (*request.horizonSeconds - g) * R
                                          : -std::numeric_limits<double>::infinity();
        if (!(F + K <= std::max(J, double(G)) + 1e-9))
            throw Error(Kind::sourceReadIncomplete, "The committed " + label + " FIR future halo is not available yet.");
    }
    const int64_t first = std::max(int64_t(std::floor(E - K)), int64_t(0));
    const int64_t end = std::min(G, int64_t(std::floor(F + K)) + 1);
    if (reader->length() < end)
        throw Error(Kind::sourceReadIncomplete, "The committed " + label + " range is not reader-visible yet.");
    const int64_t n = end - first;
    if (n < 1 || n > 4294967295LL) throw Error(Kind::sourceReadIncomplete, the + " tail range is too large to read safely.");

    // Read and mix down into doubles.
    // Every one of the n samples is written by the reads below.
    std::vector<double>& source = scratch.source;
    source.resize(size_t(n));
    std::vector<float> chunk;
    try {
        chunk.resize(size_t(std::min<int64_t>(n, kReadChunkFrames)) * channels);
    } catch (const std::bad_alloc&) {
        throw Error(Kind::sourceReadIncomplete, the + " tail range is too large to read safely.");
    }
    int64_t filled = 0;
    while (filled < n) {
        cancellation.throwIfCancelled();
        uint32_t want = uint32_t(std::min<int64_t>(n - filled, kReadChunkFrames));
        uint32_t got;
        try {
            got = reader->read(first + filled, want, chunk.data());
        } catch (const std::exception& error) {
            throw Error(Kind::sourceReadIncomplete, the + " tail could not be read: " + error.what());
        }
        if (got == 0 || got > want)
            throw Error(Kind::sourceReadIncomplete, the + " tail was shorter than its committed extent.");
        for (uint32_t i = 0; i < got; ++i) {
            double sum = 0;
            for (uint32_t ch = 0; ch < channels; ++ch) sum += chunk[size_t(i) * channels + ch];
            source[size_t(filled + i)] = channels > 1 ? sum / channels : sum;
        }
        filled += got;
    }

    // The taps: each output's sum runs over t = -K...K in order. Outputs
    // whose taps all lie inside the read range (and so inside 0..<G) are set
    // aside and summed after this loop, many at once; with finite source
    // samples and weights their zero-weight taps add a signed zero, which
    // leaves a sum that starts at +0 unchanged, so they get the same sum as
    // the loop below. The rest (the edges) are summed here, as they always were.
    std::vector<ResamplingKernel> kernels(kPhases);  // by phase, for this call only
    std::vector<uint8_t> kernelState(kPhases, 0);   // 0 not built, 1 finite weights, 2 other
    bool sourceFinite = true;
    for (double v : source) sourceFinite = sourceFinite && std::isfinite(v);
    std::vector<int64_t>& deferredBase = scratch.base;  // read only where the phase is set
    std::vector<int16_t>& deferredPhase = scratch.phase;
    if (sourceFinite) {
        deferredBase.resize(size_t(c));
        deferredPhase.assign(size_t(c), -1);
    }
    bool anyDeferred = false;
    for (int64_t i = 0; i < c; ++i) {
        const double X = (double(b + i) / kCanonicalRate - g) * R;
        if (X < 0 || X >= double(G)) continue;
        // floor and round, without a library call per sample: X is not
        // negative, so truncation is its floor, and the phase position y
        // lies in [0, 256), where y - trunc(y) is exact and rounding half
        // away from zero is trunc(y) plus whether that fraction is >= 0.5.
        int64_t Z = int64_t(X);
        const double y = (X - double(Z)) * kPhases;
        int phase = int(y);
        if (y - double(phase) >= 0.5) ++phase;
        if (phase == kPhases) {
            phase = 0;
            Z += 1;
        }
        if (phase < 0 || phase > kPhases - 1) throw Error(Kind::sourceReadIncomplete, the + " FIR phase was invalid.");
        if (kernelState[size_t(phase)] == 0) {
            kernels[size_t(phase)] = makeResamplingKernel(phase, R, K);
            bool finite = true;
            for (double w : kernels[size_t(phase)].weights) finite = finite && std::isfinite(w);
            kernelState[size_t(phase)] = finite ? 1 : 2;
        }
        const ResamplingKernel& kernel = kernels[size_t(phase)];
        const bool normalizationValid = std::isfinite(kernel.normalization) && std::abs(kernel.normalization) > 1e-12;
        if (sourceFinite && kernelState[size_t(phase)] == 1 && normalizationValid && Z - K >= first && Z + K < end) {
            deferredBase[size_t(i)] = Z - K - first;
            deferredPhase[size_t(i)] = int16_t(phase);
            anyDeferred = true;
            continue;
        }
        double sum = 0;
        for (int t = -K; t <= K; ++t) {
            double weight = kernel.weights[size_t(t + K)];
            if (weight == 0) continue;
            int64_t index = Z + t;
            if (index < 0 || index >= G) continue;
            if (index < first || index >= end)
                throw Error(Kind::sourceReadIncomplete, the + " FIR window was incomplete.");
            sum += weight * source[size_t(index - first)];
        }
        if (!normalizationValid || !std::isfinite(sum))
            throw Error(Kind::sourceReadIncomplete, the + " FIR weights were invalid.");
        output[size_t(i)] = float(sum / kernel.normalization);
    }
    if (anyDeferred) {
        sumDeferredTaps(source, kernels, deferredBase, deferredPhase, R, 2 * K + 1);
        const std::vector<double>& sums = scratch.sums;
        for (int64_t i = 0; i < c; ++i) {
            const int phase = deferredPhase[size_t(i)];
            if (phase < 0) continue;
            // Cannot happen with finite samples and weights; kept as the loop above has it.
            if (!std::isfinite(sums[size_t(i)])) throw Error(Kind::sourceReadIncomplete, the + " FIR weights were invalid.");
            output[size_t(i)] = float(sums[size_t(i)] / kernels[size_t(phase)].normalization);
        }
    }
    scratch.releaseIfLarge();
    return output;
}

}  // namespace velnor::capture
