#pragma once

// Audio files of the recordings.
//
// CAFFileWriter writes a Core Audio Format file of 16-bit signed
// little-endian interleaved PCM. The contract with readers of a file that is
// still growing:
//  - the data chunk's size reads -1 ("to the end of the file") until close;
//  - `length()` counts only whole frames whose bytes are in the file; it is
//    raised after each successful write, never before;
//  - a failed write keeps its errno (ENOSPC stays POSIX 28) and cuts the
//    file back to the last whole frame, so everything written before stays
//    readable;
//  - close() writes the final data size, then fsyncs the file.
// AudioFileReader (libsndfile) reads CAF and WAV as float frames from any
// frame. libsndfile refuses a data size of -1, so the reader shows it the
// size of the whole frames present and nothing past them: on a growing file
// each `length()` sees at least the frames the writer has committed, and a
// frame being written is never returned half. A file cut by a crash reads
// up to its last whole frame.
//
// Every failing call throws platform::foundation::PlatformError in the
// POSIX domain with the call's errno.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/foundation/files.h"

namespace platform::audio {

class CAFFileWriter {
public:
    // Creates (or truncates) the file at path, mode 0600, not following a
    // symbolic link; writes the header. Throws for 0 channels or a sample
    // rate that is not finite and positive (EINVAL), or the failing call.
    static std::unique_ptr<CAFFileWriter> create(const std::string& path, double sampleRate, uint32_t channels);
    ~CAFFileWriter();  // closes; errors are dropped (call close() to see them)

    CAFFileWriter(const CAFFileWriter&) = delete;
    CAFFileWriter& operator=(const CAFFileWriter&) = delete;

    // The file's format: 16-bit signed integer, interleaved, little-endian.
    const AudioFormat& fileFormat() const noexcept { return format_; }
    // Whole frames durably appended so far.
    int64_t length() const noexcept { return frames_; }
    // Appends interleaved frames. After a failure the writer refuses more.
    void write(const int16_t* interleaved, uint32_t frames);
    // Final data size, fsync, close. Safe to call twice.
    void close();

    // Byte offset of the first sample in every file this writer makes.
    static constexpr int64_t kDataOffset = 68;

private:
    CAFFileWriter(foundation::UniqueFd fd, AudioFormat format) : fd_(std::move(fd)), format_(format) {}
    void writeDataSize(int fd) const;
    foundation::UniqueFd fd_;
    AudioFormat format_;
    int64_t frames_ = 0;
    int64_t sizedFrames_ = 0;  // frames the header's data size counts
    bool failed_ = false;
    std::vector<uint8_t> swapped_;  // big-endian hosts only
};

class AudioFileReader {
public:
    // Opens a CAF or WAV file for reading (no-follow); nullptr when it cannot
    // be opened or read as audio.
    static std::unique_ptr<AudioFileReader> open(const std::string& path);
    ~AudioFileReader();

    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    double sampleRate() const noexcept { return sampleRate_; }
    uint32_t channelCount() const noexcept { return channels_; }
    // The file's length in frames now; a file that grew since the last call
    // is looked at again.
    int64_t length();
    // Reads up to `frames` frames from `startFrame` as interleaved floats
    // (16-bit samples as value / 32768); returns the frames read, 0 at the
    // end. Throws on a read error.
    uint32_t read(int64_t startFrame, uint32_t frames, float* interleaved);

private:
    AudioFileReader() = default;
    bool reopen();
    struct View;
    foundation::UniqueFd fd_;
    std::unique_ptr<View> view_;  // declared before file_: closed after it
    void* file_ = nullptr;        // SNDFILE
    double sampleRate_ = 0;
    uint32_t channels_ = 0;
    int64_t frames_ = 0;
    int64_t seenSize_ = -1;
};

}  // namespace platform::audio
