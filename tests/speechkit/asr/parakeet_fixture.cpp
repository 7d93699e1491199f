#include "tests/speechkit/asr/parakeet_fixture.h"

#include <sys/stat.h>

#include <stdexcept>

#include "tests/platform/coreml/model_fixture.h"

namespace sondrel::test {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace fs = std::filesystem;

namespace {
const std::vector<std::string> kPieces = {"\u2581he", "llo", "\u2581world", "\u2581how", "\u2581are", "\u2581you",
                                          "\u2581to", "day", ",", "\u2581fine"};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}
}  // namespace

std::vector<int> plannedCodes(const std::vector<PlannedToken>& plan, int frames) {
    std::vector<int> codes(static_cast<size_t>(frames), 0);
    for (const auto& p : plan) codes.at(static_cast<size_t>(p.frame)) = p.token * 5 + p.bin;
    return codes;
}

std::vector<float> plannedWindow(const std::vector<PlannedToken>& plan, size_t samples) {
    std::vector<float> audio(samples, 0.0f);
    for (const auto& p : plan) audio.at(static_cast<size_t>(p.frame) * 1280) = static_cast<float>(p.token * 5 + p.bin);
    return audio;
}

std::shared_ptr<MLMultiArray> oneHotEncoderOutput(const std::vector<int>& codes, bool timeMajor) {
    const auto frames = static_cast<int64_t>(codes.size());
    auto array = timeMajor ? MLMultiArray::make({1, frames, kHidden}, MLMultiArrayDataType::float32)
                           : MLMultiArray::make({1, kHidden, frames}, MLMultiArrayDataType::float32);
    for (int64_t t = 0; t < frames; ++t) {
        const int64_t h = codes[static_cast<size_t>(t)];
        if (timeMajor) array->setValue({0, t, h}, 1.0);
        else array->setValue({0, h, t}, 1.0);
    }
    return array;
}

ModelSources preprocessorModel() {
    return {R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_signal"]
    n = inputs["audio_length"].to(4)
    frames = torch.div(n + 1279, 1280, rounding_mode="floor")
    return {"mel": audio[:, ::1280] + 0.0, "mel_length": frames.to(3)}
)",
            R"({
  "inputs": [
    {"name": "audio_signal", "type": "float32", "shape": [1, 240000], "shapeRange": [[1, 1], [1, 240000]]},
    {"name": "audio_length", "type": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "mel", "type": "float32", "shape": [1, 188]},
    {"name": "mel_length", "type": "int32", "shape": [1]}
  ]
})"};
}

ModelSources encoderModel(int hidden) {
    return {replaceAll(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    codes = torch.round(inputs["mel"]).to(4).reshape(-1)
    rows = torch.arange(HIDDEN).unsqueeze(1)
    hot = (rows == codes.unsqueeze(0)).to(6)
    return {"encoder": hot.unsqueeze(0), "encoder_length": inputs["mel_length"] + 0}
)",
                       "HIDDEN", std::to_string(hidden)),
            replaceAll(R"({
  "inputs": [
    {"name": "mel", "type": "float32", "shape": [1, 188], "shapeRange": [[1, 1], [1, 188]]},
    {"name": "mel_length", "type": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "encoder", "type": "float32", "shape": [1, HIDDEN, 188]},
    {"name": "encoder_length", "type": "int32", "shape": [1]}
  ]
})",
                       "HIDDEN", std::to_string(hidden))};
}

ModelSources fusedPreprocessorModel(int hidden) {
    return {replaceAll(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_signal"]
    n = inputs["audio_length"].to(4)
    frames = torch.div(n + 1279, 1280, rounding_mode="floor")
    codes = torch.round(audio[:, ::1280]).to(4).reshape(-1)
    rows = torch.arange(HIDDEN).unsqueeze(1)
    hot = (rows == codes.unsqueeze(0)).to(6)
    return {"encoder": hot.unsqueeze(0), "encoder_length": frames.to(3)}
)",
                       "HIDDEN", std::to_string(hidden)),
            replaceAll(R"({
  "inputs": [
    {"name": "audio_signal", "type": "float32", "shape": [1, 240000], "shapeRange": [[1, 1], [1, 240000]]},
    {"name": "audio_length", "type": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "encoder", "type": "float32", "shape": [1, HIDDEN, 188]},
    {"name": "encoder_length", "type": "int32", "shape": [1]}
  ]
})",
                       "HIDDEN", std::to_string(hidden))};
}

ModelSources decoderModel(int layers) {
    const std::string l = std::to_string(layers);
    return {R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    target = int(inputs["targets"].reshape(-1)[0])
    projection = torch.zeros([1, 640, 1], dtype=6)
    projection[0, target % 640, 0] = 1.0
    return {"decoder": projection, "h_out": inputs["h_in"] + 1.0, "c_out": inputs["c_in"] * 0.0 + float(target)}
)",
            replaceAll(R"({
  "inputs": [
    {"name": "targets", "type": "int32", "shape": [1, 1]},
    {"name": "target_length", "type": "int32", "shape": [1]},
    {"name": "h_in", "type": "float32", "shape": [L, 1, 640]},
    {"name": "c_in", "type": "float32", "shape": [L, 1, 640]}
  ],
  "outputs": [
    {"name": "decoder", "type": "float32", "shape": [1, 640, 1]},
    {"name": "h_out", "type": "float32", "shape": [L, 1, 640]},
    {"name": "c_out", "type": "float32", "shape": [L, 1, 640]}
  ]
})",
                       "L", l)};
}

ModelSources jointModel(int blankId, int badBin, int hidden) {
    std::string source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    encoder = inputs["encoder_step"].reshape(-1)
    decoder = inputs["decoder_step"].reshape(-1)
    hot = int(torch.argmax(encoder))
    token = hot // 5
    duration = hot % 5
    last = int(torch.argmax(decoder))
    prob = 0.9
    if token != 0 and token % 640 == last and float(decoder[last]) > 0.5:
        rest = encoder.clone()
        rest[hot] = 0.0
        second = int(torch.argmax(rest))
        if float(rest[second]) > 0.25:
            token = second // 5
            duration = second % 5
    if token == 200:
        token = 7883
    if token == 0:
        token = BLANK
        prob = 0.8
    elif token % 640 == last and float(decoder[last]) > 0.5:
        token = BLANK
        duration = 1
        prob = 0.7
    else:
        duration = duration + BADBIN
    return {"token_id": torch.full([1, 1, 1], token, dtype=3),
            "token_prob": torch.full([1, 1, 1], prob, dtype=6),
            "duration": torch.full([1, 1, 1], duration, dtype=3),
            "top_k_ids": torch.tensor([token, token + 100], dtype=3),
            "top_k_logits": torch.tensor([2.0, 1.0], dtype=6)}
)";
    source = replaceAll(source, "BLANK", std::to_string(blankId));
    source = replaceAll(source, "BADBIN", std::to_string(badBin));
    return {source, replaceAll(R"({
  "inputs": [
    {"name": "encoder_step", "type": "float32", "shape": [1, HIDDEN, 1]},
    {"name": "decoder_step", "type": "float32", "shape": [1, 640, 1]}
  ],
  "outputs": [
    {"name": "token_id", "type": "int32", "shape": [1, 1, 1]},
    {"name": "token_prob", "type": "float32", "shape": [1, 1, 1]},
    {"name": "duration", "type": "int32", "shape": [1, 1, 1]},
    {"name": "top_k_ids", "type": "int32", "shape": [2]},
    {"name": "top_k_logits", "type": "float32", "shape": [2]}
  ]
})",
                               "HIDDEN", std::to_string(hidden))};
}

fs::path writeModel(const fs::path& folder, const std::string& name, const ModelSources& m) {
    return velnor::test::coreml::writeModelFolder(folder, name, m.source, m.description);
}

Vocabulary plannedVocabulary() {
    Vocabulary v;
    for (size_t i = 0; i < kPieces.size(); ++i) v[static_cast<int>(i + 1)] = kPieces[i];
    return v;
}

std::string vocabularyJson() {
    std::string json = "{";
    for (size_t i = 0; i < kPieces.size(); ++i) {
        if (i) json += ", ";
        json += "\"" + std::to_string(i + 1) + "\": \"" + kPieces[i] + "\"";
    }
    return json + "}";
}

fs::path writeV3Folder(const fs::path& root) {
    const fs::path repo = root / "parakeet-tdt-0.6b-v3";
    fs::create_directories(repo);
    writeModel(repo, "Preprocessor", preprocessorModel());
    writeModel(repo, "Encoder", encoderModel());
    writeModel(repo, "Decoder", decoderModel());
    writeModel(repo, "JointDecisionv3", jointModel());
    velnor::test::coreml::writeText(repo / "parakeet_vocab.json", vocabularyJson());
    return repo;
}

std::shared_ptr<const platform::coreml::MLModel> loadModel(const fs::path& folder) {
    return platform::coreml::MLModel::load(folder);
}

fs::path writeShippedParakeetModels(const fs::path& installRoot, ShippedModels variant) {
    const fs::path folder = installRoot / "share/velnor/CoreMLParakeetModels/parakeet-ultra";
    fs::create_directories(folder);
    if (variant == ShippedModels::predictionNeverEnds) {
        writeModel(folder, "Preprocessor", {R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_signal"]
    acc = audio[:, :1] * 0.0
    for i in range(2000000000):
        acc = acc + 0.0
    return {"mel": audio[:, ::1280] + acc, "mel_length": inputs["audio_length"]}
)",
                                            preprocessorModel().description});
    } else if (variant == ShippedModels::speechKeyed) {
        writeModel(folder, "Preprocessor", speechKeyedPreprocessorModel());
    } else {
        writeModel(folder, "Preprocessor", preprocessorModel());
    }
    writeModel(folder, "Encoder", encoderModel());
    writeModel(folder, "Decoder", decoderModel());
    writeModel(folder, "JointDecisionv3", jointModel());
    if (variant == ShippedModels::loadBlocksForever) {
        // Opening a pipe without a writer never returns.
        const fs::path pt = folder / "Encoder.mlmodelc/model.pt";
        fs::remove(pt);
        if (::mkfifo(pt.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }
    const auto pieces = plannedVocabulary();
    std::string json = "{";
    for (int id = 0; id < 8192; ++id) {
        const auto it = pieces.find(id);
        json += (id ? ",\"" : "\"") + std::to_string(id) + "\":\"" + (it != pieces.end() ? it->second : "<unused>") + "\"";
    }
    velnor::test::coreml::writeText(folder / "parakeet_v3_vocab.json", json + "}");
    return folder;
}

std::vector<PlannedToken> speechKeyedPlan() {
    // "how are you today", a word every other frame.
    return {{0, 4, 1}, {2, 5, 1}, {4, 6, 1}, {6, 7, 1}, {8, 8, 1}};
}

std::string speechKeyedText() { return plannedText(speechKeyedPlan()); }

ModelSources speechKeyedPreprocessorModel() {
    // A frame is loud when its RMS is above that of a quiet room (about
    // -40 dBFS); digital silence and the sound server's idle input are far
    // below it, spoken words far above.
    std::string placements;
    for (const auto& p : speechKeyedPlan()) {
        const std::string at = "first + " + std::to_string(p.frame);
        placements += "        if " + at + " < width and " + at + " < valid:\n";
        placements += "            mel[0, " + at + "] = " + std::to_string(p.token * 5 + p.bin) + ".0\n";
    }
    return {replaceAll(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    audio = inputs["audio_signal"]
    n = inputs["audio_length"].to(4)
    frames = torch.div(n + 1279, 1280, rounding_mode="floor")
    valid = int(frames.reshape(-1)[0])
    mel = audio[:, ::1280] * 0.0
    width = int(mel.size(1))
    whole = int(audio.size(1)) // 1280
    blocks = audio[0, :whole * 1280].reshape(whole, 1280)
    rms = torch.sqrt(torch.mean(blocks * blocks, 1))
    loud = torch.nonzero(rms > 0.01)
    if int(loud.size(0)) > 0:
        first = int(loud[0, 0])
PLACEMENTS    return {"mel": mel, "mel_length": frames.to(3)}
)",
                       "PLACEMENTS", placements),
            preprocessorModel().description};
}

std::vector<float> plannedRecording(const std::vector<PlannedToken>& plan, size_t samples) {
    std::vector<float> audio(samples, 0.0f);
    for (const auto& p : plan) audio.at(static_cast<size_t>(p.frame) * 1280) = static_cast<float>(p.token * 5 + p.bin);
    return audio;
}

std::string plannedText(const std::vector<PlannedToken>& plan) {
    const auto pieces = plannedVocabulary();
    std::string text;
    for (const auto& p : plan) {
        std::string piece = pieces.at(p.token);
        if (piece.rfind("\u2581", 0) == 0) piece = " " + piece.substr(3);
        text += piece;
    }
    return text.substr(text.find_first_not_of(' '));
}

}  // namespace sondrel::test
