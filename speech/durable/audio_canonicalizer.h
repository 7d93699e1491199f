#pragma once

// Reads a stretch of a recorded audio file as canonical speech-model input:
// 32-bit float, one channel, 16,000 samples a second. The file may still be
// growing: the frames present when it is read are the committed frames, and
// a request beyond them fails with incompleteSourceRange, so callers can
// tell audio not written yet from other failures. Every call opens the file
// afresh and keeps nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "speech/durable/silence_compaction.h"

namespace velnor {

struct TranscriptionAudioSamples {
    std::vector<float> samples;  // mono
    double sampleRate = 0;
    std::optional<SilenceCompactionMap> silenceCompactionMap;
};

class TranscriptionServiceError : public Error {
public:
    enum class Kind { invalidAudioSamples, audioFileMissing, noUsableMicrophoneSpeech, noUsableSessionSpeech };
    static TranscriptionServiceError invalidAudioSamples(const std::string& message);
    static TranscriptionServiceError audioFileMissing();
    static TranscriptionServiceError noUsableMicrophoneSpeech();
    static TranscriptionServiceError noUsableSessionSpeech();
    Kind kind() const noexcept { return kind_; }

private:
    TranscriptionServiceError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind_;
};

class TranscriptionAudioCanonicalizerError : public Error {
public:
    enum class Kind { converterUnavailable, conversionFailed, incompleteSourceRange, invalidTargetFormat };
    static TranscriptionAudioCanonicalizerError converterUnavailable(const std::string& text);
    static TranscriptionAudioCanonicalizerError conversionFailed(const std::string& text);
    static TranscriptionAudioCanonicalizerError incompleteSourceRange(int64_t requestedEndFrame,
                                                                      int64_t availableFrameCount);
    static TranscriptionAudioCanonicalizerError invalidTargetFormat();
    Kind kind() const noexcept { return kind_; }
    int64_t requestedEndFrame() const noexcept { return requested_; }
    int64_t availableFrameCount() const noexcept { return available_; }

private:
    TranscriptionAudioCanonicalizerError(Kind kind, const std::string& message, int64_t requested = 0,
                                         int64_t available = 0)
        : Error(message), kind_(kind), requested_(requested), available_(available) {}
    Kind kind_;
    int64_t requested_;
    int64_t available_;
};

struct TranscriptionAudioCanonicalizer {
    static constexpr double kCanonicalSampleRate = 16000;

    // The seconds [start, end) of the file as canonical samples (the file's
    // own rate when it already is 16 kHz mono). A file that cannot be opened
    // throws the platform's POSIX error (ENOENT when it is missing).
    static TranscriptionAudioSamples readCanonicalSamples(const std::string& path, double start, double end);
};

}  // namespace velnor
