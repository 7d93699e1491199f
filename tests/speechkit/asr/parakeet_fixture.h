#pragma once

// Tiny Parakeet-shaped TorchScript models whose output is planned:
// (dtype codes in the sources: 3 int32, 4 int64, 6 float32)
//  - the preprocessor keeps the first sample of every 1280-sample frame as
//    that frame's code ("mel", [1, 188]) and rounds the length up to frames;
//  - the encoder turns each code into a one-hot frame of width 1024;
//  - the decoder projects the fed token as a one-hot of width 640 (token
//    mod 640), adds 1 to every hidden-state element per step and fills the
//    cell state with the fed token;
//  - the joint reads code = token * 5 + duration bin from the one-hot frame;
//    code token 0 is blank, and so is a token equal to the one the decoder
//    projects (no token repeats without a frame advance), unless the frame
//    holds a second, weaker code (above 0.25): then the token just decoded
//    gives way to that second token on the same frame. Tokens come with
//    probability 0.9, blanks with 0.8 (0.7 for the repeat rule); top-K is
//    [token, token + 100] with logits [2, 1]. Code token 200 decodes as the
//    punctuation token 7883.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/model.h"
#include "platform/coreml/multi_array.h"
#include "speechkit/asr/asr_models.h"

namespace sondrel::test {

constexpr int kFrames = 188;  // encoder frames of a 240000-sample window
constexpr int kHidden = 1024;
constexpr int kBlank = 8192;

struct PlannedToken {
    int frame;
    int token;  // 1...204 (200 stands for 7883)
    int bin;    // duration bin, 0...4
};

// A 240000-sample window that carries the plan's codes.
std::vector<float> plannedWindow(const std::vector<PlannedToken>& plan, size_t samples = 240000);
// Codes per frame for direct decoder tests.
std::vector<int> plannedCodes(const std::vector<PlannedToken>& plan, int frames = kFrames);
// One-hot encoder output, [1, 1024, frames] or (timeMajor) [1, frames, 1024].
std::shared_ptr<platform::coreml::MLMultiArray> oneHotEncoderOutput(const std::vector<int>& codes,
                                                                    bool timeMajor = false);

struct ModelSources {
    std::string source;
    std::string description;
};
ModelSources preprocessorModel();
ModelSources encoderModel(int hidden = kHidden);
// Preprocessor and encoder in one model, as the fused version ships them.
ModelSources fusedPreprocessorModel(int hidden);
ModelSources decoderModel(int layers = 2);
// joint with the given blank id; badBin adds that value to every token's bin.
ModelSources jointModel(int blankId = kBlank, int badBin = 0, int hidden = kHidden);

std::filesystem::path writeModel(const std::filesystem::path& folder, const std::string& name, const ModelSources& m);

// <root>/parakeet-tdt-0.6b-v3 with the four v3 models and a vocabulary;
// returns the repository folder.
std::filesystem::path writeV3Folder(const std::filesystem::path& root);

// Token k has the text of kPieces[k - 1] ("▁he", "llo", "▁world", ...).
Vocabulary plannedVocabulary();
std::string vocabularyJson();

std::shared_ptr<const platform::coreml::MLModel> loadModel(const std::filesystem::path& folder);

// The transcription child's model folder in an install tree
// (<installRoot>/share/velnor/CoreMLParakeetModels/parakeet-ultra), with a
// 8192-entry vocabulary; returns the folder. The variants keep a load or a
// prediction busy far longer than any deadline of the tests, or (speechKeyed)
// hear only loudness: see speechKeyedPlan.
enum class ShippedModels { working, loadBlocksForever, predictionNeverEnds, speechKeyed };
std::filesystem::path writeShippedParakeetModels(const std::filesystem::path& installRoot, ShippedModels variant);

// The words the speechKeyed models hear in any speech: a preprocessor that
// measures each frame's loudness and, in a window where some frame is
// louder than quiet room noise, places this plan's codes from the first loud
// frame on (frames here count from it). A quiet window decodes to nothing.
// Real speech, such as espeak-ng's, thus decodes to speechKeyedText().
std::vector<PlannedToken> speechKeyedPlan();
std::string speechKeyedText();
ModelSources speechKeyedPreprocessorModel();

// 16 kHz audio whose frames carry the planned codes, and the text they decode to.
std::vector<float> plannedRecording(const std::vector<PlannedToken>& plan, size_t samples);
std::string plannedText(const std::vector<PlannedToken>& plan);

}  // namespace sondrel::test
