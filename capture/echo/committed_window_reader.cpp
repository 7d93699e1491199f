#include "capture/echo/committed_window_reader.h"

#include <cmath>
#include <limits>
#include <map>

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
    std::vector<double> source(size_t(n), 0.0);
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

    std::map<int, ResamplingKernel> kernels;  // by phase, for this call only
    for (int64_t i = 0; i < c; ++i) {
        const double X = (double(b + i) / kCanonicalRate - g) * R;
        if (X < 0 || X >= double(G)) continue;
        int64_t Z = int64_t(std::floor(X));
        int phase = int(std::round((X - double(Z)) * kPhases));
        if (phase == kPhases) {
            phase = 0;
            Z += 1;
        }
        if (phase < 0 || phase > kPhases - 1) throw Error(Kind::sourceReadIncomplete, the + " FIR phase was invalid.");
        auto found = kernels.find(phase);
        if (found == kernels.end()) found = kernels.emplace(phase, makeResamplingKernel(phase, R, K)).first;
        const ResamplingKernel& kernel = found->second;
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
        if (!std::isfinite(kernel.normalization) || std::abs(kernel.normalization) <= 1e-12 || !std::isfinite(sum))
            throw Error(Kind::sourceReadIncomplete, the + " FIR weights were invalid.");
        output[size_t(i)] = float(sum / kernel.normalization);
    }
    return output;
}

}  // namespace velnor::capture
