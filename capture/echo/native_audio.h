#pragma once

// Audio of the system recorder's movie files: the error every native audio
// step shares, the prepared file they hand back, and PCM recovery, which
// decodes a movie's one audio track into a 32-bit float CAF beside it,
// sample-accurate or not at all.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/recording/capture_records.h"
#include "capture/recording/recording_segments.h"
#include "model/error.h"
#include "platform/async/cancellation.h"

namespace velnor::capture {

class RecordingNativeAudioPreparationError : public velnor::Error {
public:
    enum class Kind {
        decodedFrameMismatch,
        encodedPacketMismatch,
        encodedTimingMismatch,
        unsafeSource,
        invalidAudio,
        sourceChanged,
        exporterUnavailable,
        emptyMediaMismatch,
    };
    explicit RecordingNativeAudioPreparationError(Kind kind);
    static RecordingNativeAudioPreparationError decodedFrameMismatch(int64_t source, int64_t output);
    static RecordingNativeAudioPreparationError encodedPacketMismatch(int64_t source, int64_t output);
    static RecordingNativeAudioPreparationError encodedTimingMismatch(double sourceStart, double outputStart,
                                                                      double sourceEnd, double outputEnd);
    Kind kind() const noexcept { return kind_; }
    static const char* description();
    // Payloads: frame or packet counts, and the four times in seconds.
    int64_t source() const noexcept { return source_; }
    int64_t output() const noexcept { return output_; }
    const std::vector<double>& times() const noexcept { return times_; }

private:
    Kind kind_;
    int64_t source_ = 0;
    int64_t output_ = 0;
    std::vector<double> times_;
};

struct RecordingNativeAudioPreparedFile {
    RecordingTrackFileMetadata metadata;
    std::vector<RecordingRecoveryAECFileIdentity> fileIdentities;  // source, then the prepared file
    bool operator==(const RecordingNativeAudioPreparedFile&) const = default;
};

// The movie's audio track as the platform's reader presents it (after its
// edit list); none when it cannot be opened or has no single audio track.
std::optional<RecordingTrackFileMetadata> readMovieTrackMetadata(const std::string& path);

// What decoding a file gives: its presented frames and a digest a channel.
struct DecodedAudioFingerprint {
    double durationSeconds = 0;
    int64_t frameCount = 0;
    double sampleRate = 0;
    int64_t channelCount = 0;
    std::vector<std::string> channelDigests;
};
// Open and decoding errors are thrown unchanged; an empty file is invalidAudio.
DecodedAudioFingerprint decodedAudioFingerprint(const std::string& path,
                                                const platform::async::CancellationToken& cancellation = {});

// Makes and proves audio-only copies of a movie's audio track.
class RecordingNativeAudioExporting {
public:
    virtual ~RecordingNativeAudioExporting() = default;
    virtual RecordingNativeAudioPreparedFile exportVerifiedAudio(const std::string& source, const std::string& destination,
                                                                 const platform::async::CancellationToken& cancellation) = 0;
    virtual RecordingNativeAudioPreparedFile verifyExportedAudio(const std::string& source, const std::string& output,
                                                                 const platform::async::CancellationToken& cancellation) = 0;
};

// Passthrough into MPEG-4 (no re-encoding), accepted only when the decoded
// samples, the encoded packets, their times and the empty-media intervals
// equal the source's and neither file changed meanwhile. The libraries show
// no empty-media buffers, so those intervals are empty on both sides.
class RecordingNativeAudioExporter final : public RecordingNativeAudioExporting {
public:
    RecordingNativeAudioPreparedFile exportVerifiedAudio(const std::string& source, const std::string& destination,
                                                         const platform::async::CancellationToken& cancellation) override;
    RecordingNativeAudioPreparedFile verifyExportedAudio(const std::string& source, const std::string& output,
                                                         const platform::async::CancellationToken& cancellation) override;
};

struct RecordingNativeAudioPCMRecovery {
    // Free bytes of the volume holding a folder.
    std::function<std::optional<int64_t>(const std::string& directory)> availableBytes = availableBytesForRecording;
    static constexpr int64_t kReservedFreeBytes = 1'000'000'000;

    // Throws RecordingNativeAudioPreparationError (unsafeSource,
    // invalidAudio), the out-of-space PlatformError, the cancellation error,
    // or a platform error of the libraries unchanged. On a throw the output
    // may be left behind; the caller removes it.
    RecordingNativeAudioPreparedFile recoverPCM(const std::string& source, const std::string& output,
                                                const platform::async::CancellationToken& cancellation = {}) const;
};

}  // namespace velnor::capture
