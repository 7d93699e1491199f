#include "workers/child/model_contract.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <set>

#include "platform/coreml/model.h"
#include "platform/crypto/sha256.h"
#include "platform/foundation/files.h"
#include "speech/records/diarization_records.h"
#include "speech/records/vocabulary_records.h"
#include "speechkit/shared/asr_constants.h"
#include "workers/child/diarization_engine.h"
#include "workers/child/diarization_nemotron_engine.h"
#include "workers/child/parakeet_engine.h"
#include "workers/child/vocabulary_engine.h"

namespace velnor::model_contract {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureDescription;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The sizes the engines feed (speech package constants).
constexpr int64_t kWindowSamples = sondrel::ASRConstants::maxModelSamples;
constexpr int64_t kEncoderHidden = 1024;
constexpr int64_t kDecoderHidden = 640;
constexpr int64_t kDecoderLayers = 2;
constexpr int64_t kCtcClasses = 1025;  // 1024 tokens and the blank
constexpr uint64_t kSilenceEmbeddingBytes = 512 * 4;

using Features = std::map<std::string, MLFeatureDescription>;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string typeText(MLMultiArrayDataType type) { return std::string(platform::coreml::dataTypeName(type)); }

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isDirectory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entryExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One module of a folder: loaded through the model layer, its defects
// prefixed with its name.
struct Module {
    std::string name;  // "Decoder.mlmodelc"
    std::shared_ptr<MLModel> model;
};

std::optional<Module> loadModule(const fs::path& folder, const std::string& name, CheckResult& result) {
    const fs::path path = folder / name;
    if (!isDirectory(path)) {
        result.defects.push_back("The module " + quoted(name) + " is missing from " + folder.string() + ".");
        return std::nullopt;
    }
    try {
        return Module{name, MLModel::load(path)};
    } catch (...) {
        result.defects.push_back("The module " + quoted(name) + " in " + folder.string() +
                                 " cannot be loaded: " + errorText(std::current_exception()) + ".");
        return std::nullopt;
    }
}

const MLFeatureDescription* feature(const Module& module, const Features& features, const char* side,
                                    const std::string& name, CheckResult& result) {
    const auto it = features.find(name);
    if (it == features.end()) {
        std::string present;
        for (const auto& [n, f] : features) present += (present.empty() ? "" : ", ") + quoted(n);
        result.defects.push_back(quoted(module.name) + " has no " + side + " " + quoted(name) + " (its " + side +
                                 "s: " + (present.empty() ? "none" : present) + ").");
        return nullptr;
    }
    if (it->second.type != platform::coreml::MLFeatureType::multiArray) {
        result.defects.push_back(quoted(module.name) + "'s " + side + " " + quoted(name) + " is not a multi-array.");
        return nullptr;
    }
    return &it->second;
}

// An input the engine feeds with exactly this type and shape.
void requireInput(const Module& module, const std::string& name, MLMultiArrayDataType type,
                  const std::vector<int64_t>& fed, CheckResult& result) {
    const auto* f = feature(module, module.model->modelDescription().inputDescriptionsByName, "input", name, result);
    if (!f) return;
    const auto& c = f->multiArrayConstraint;
    if (c.dataType != type)
        result.defects.push_back(quoted(module.name) + "'s input " + quoted(name) + " is " + typeText(c.dataType) +
                                 ", but it is fed " + typeText(type) + ".");
    if (!c.allowsShape(fed))
        result.defects.push_back(quoted(module.name) + "'s input " + quoted(name) + " has the shape " +
                                 shapeText(c.shape) + " and does not accept the shape it is fed, " + shapeText(fed) +
                                 ".");
}

// An output the engine reads; shape checked where the engine insists on one.
void requireOutput(const Module& module, const std::string& name, std::optional<MLMultiArrayDataType> type,
                   const std::function<bool(const std::vector<int64_t>&)>& shapeOK, const std::string& shapeWanted,
                   CheckResult& result) {
    const auto* f = feature(module, module.model->modelDescription().outputDescriptionsByName, "output", name, result);
    if (!f) return;
    const auto& c = f->multiArrayConstraint;
    if (type && c.dataType != *type)
        result.defects.push_back(quoted(module.name) + "'s output " + quoted(name) + " is " + typeText(c.dataType) +
                                 ", not " + typeText(*type) + ".");
    if (shapeOK && !shapeOK(c.shape))
        result.defects.push_back(quoted(module.name) + "'s output " + quoted(name) + " has the shape " +
                                 shapeText(c.shape) + ", not " + shapeWanted + ".");
}

bool holdsOneValue(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count == 1;
}

// The whole folder through the program's own loader, once the parts pass.
void loadLikeTheProgram(const std::string& what, const std::function<void()>& load, CheckResult& result) {
    try {
        load();
    } catch (...) {
        result.defects.push_back("The " + what + " child's own loader refuses " + result.folder.string() + ": " +
                                 errorText(std::current_exception()));
    }
}

// --- transcription -------------------------------------------------------

void checkTranscription(const fs::path& folder, CheckResult& result) {
    using Loader = ParakeetWorkerModelLoaderError;
    if (!entryExists(folder / ParakeetWorkerModelLoader::kVocabularyFile)) {
        result.defects.push_back("The token table " + quoted(ParakeetWorkerModelLoader::kVocabularyFile) +
                                 " is missing from " + folder.string() + ".");
    } else {
        try {
            (void)ParakeetWorkerModelLoader::loadVocabulary(folder);
        } catch (const Loader& e) {
            result.defects.push_back(e.detail());
        } catch (...) {
            result.defects.push_back("The token table " + (folder / ParakeetWorkerModelLoader::kVocabularyFile).string() +
                                     " cannot be read as a JSON object of strings: " +
                                     errorText(std::current_exception()) + ".");
        }
    }

    const auto preprocessor = loadModule(folder, "Preprocessor.mlmodelc", result);
    const auto encoder = loadModule(folder, "Encoder.mlmodelc", result);
    const auto decoder = loadModule(folder, "Decoder.mlmodelc", result);
    const auto joint = loadModule(folder, "JointDecisionv3.mlmodelc", result);

    if (preprocessor) {
        requireInput(*preprocessor, "audio_signal", MLMultiArrayDataType::float32, {1, kWindowSamples}, result);
        requireInput(*preprocessor, "audio_length", MLMultiArrayDataType::int32, {1}, result);
    }
    if (encoder) {
        // The encoder is fed the preprocessor's outputs, else its inputs.
        const auto& inputs = encoder->model->modelDescription().inputDescriptionsByName;
        std::set<std::string> offered{"audio_signal", "audio_length"};
        if (preprocessor)
            for (const auto& [name, f] : preprocessor->model->modelDescription().outputDescriptionsByName)
                offered.insert(name);
        for (const auto& [name, f] : inputs)
            if (!offered.count(name))
                result.defects.push_back("\"Encoder.mlmodelc\" has the input " + quoted(name) +
                                         ", which neither the preprocessor's outputs nor its inputs provide.");
        requireOutput(*encoder, "encoder", MLMultiArrayDataType::float32,
                      [](const std::vector<int64_t>& s) {
                          return s.size() == 3 && s[0] == 1 && (s[1] == kEncoderHidden || s[2] == kEncoderHidden);
                      },
                      "[1, 1024, frames] or [1, frames, 1024]", result);
        requireOutput(*encoder, "encoder_length", std::nullopt, nullptr, "", result);
    }
    if (decoder) {
        const std::vector<int64_t> state{kDecoderLayers, 1, kDecoderHidden};
        requireInput(*decoder, "targets", MLMultiArrayDataType::int32, {1, 1}, result);
        requireInput(*decoder, "target_length", MLMultiArrayDataType::int32, {1}, result);
        requireInput(*decoder, "h_in", MLMultiArrayDataType::float32, state, result);
        requireInput(*decoder, "c_in", MLMultiArrayDataType::float32, state, result);
        requireOutput(*decoder, "decoder", MLMultiArrayDataType::float32,
                      [](const std::vector<int64_t>& s) {
                          return s.size() == 3 && s[0] == 1 &&
                                 ((s[1] == kDecoderHidden && s[2] == 1) || (s[1] == 1 && s[2] == kDecoderHidden));
                      },
                      "[1, 640, 1] or [1, 1, 640]", result);
        for (const char* name : {"h_out", "c_out"})
            requireOutput(*decoder, name, std::nullopt,
                          [&](const std::vector<int64_t>& s) { return s == state; }, shapeText(state), result);
    }
    if (joint) {
        requireInput(*joint, "encoder_step", MLMultiArrayDataType::float32, {1, kEncoderHidden, 1}, result);
        requireInput(*joint, "decoder_step", MLMultiArrayDataType::float32, {1, kDecoderHidden, 1}, result);
        for (const char* name : {"token_id", "token_prob", "duration"})
            requireOutput(*joint, name, std::nullopt, holdsOneValue, "one value ([1, 1, 1])", result);
        const auto& outputs = joint->model->modelDescription().outputDescriptionsByName;
        if (outputs.count("top_k_ids") != outputs.count("top_k_logits"))
            result.defects.push_back("\"JointDecisionv3.mlmodelc\" has only one of the outputs \"top_k_ids\" and "
                                     "\"top_k_logits\"; they come as a pair or not at all.");
    }
    if (result.defects.empty()) {
        // The factory looks in <resources>/CoreMLParakeetModels/parakeet-ultra:
        // hand it a resources folder that leads here.
        const fs::path resources = folder.parent_path().parent_path();
        if (folder.filename() == "parakeet-ultra" && folder.parent_path().filename() == "CoreMLParakeetModels") {
            loadLikeTheProgram("transcription", [&] { (void)makeParakeetEngineFactory([resources] {
                                                          return std::optional<fs::path>(resources);
                                                      })(); },
                               result);
        } else {
            result.notes.push_back("The transcription child reads this model only from "
                                   "<install>/share/velnor/CoreMLParakeetModels/parakeet-ultra.");
        }
    }
}

// --- vocabulary ----------------------------------------------------------

void checkVocabulary(const fs::path& folder, const CheckOptions& options, CheckResult& result) {
    const fs::path resources = folder.parent_path();
    const fs::path manifest = resources / kSpecialistVocabularyFile;
    const std::string expected =
        options.specialistVocabularySHA256.value_or(std::string(kSpecialistVocabularyManifestSHA256));
    if (!entryExists(manifest)) {
        result.defects.push_back("The specialist vocabulary " + quoted(kSpecialistVocabularyFile) +
                                 " is missing beside the folder, in " + resources.string() + ".");
    } else {
        try {
            const auto bytes = platform::foundation::readFile(manifest.string(), 4 * 1024 * 1024);
            const std::string actual = platform::crypto::sha256Hex(bytes);
            if (actual != expected)
                result.defects.push_back("The specialist vocabulary " + manifest.string() + " has SHA-256 " + actual +
                                         ", not the " + expected + " built into the programs.");
        } catch (...) {
            result.defects.push_back("The specialist vocabulary " + manifest.string() +
                                     " cannot be read: " + errorText(std::current_exception()) + ".");
        }
    }
    for (const char* file : {"vocab.json", "tokenizer.json"})
        if (!entryExists(folder / file))
            result.defects.push_back("The file " + quoted(file) + " is missing from " + folder.string() + ".");

    const auto mel = loadModule(folder, "MelSpectrogram.mlmodelc", result);
    const auto encoder = loadModule(folder, "AudioEncoder.mlmodelc", result);
    if (mel) {
        requireInput(*mel, "audio", MLMultiArrayDataType::float32, {1, kWindowSamples}, result);
        requireInput(*mel, "audio_length", MLMultiArrayDataType::int32, {1}, result);
        requireOutput(*mel, "melspectrogram_features", std::nullopt, nullptr, "", result);
    }
    if (encoder) {
        const auto& inputs = encoder->model->modelDescription().inputDescriptionsByName;
        const std::set<std::string> fed{"melspectrogram_features", "mel_length", "input_1"};
        for (const auto& [name, f] : inputs)
            if (!fed.count(name))
                result.defects.push_back("\"AudioEncoder.mlmodelc\" has the input " + quoted(name) +
                                         ", which the spotter does not feed (it feeds \"melspectrogram_features\", "
                                         "\"mel_length\" and \"input_1\").");
        if (inputs.count("mel_length")) requireInput(*encoder, "mel_length", MLMultiArrayDataType::int32, {1}, result);
        if (inputs.count("input_1"))
            requireInput(*encoder, "input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1}, result);
        const auto& outputs = encoder->model->modelDescription().outputDescriptionsByName;
        const char* head = outputs.count("ctc_head_raw_output") ? "ctc_head_raw_output"
                           : outputs.count("ctc_head_output")   ? "ctc_head_output"
                                                                : nullptr;
        if (!head)
            result.defects.push_back("\"AudioEncoder.mlmodelc\" has neither the output \"ctc_head_raw_output\" nor "
                                     "\"ctc_head_output\".");
        else
            requireOutput(*encoder, head, std::nullopt,
                          [](const std::vector<int64_t>& s) {
                              return std::find(s.begin(), s.end(), kCtcClasses) != s.end();
                          },
                          "one with an axis of 1025 classes (1024 tokens and the blank)", result);
    }
    if (result.defects.empty()) {
        if (folder.filename() == kVocabularyModelFolder)
            loadLikeTheProgram("transcription", [&] { (void)SondrelVocabularyEngine::load(resources, expected); },
                               result);
        else
            result.notes.push_back(std::string("The transcription child reads these models only from "
                                               "<install>/share/velnor/") +
                                   kVocabularyModelFolder + ".");
    }
}

// --- diarization ---------------------------------------------------------

void checkDiarization(const fs::path& folder, const CheckOptions& options, CheckResult& result) {
    auto expected = nemotron_model_validation::expectedSHA256();
    if (options.diarizationSHA256)
        for (const auto& [path, digest] : *options.diarizationSHA256) expected[path] = digest;
    result.defects = nemotron_model_validation::shippedFileDefects(folder, expected);
    if (!isDirectory(folder)) return;

    const std::string artifact = DiarizationWorkerModelIdentity::pinned().artifactRelativePath;
    if (isDirectory(folder / artifact)) {
        try {
            const auto model = MLModel::load(folder / artifact);
            for (auto& defect : nemotron_model_validation::interfaceDefects(*model))
                result.defects.push_back(quoted(artifact) + ": " + defect);
        } catch (...) {
            result.defects.push_back("The module " + quoted(artifact) + " in " + folder.string() +
                                     " cannot be loaded: " + errorText(std::current_exception()) + ".");
        }
    }
    const fs::path silence = folder / "learnable_sil_emb.bin";
    std::error_code error;
    const auto size = fs::file_size(silence, error);
    if (!error && size != kSilenceEmbeddingBytes)
        result.defects.push_back("\"learnable_sil_emb.bin\" holds " + std::to_string(size) + " bytes, not " +
                                 std::to_string(kSilenceEmbeddingBytes) + " (512 float32 values).");

    // The digests a build needs to accept exactly these files.
    bool digestsDiffer = false;
    for (const auto& [path, digest] : expected) {
        if (!entryExists(folder / path)) continue;
        const std::string actual = nemotron_model_validation::fileSHA256(folder / path);
        if (actual != digest) digestsDiffer = true;
    }
    if (digestsDiffer) {
        std::string settings;
        for (const auto& [path, digest] : expected)
            if (entryExists(folder / path))
                settings += " -D" + nemotron_model_validation::digestSettingName(path) + "=" +
                            nemotron_model_validation::fileSHA256(folder / path);
        result.notes.push_back("To accept exactly these files, configure the build with" + settings +
                               " and rebuild.");
    }
    if (result.defects.empty()) {
        if (folder.filename() == "nemotron3" && folder.parent_path().filename() == "NemotronDiarizationModels") {
            DiarizationWorkerModelLoaderOptions loader;
            const fs::path resources = folder.parent_path().parent_path();
            loader.resourceDirectory = [resources] { return std::optional<fs::path>(resources); };
            loader.expectedSHA256 = expected;
            loadLikeTheProgram("diarization",
                               [&] { (void)makeDiarizationEngineFactory(loader)(DiarizationWorkerConfiguration::pinned()); },
                               result);
        } else {
            result.notes.push_back("The diarization child reads this model only from "
                                   "<install>/share/velnor/NemotronDiarizationModels/nemotron3.");
        }
    }
}

}  // namespace

std::string_view kindName(ModelKind kind) {
    switch (kind) {
        case ModelKind::transcription: return "transcription";
        case ModelKind::vocabulary: return "vocabulary";
        case ModelKind::diarization: return "diarization";
    }
    return "transcription";
}

std::optional<ModelKind> kindFromName(std::string_view name) {
    for (ModelKind kind : {ModelKind::transcription, ModelKind::vocabulary, ModelKind::diarization})
        if (kindName(kind) == name) return kind;
    return std::nullopt;
}

fs::path shippedFolder(const fs::path& resources, ModelKind kind) {
    switch (kind) {
        case ModelKind::transcription: return *parakeetModelDirectory(resources);
        case ModelKind::vocabulary: return resources / kVocabularyModelFolder;
        case ModelKind::diarization: return diarizationShippedModelFolder(resources);
    }
    return resources;
}

std::optional<ModelKind> detectKind(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (name == "parakeet-ultra") return ModelKind::transcription;
    if (name == kVocabularyModelFolder) return ModelKind::vocabulary;
    if (name == "nemotron3") return ModelKind::diarization;
    auto has = [&](const char* entry) { return entryExists(folder / entry); };
    if (has("Nemotron3Diarizer_fast128.mlmodelc") || has("learnable_sil_emb.bin")) return ModelKind::diarization;
    if (has("Preprocessor.mlmodelc") || has("JointDecisionv3.mlmodelc") || has(ParakeetWorkerModelLoader::kVocabularyFile))
        return ModelKind::transcription;
    if (has("MelSpectrogram.mlmodelc") || has("AudioEncoder.mlmodelc") || has("tokenizer.json"))
        return ModelKind::vocabulary;
    return std::nullopt;
}

CheckResult checkFolder(const fs::path& folder, ModelKind kind, const CheckOptions& options) {
    CheckResult result{kind, folder, {}, {}};
    if (kind != ModelKind::diarization && !isDirectory(folder)) {
        result.defects.push_back("The model folder " + folder.string() + " does not exist or is not a directory.");
        return result;
    }
    switch (kind) {
        case ModelKind::transcription: checkTranscription(folder, result); break;
        case ModelKind::vocabulary: checkVocabulary(folder, options, result); break;
        case ModelKind::diarization: checkDiarization(folder, options, result); break;
    }
    return result;
}

}  // namespace velnor::model_contract
