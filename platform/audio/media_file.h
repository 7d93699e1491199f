#pragma once

// Reading the audio of a movie file (MPEG-4 and the other containers the
// FFmpeg libraries open), after the asset readers the recovery code was
// written for: the audio tracks of a file, one track's time range, and its
// samples decoded to interleaved 32-bit float with the position of every
// block. The libraries apply the file's edit list themselves: samples before
// the first edit and the encoder's priming never come out, so a block's
// position already counts from the start of the presentation.
//
// Errors of the libraries are PlatformError in the "ffmpeg" domain with the
// library's error code.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio {

struct MediaAudioTrack {
    double sampleRate = 0;
    uint32_t channelCount = 0;
    // The presentation range of the track, in frames at its sample rate:
    // where its first sample lies (after a leading empty edit) and how many
    // frames it presents. None when the file does not say.
    std::optional<int64_t> startFrame;
    std::optional<int64_t> durationFrames;
};

struct DecodedAudioBlock {
    std::optional<int64_t> position;  // frames at the track's rate; none when the file gives no time
    uint32_t frameCount = 0;
    std::vector<float> interleaved;
};

// A media time: value × num / den seconds.
struct MediaTimestamp {
    int64_t value = 0;
    int32_t num = 0;
    int32_t den = 1;
    // Exact comparison of the times the values stand for.
    bool operator==(const MediaTimestamp& other) const;
    double seconds() const;
};

struct EncodedAudioPacket {
    std::vector<uint8_t> bytes;
    std::optional<MediaTimestamp> presentationTime;
    MediaTimestamp duration;
};

class MediaFile {
public:
    // Throws PlatformError when the file cannot be opened or its streams
    // cannot be read.
    static std::unique_ptr<MediaFile> open(const std::string& path);
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    size_t trackCount() const noexcept;
    size_t audioTrackCount() const noexcept;
    // The file's first audio track, as a reader opening the file for its
    // audio presents it; none without one.
    std::optional<MediaAudioTrack> audioTrack() const;

    // Decodes the only audio track block by block; none at its end. Throws
    // PlatformError on a decoding failure, and when there is no single
    // audio track or no decoder for it.
    std::optional<DecodedAudioBlock> nextDecodedBlock();
    // The encoded packets of the only audio track as stored, in file order;
    // none at the end. Not to be mixed with decoding on one file.
    std::optional<EncodedAudioPacket> nextEncodedPacket();

private:
    friend void exportAudioPassthrough(const std::string& source, const std::string& destination);
    MediaFile();
    struct State;
    std::unique_ptr<State> state_;
};

// Copies the file's only audio track, without re-encoding, into a new
// MPEG-4 file that must not exist yet; packets keep their bytes and times.
// Throws PlatformError.
void exportAudioPassthrough(const std::string& source, const std::string& destination);

}  // namespace platform::audio
