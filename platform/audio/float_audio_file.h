#pragma once

// Writes a Core Audio Format file of interleaved 32-bit float PCM (libsndfile),
// the format of audio recovered from a movie. Refuses an existing path.
// Failing calls throw PlatformError.

#include <cstdint>
#include <memory>
#include <string>

namespace platform::audio {

class FloatAudioFileWriter {
public:
    static std::unique_ptr<FloatAudioFileWriter> create(const std::string& path, double sampleRate, uint32_t channels);
    ~FloatAudioFileWriter();
    FloatAudioFileWriter(const FloatAudioFileWriter&) = delete;
    FloatAudioFileWriter& operator=(const FloatAudioFileWriter&) = delete;

    void write(const float* interleaved, uint32_t frames);
    // Finalises the header; safe to call twice.
    void close();
    int64_t length() const noexcept { return frames_; }

private:
    FloatAudioFileWriter() = default;
    void* file_ = nullptr;  // SNDFILE
    uint32_t channels_ = 0;
    int64_t frames_ = 0;
};

}  // namespace platform::audio
