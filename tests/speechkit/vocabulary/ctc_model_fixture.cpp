#include "tests/speechkit/vocabulary/ctc_model_fixture.h"

#include <fstream>

#include "tests/platform/coreml/model_fixture.h"

namespace sondrel::test {

namespace fs = std::filesystem;

void writeCtcModels(const fs::path& folder, int64_t classCount, CtcOutputLayout layout) {
    fs::create_directories(folder);
    velnor::test::coreml::writeModelFolder(folder, "MelSpectrogram", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    features = inputs["audio"].reshape([1, 150, 1600])
    length = torch.ceil(inputs["audio_length"].float() / 1600.0).int()
    return {"melspectrogram_features": features, "mel_length": length}
)",
                                           R"({
  "inputs": [{"name": "audio", "type": "float32", "shape": [1, 240000]},
             {"name": "audio_length", "type": "int32", "shape": [1]}],
  "outputs": [{"name": "melspectrogram_features", "type": "float32", "shape": [1, 150, 1600]},
              {"name": "mel_length", "type": "int32", "shape": [1]}]
})");
    const std::string V = std::to_string(classCount);
    std::string output;
    std::string name = "ctc_head_raw_output";
    switch (layout) {
        case CtcOutputLayout::rank3Raw: output = "logits.unsqueeze(0)"; break;
        case CtcOutputLayout::rank4Raw: output = "logits.transpose(0, 1).unsqueeze(0).unsqueeze(2)"; break;
        case CtcOutputLayout::rank3PostSoftmaxOnly:
            output = "torch.softmax(logits, 1).unsqueeze(0)";
            name = "ctc_head_output";
            break;
    }
    velnor::test::coreml::writeModelFolder(folder, "AudioEncoder", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    features = inputs["melspectrogram_features"]
    ids = torch.round(features[0, :, 0] * 1024.0).long().clamp(0, )" + V + R"( - 1)
    logits = torch.zeros([ids.size(0), )" + V + R"(]).scatter(1, ids.unsqueeze(1), 10.0)
    return {")" + name + R"(": )" + output + R"(}
)",
                                           R"({
  "inputs": [{"name": "melspectrogram_features", "type": "float32", "shape": [1, 150, 1600]},
             {"name": "mel_length", "type": "int32", "shape": [1]},
             {"name": "input_1", "type": "float16", "shape": [1, 1, 1, 1]}],
  "outputs": [{"name": ")" + name + R"(", "type": "float32", "shape": [1, 150, )" + V + R"(]}]
})");
}

void writeCtcVocabulary(const fs::path& folder, int64_t count) {
    fs::create_directories(folder);
    std::ofstream out(folder / "vocab.json");
    out << "{";
    for (int64_t id = 0; id < count; ++id) out << (id ? ", " : "") << "\"" << id << "\": \"t" << id << "\"";
    out << "}";
}

std::vector<float> classSamples(const std::vector<int64_t>& classes, int64_t samples, int64_t fillClass) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    for (int64_t frame = 0; frame * kSamplesPerFrame < samples; ++frame) {
        const int64_t c = frame < static_cast<int64_t>(classes.size()) ? classes[static_cast<std::size_t>(frame)] : fillClass;
        audio[static_cast<std::size_t>(frame * kSamplesPerFrame)] = static_cast<float>(c) / 1024.0f;
    }
    return audio;
}

}  // namespace sondrel::test
