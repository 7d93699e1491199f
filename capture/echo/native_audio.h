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
    Kind kind() const noexcept { return kind_; }
    static const char* description();

private:
    Kind kind_;
};

struct RecordingNativeAudioPreparedFile {
    RecordingTrackFileMetadata metadata;
    std::vector<RecordingRecoveryAECFileIdentity> fileIdentities;  // source, then the prepared file
    bool operator==(const RecordingNativeAudioPreparedFile&) const = default;
};

// The movie's audio track as the platform's reader presents it (after its
// edit list); none when it cannot be opened or has no single audio track.
std::optional<RecordingTrackFileMetadata> readMovieTrackMetadata(const std::string& path);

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
