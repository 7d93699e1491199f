#pragma once

// Long audio read chunk by chunk: an in-memory source, and a disk-backed
// source over a mapped scratch file of raw native-endian float samples that
// the factory converts any audio file into.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speechkit/error.h"
#include "speechkit/shared/app_logger.h"

namespace platform::foundation {
class PlatformError;
}

namespace sondrel {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples from offset (a negative
    // offset reads from 0) into destination; the rest is left untouched.
    virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;
    const std::vector<float>& samples() const noexcept { return samples_; }

private:
    std::vector<float> samples_;
};

// Copies share the mapping; the scratch file is already unlinked.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Mapping;
    static constexpr int64_t floatStride = 4;

    explicit DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping);
    int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;
    void cleanup() const {}

private:
    std::shared_ptr<const Mapping> mappedData_;
    int64_t sampleCount_ = 0;
};

class AudioSourceError : public Error {
public:
    enum class Kind { processingFailed, insufficientTemporaryStorage };
    static AudioSourceError processingFailed(const std::string& text) {
        return {Kind::processingFailed, "Processing failed: " + text, text};
    }
    static AudioSourceError insufficientTemporaryStorage() {
        return {Kind::insufficientTemporaryStorage, "Insufficient temporary storage for audio conversion", {}};
    }
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

private:
    AudioSourceError(Kind kind, std::string description, std::string text)
        : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

enum class AudioSource { microphone, system };

class AudioSourceFactory {
public:
    struct Made {
        std::shared_ptr<DiskBackedAudioSampleSource> source;
        double loadDuration = 0;  // seconds
    };

    // Converts the file to mono float at the target rate into a scratch file,
    // maps it and unlinks it. Without a scratch path the file is made in a
    // fresh private (0700) folder of the temporary directory; either way it
    // is created exclusively, without following links, 0600. Nothing is left
    // on disk on any failure.
    Made makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate,
                              std::optional<std::filesystem::path> scratchFile = std::nullopt) const;

    // POSIX ENOSPC or EDQUOT, on the error or up to four underlying errors below it.
    static bool isInsufficientStorageError(const platform::foundation::PlatformError& error, int depth = 0);

    // The output buffer of one conversion step for 16384 input frames.
    static int64_t outputCapacity(double sourceRate, double targetRate);

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sondrel
