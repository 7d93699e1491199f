#pragma once

// Log mel features for the package's models: a fixed Hann window, a Slaney
// mel filterbank, one DFT setup and reusable work buffers. Not safe for
// concurrent use: every compute call writes the work buffers.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::accelerate {
class DFTSetup;
}

namespace sondrel {

class AudioMelSpectrogram {
public:
    enum class LogFloorMode { additive, clamped };
    enum class PaddingMode { center, prePadded };
    static constexpr float defaultPreemph = 0.97f;

    struct Result {
        std::vector<std::vector<std::vector<float>>> mel;  // one matrix: nMels rows of frames
        int melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                        int winLength = 400, float preemph = defaultPreemph, int padTo = 1,
                        float logFloor = 5.960464477539063e-08f, LogFloorMode logFloorMode = LogFloorMode::additive,
                        bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    Result compute(const std::vector<float>& audio);
    FlatResult computeFlat(const float* audio, size_t count, float lastAudioSample = 0);
    FlatResult computeFlatTransposed(const float* audio, size_t count, float lastAudioSample = 0,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);

    std::vector<float> getHannWindow() const { return hannWindow_; }
    std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }

    static std::vector<float> makeHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> makeMelFilterbank(int fftSize, int melCount, int sampleRate,
                                                             float minFrequency, float maxFrequency);
    static float hzToMel(float hz);
    static float melToHz(float mel);

private:
    // Fills powerSpec_ from frame_.
    void computeFramePowerSpectrum();
    float logOf(float energy) const;
    // Frames of the padded, pre-emphasised signal into frame-major output.
    FlatResult computeFrames(const float* audio, size_t count, float lastAudioSample, PaddingMode mode,
                             std::optional<int> expectedFrameCount, bool bandMajor);

    int sampleRate_, nFFT_, hopLength_, winLength_;
    float fMin_, fMax_, preemph_, logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_, padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::unique_ptr<platform::accelerate::DFTSetup> fftSetup_;
    // Work state, reused by every call.
    std::vector<float> realIn_, imagIn_, realOut_, imagOut_, powerSpec_, imagSq_, frame_;
};

}  // namespace sondrel
