#pragma once

// The diarization audio reader: ranges of source frames of a segment's
// recorded track, read from a file that may still be growing, as 16 kHz mono
// float samples. One conversion per stream (session generation, segment,
// track) continues across consecutive ranges, so a stream read in chunks
// gives the samples of one read of the whole, and the converter's tail is
// released when the stream is finished.
//
// Lives on the controller's thread; every operation runs to its end without
// suspending.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <QCoroTask>

#include "model/session_enums.h"
#include "platform/foundation/uuid.h"

namespace velnor {

using platform::foundation::UUID;

struct SessionDiarizationAudioStreamID {
    UUID sessionID;
    UUID controllerGenerationID;
    int64_t segmentIndex = 0;
    AudioTrackKind sourceTrack = AudioTrackKind::mic;
    bool operator==(const SessionDiarizationAudioStreamID&) const = default;
    auto operator<=>(const SessionDiarizationAudioStreamID&) const = default;
};

struct SessionDiarizationAudioFileInfo {
    int64_t frameCount = 0;  // never negative
    int sampleRateHz = 0;    // the file's rate rounded to the nearest integer; positive
    bool operator==(const SessionDiarizationAudioFileInfo&) const = default;
};

class SessionDiarizationAudioReading {
public:
    virtual ~SessionDiarizationAudioReading() = default;
    // Throws audioFileMissing, invalidAudioFormat, or the file's opening error.
    virtual QCoro::Task<SessionDiarizationAudioFileInfo> fileInfo(std::filesystem::path audioURL) = 0;
    // The converted samples of source frames [start, end); ranges of a stream
    // are read in order from frame 0.
    virtual QCoro::Task<std::vector<float>> readSourceRange(SessionDiarizationAudioStreamID streamID,
                                                            std::filesystem::path audioURL, int sourceSampleRateHz,
                                                            int64_t sourceStartFrame, int64_t sourceEndFrame) = 0;
    // The samples still held in the stream's converter; empty the second time.
    virtual QCoro::Task<std::vector<float>> finishStream(SessionDiarizationAudioStreamID streamID) = 0;
    // Forgets every stream of that session generation; never throws.
    virtual QCoro::Task<void> discardStreams(UUID sessionID, UUID controllerGenerationID) = 0;
};

// Reads CAF and WAV files through platform/audio, resampling with libsoxr and
// averaging channels to mono.
class SessionDiarizationAudioReader final : public SessionDiarizationAudioReading {
public:
    SessionDiarizationAudioReader();
    ~SessionDiarizationAudioReader() override;

    QCoro::Task<SessionDiarizationAudioFileInfo> fileInfo(std::filesystem::path audioURL) override;
    QCoro::Task<std::vector<float>> readSourceRange(SessionDiarizationAudioStreamID streamID,
                                                    std::filesystem::path audioURL, int sourceSampleRateHz,
                                                    int64_t sourceStartFrame, int64_t sourceEndFrame) override;
    QCoro::Task<std::vector<float>> finishStream(SessionDiarizationAudioStreamID streamID) override;
    QCoro::Task<void> discardStreams(UUID sessionID, UUID controllerGenerationID) override;

    // The synchronous bodies of the operations above.
    static SessionDiarizationAudioFileInfo readFileInfo(const std::filesystem::path& audioURL);
    std::vector<float> read(const SessionDiarizationAudioStreamID& streamID, const std::filesystem::path& audioURL,
                            int sourceSampleRateHz, int64_t sourceStartFrame, int64_t sourceEndFrame);
    std::vector<float> finish(const SessionDiarizationAudioStreamID& streamID);
    void discard(const UUID& sessionID, const UUID& controllerGenerationID);
    size_t streamCount() const noexcept { return conversionStates_.size(); }

    struct ConversionState;

private:
    ConversionState& conversionState(const SessionDiarizationAudioStreamID& streamID,
                                     const std::filesystem::path& audioURL, int sourceSampleRateHz);
    std::map<SessionDiarizationAudioStreamID, std::unique_ptr<ConversionState>> conversionStates_;
};

}  // namespace velnor
