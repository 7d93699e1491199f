#pragma once

// A tiny Nemotron 3 "fast128" model with the pinned tensor interface whose
// lane scores are planned for two tones: each 10 ms mel frame scores lane 0
// when its loudest band lies in the lower half of the 128 bands (a low
// voice, e.g. 300 Hz), lane 1 when it lies in the upper half (a high voice,
// e.g. 3 kHz), and neither in silence. Its rows are placed after the
// speaker cache and FIFO rows the input declares, as the real network's are.

#include <filesystem>
#include <vector>

namespace sondrel::test {

struct ToneSpan {
    double startSeconds;
    double endSeconds;
    double frequency;  // 0: silence
};

constexpr double kLowVoiceHz = 300;
constexpr double kHighVoiceHz = 3000;

// 16 kHz samples of the spans, amplitude 0.5.
std::vector<float> synthesizeTones(const std::vector<ToneSpan>& spans);

// Writes <folder>/Nemotron3Diarizer_fast128.mlmodelc and
// <folder>/learnable_sil_emb.bin; returns the folder. An extra output or a
// float32 "chunk" input gives a model with another interface.
// predictionNeverEnds keeps the interpreter busy far beyond any test deadline.
enum class Nemotron3FixtureVariant { pinned, float32Chunk, extraOutput, predictionNeverEnds };
std::filesystem::path writeNemotron3Fixture(const std::filesystem::path& folder,
                                            Nemotron3FixtureVariant variant = Nemotron3FixtureVariant::pinned);

}  // namespace sondrel::test
