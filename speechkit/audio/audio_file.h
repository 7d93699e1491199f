#pragma once

// Reading an audio file of any format libsndfile knows, as interleaved floats.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace sondrel {

class AudioFileReader {
public:
    // Throws PlatformError: POSIX for the open, "sndfile" for an unreadable format.
    explicit AudioFileReader(const std::filesystem::path& file);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    double sampleRate() const noexcept { return sampleRate_; }
    int channelCount() const noexcept { return channels_; }
    int64_t length() const noexcept { return frames_; }
    int64_t position() const noexcept { return position_; }

    // Up to `frames` interleaved frames; fewer (0 at the end). Throws on a read error.
    std::vector<float> read(int64_t frames);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    double sampleRate_ = 0;
    int channels_ = 0;
    int64_t frames_ = 0;
    int64_t position_ = 0;
};

// The average of the channels of interleaved frames.
std::vector<float> downmixInterleaved(const std::vector<float>& interleaved, int channels);

}  // namespace sondrel
