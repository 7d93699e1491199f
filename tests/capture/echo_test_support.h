#pragma once

// Fixtures of the echo-cancellation tests: audio files written with the
// recorder's CAF writer, speech made by espeak-ng, movies made by ffmpeg.

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::capture::echotest {

// Runs a program (no shell) with a bounded wait; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, int timeoutSeconds = 60);
bool programExists(const std::string& name);

// 16-bit CAF at the given rate; interleaved samples in -1...1.
void writeCAF(const std::string& path, const std::vector<float>& interleaved, double sampleRate, uint32_t channels = 1);
// All frames of a file, interleaved.
std::vector<float> readAll(const std::string& path, double* sampleRate = nullptr, uint32_t* channels = nullptr);

// Speech of the given text and espeak-ng voice, at 16 kHz mono.
std::vector<float> speech(const std::string& directory, const std::string& text, const std::string& voice);

}  // namespace velnor::capture::echotest
