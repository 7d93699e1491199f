#pragma once

// Reads one window of canonical frames (16 kHz mono float, capture
// timeline) from a source file that may still be growing: only its committed
// part, mixed down, resampled with a 256-phase windowed-sinc filter of 4 ms
// half-width. Positions outside the committed source read as silence. Every
// waiting condition is sourceReadIncomplete, which a live caller retries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/cancellation.h"

namespace velnor::capture {

enum class EchoSourceKind { microphone, systemAudio };

struct ResamplingKernel {
    std::vector<double> weights;  // taps -K...K
    double normalization = 0;     // sum of all weights
};

// The kernel of phase p (0...255) for a source at rate R with half-width K.
ResamplingKernel makeResamplingKernel(int phase, double sourceRate, int halfWidth);

struct CanonicalWindowRequest {
    std::string path;
    EchoSourceKind kind = EchoSourceKind::microphone;
    int64_t committedFrames = 0;        // a
    double committedSampleRate = 0;     // f
    int64_t startFrame = 0;             // b
    int64_t frameCount = 0;             // c
    double sourceOffsetSeconds = 0;     // g
    bool finishing = false;
    std::optional<double> horizonSeconds;
};

// Throws RemoteEchoCancellationProcessorError, or the token's
// CancellationError before a file read.
std::vector<float> readCanonicalWindow(const CanonicalWindowRequest& request,
                                       const platform::async::CancellationToken& cancellation = {});

}  // namespace velnor::capture
