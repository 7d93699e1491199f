#pragma once

// Fixed numbers of the Parakeet TDT models and their audio framing.

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace sondrel::ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr int maxModelSamples = 240000;  // one 15 s model window
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int samplesPerEncoderFrame = 1280;  // 80 ms
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int standardOverlapFrames = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::string_view sentencePieceWordBoundary = "\u2581";
inline constexpr std::array<int, 3> punctuationTokens{7883, 7952, 7948};

constexpr bool isPunctuationToken(int id) {
    for (const int p : punctuationTokens)
        if (p == id) return true;
    return false;
}

// Encoder frames covering a sample count (rounded up; a negative count
// rounds toward zero).
inline int64_t calculateEncoderFrames(int64_t samples) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

// Samples of minimumAudioDurationSeconds at a rate, truncated.
inline int64_t minimumRequiredSamples(int64_t forSampleRate) {
    return static_cast<int64_t>(static_cast<double>(forSampleRate) * minimumAudioDurationSeconds);
}

}  // namespace sondrel::ASRConstants
