#pragma once

// Tiny CTC models written as model folders from TorchScript source: the
// front end cuts the 240000 samples into 150 frames of 1600 samples (0.1 s),
// and the encoder emits, for each frame, logits of 10 for the class
// round(1024 * first sample of the frame) and 0 elsewhere. A test "says" a
// class sequence by writing audio with classSamples().

#include <filesystem>
#include <string>
#include <vector>

namespace sondrel::test {

inline constexpr int64_t kModelFrames = 150;
inline constexpr int64_t kSamplesPerFrame = 1600;

enum class CtcOutputLayout { rank3Raw, rank4Raw, rank3PostSoftmaxOnly };

// Writes MelSpectrogram.mlmodelc and AudioEncoder.mlmodelc into the folder.
void writeCtcModels(const std::filesystem::path& folder, int64_t classCount,
                    CtcOutputLayout layout = CtcOutputLayout::rank3Raw);
// "vocab.json" of ids 0..count-1.
void writeCtcVocabulary(const std::filesystem::path& folder, int64_t count);

// Audio whose frame k (of 1600 samples) carries classes[k]; `samples` long.
std::vector<float> classSamples(const std::vector<int64_t>& classes, int64_t samples, int64_t fillClass);

}  // namespace sondrel::test
