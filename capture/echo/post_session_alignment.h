#pragma once

// Measures how far the far side's echo in the microphone lags the system
// audio of a recording made by two separate recorders: anchor windows of the
// microphone are matched in the system audio by FFT cross-correlation at
// 4 kHz, and the delays become one reference advance (how much earlier the
// system audio is moved before echo cancellation). Unusable inputs and weak
// or ambiguous matches give no result, never an error.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/documents/recording_segment.h"
#include "model/error.h"
#include "platform/async/cancellation.h"

namespace platform::accelerate {
class DFTSetup;
}

namespace velnor::capture {

// Canonical 16 kHz mono samples of the seconds [start, end) of a track (at
// most ceil((end - start) × 16000), fewer at its end); throws when the track
// cannot be read.
using CanonicalSampleReader = std::function<std::vector<float>(const std::string& path, double start, double end)>;
// The track's duration in seconds; none when it cannot be read.
using TrackDurationReader = std::function<std::optional<double>(const std::string& path)>;

std::vector<float> readCanonicalTrackSamples(const std::string& path, double start, double end);
std::optional<double> readTrackDurationSeconds(const std::string& path);

class AlignmentError : public velnor::Error {
public:
    enum class Kind { fftUnavailable };
    AlignmentError() : velnor::Error("The alignment transforms could not be set up.") {}
    Kind kind() const noexcept { return Kind::fftUnavailable; }
};

struct RecordingPostSessionAlignment {
    struct Result {
        double referenceAdvanceSeconds = 0;
        int anchorCount = 0;
        double delaySpreadSeconds = 0;
        bool operator==(const Result&) const = default;
    };

    class Correlator {
    public:
        static constexpr int size = 32768;
        Correlator();  // throws AlignmentError
        ~Correlator();
        // Delay in seconds of the target within the reference, or none.
        std::optional<double> correlate(const std::vector<float>& reference, const std::vector<float>& target) const;

    private:
        std::unique_ptr<platform::accelerate::DFTSetup> forward_;
        std::unique_ptr<platform::accelerate::DFTSetup> inverse_;
    };

    CanonicalSampleReader readCanonical = readCanonicalTrackSamples;
    TrackDurationReader readDuration = readTrackDurationSeconds;

    // Throws AlignmentError, the cancellation error, or a read error.
    std::optional<Result> align(const std::string& microphonePath, const std::string& systemAudioPath,
                                const std::vector<RecordingPostSessionAECInterval>& intervals, double durationSeconds,
                                double systemAudioStartOffsetSeconds,
                                const platform::async::CancellationToken& cancellation = {}) const;
    // 4 kHz samples: means of groups of 4 canonical samples.
    std::vector<float> readDecimated(const std::string& path, double startSeconds, double durationSeconds) const;
};

}  // namespace velnor::capture
