#pragma once

// The test sound server and what tests play into it.
//
// ensurePulseHarness points this process's clients (PULSE_SERVER) at the
// test server in the build's runtime folder ("pulse-runtime", or
// VELNOR_PULSE_RUNTIME_DIR), started by scripts/test; a test program run on
// its own starts one there, which ends by itself a while after its last
// client. The server has a null sink as the speakers (the default output,
// whose monitor system-audio capture records) and a null sink whose
// monitor is remapped into the default input, the microphone.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velnor::test {

inline constexpr const char* kTestSpeakerSink = "velnor_test_speakers";
inline constexpr const char* kTestMicrophoneSink = "velnor_test_mic_sink";
inline constexpr const char* kTestMicrophoneSource = "velnor_test_microphone";

// Empty when the server answers; otherwise why it could not be started.
std::string ensurePulseHarness();

// Plays a sound file into a sink and returns once it has played; the reason
// on failure (also when it takes longer than cap).
std::optional<std::string> playIntoSink(const std::string& file, const std::string& sink,
                                        std::chrono::milliseconds cap = std::chrono::seconds(20));

// Runs pactl with args against the test server; its output, or none when it
// failed.
std::optional<std::string> pactl(const std::vector<std::string>& args);

// A 16-bit mono WAV of a sine tone.
void writeToneFile(const std::string& path, double frequencyHz, double amplitude, double seconds,
                   int sampleRate = 48000);

// Speech of text by espeak-ng as a WAV file; the reason on failure.
std::optional<std::string> writeSpeechFile(const std::string& path, const std::string& text);

// Reads a mono mix of a sound file: samples in -1...1 and the rate.
struct MonoAudio {
    std::vector<float> samples;
    double sampleRate = 0;
};
MonoAudio readMono(const std::string& path);

}  // namespace velnor::test
