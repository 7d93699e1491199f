#include "workers/child/diarization_nemotron_engine.h"

#include <limits>
#include <stdexcept>

#include "platform/coreml/model.h"
#include "speechkit/diarizer/nemotron3_diarizer.h"

namespace velnor {

using platform::coreml::MLMultiArrayDataType;

namespace nemotron_model_validation {

namespace {

TensorDescription tensor(std::vector<int64_t> shape, MLMultiArrayDataType type) {
    return {std::move(shape), platform::coreml::rawValue(type)};
}

std::string describe(const TensorDescription& tensor) {
    std::string text = std::string(platform::coreml::dataTypeName(static_cast<MLMultiArrayDataType>(tensor.dataType))) + " [";
    for (size_t i = 0; i < tensor.shape.size(); ++i) text += (i ? ", " : "") + std::to_string(tensor.shape[i]);
    return text + "]";
}

void compareFeatures(const char* kind, const std::map<std::string, platform::coreml::MLFeatureDescription>& features,
                     const std::map<std::string, TensorDescription>& expected, std::vector<std::string>& defects) {
    for (const auto& [name, want] : expected) {
        const auto it = features.find(name);
        if (it == features.end()) {
            defects.push_back(std::string("The model has no ") + kind + " \"" + name + "\" (" + describe(want) + ").");
            continue;
        }
        if (it->second.type != platform::coreml::MLFeatureType::multiArray) {
            defects.push_back(std::string("The model's ") + kind + " \"" + name + "\" is not a multi-array.");
            continue;
        }
        const TensorDescription got{it->second.multiArrayConstraint.shape,
                                    platform::coreml::rawValue(it->second.multiArrayConstraint.dataType)};
        if (!(got == want))
            defects.push_back(std::string("The model's ") + kind + " \"" + name + "\" is " + describe(got) +
                              ", not " + describe(want) + ".");
    }
    for (const auto& [name, feature] : features)
        if (!expected.count(name))
            defects.push_back(std::string("The model has an unexpected ") + kind + " \"" + name + "\".");
}

}  // namespace

const std::map<std::string, TensorDescription>& expectedInputs() {
    static const std::map<std::string, TensorDescription> table{
        {"chunk", tensor({1, 1056, 128}, MLMultiArrayDataType::float16)},
        {"chunk_lengths", tensor({1}, MLMultiArrayDataType::int32)},
        {"spkcache", tensor({1, 264, 512}, MLMultiArrayDataType::float16)},
        {"spkcache_lengths", tensor({1}, MLMultiArrayDataType::int32)},
        {"fifo", tensor({1, 40, 512}, MLMultiArrayDataType::float16)},
        {"fifo_lengths", tensor({1}, MLMultiArrayDataType::int32)},
    };
    return table;
}

const std::map<std::string, TensorDescription>& expectedOutputs() {
    static const std::map<std::string, TensorDescription> table{
        {"speaker_preds", tensor({1, 436, 8}, MLMultiArrayDataType::float16)},
        {"speaker_preds_10ms", tensor({1, 3488, 8}, MLMultiArrayDataType::float16)},
        {"chunk_pre_encode_embs", tensor({1, 132, 512}, MLMultiArrayDataType::float16)},
        {"chunk_pre_encode_lengths", tensor({1}, MLMultiArrayDataType::int32)},
    };
    return table;
}

std::vector<std::string> interfaceDefects(const platform::coreml::MLModel& model) {
    const auto& description = model.modelDescription();
    std::vector<std::string> defects;
    compareFeatures("input", description.inputDescriptionsByName, expectedInputs(), defects);
    compareFeatures("output", description.outputDescriptionsByName, expectedOutputs(), defects);
    return defects;
}

void validateModelInterface(const platform::coreml::MLModel& model) {
    const auto defects = interfaceDefects(model);
    if (defects.empty()) return;
    std::string detail;
    for (const auto& d : defects) detail += (detail.empty() ? "" : " ") + d;
    throw DiarizationWorkerLoaderError(DiarizationWorkerLoaderError::Kind::incompatibleModelConfiguration, detail);
}

}  // namespace nemotron_model_validation

namespace {

class SondrelNemotronWorkerEngine final : public DiarizationWorkerInferenceEngine {
public:
    explicit SondrelNemotronWorkerEngine(std::unique_ptr<sondrel::Nemotron3Diarizer> diarizer)
        : diarizer_(std::move(diarizer)) {}

    void reset() override {
        diarizer_->reset();
        scores_.clear();
        frameCount_ = 0;
    }
    uint64_t append(const std::vector<float>& samples) override {
        diarizer_->appendAudio(samples);
        absorb(diarizer_->processBufferedAudio());
        return frameCount_;
    }
    Finished finish() override {
        absorb(diarizer_->finishStream());
        return {scores_, frameCount_};
    }

private:
    void absorb(const std::vector<sondrel::Nemotron3ChunkResult>& results) {
        for (const auto& result : results) {
            if (result.frameCount < 0 ||
                uint64_t(result.frameCount) > std::numeric_limits<uint64_t>::max() - frameCount_)
                throw std::logic_error("diarizer frame count out of range");
            scores_.insert(scores_.end(), result.probabilities.begin(), result.probabilities.end());
            frameCount_ += uint64_t(result.frameCount);
        }
    }

    std::unique_ptr<sondrel::Nemotron3Diarizer> diarizer_;
    std::vector<float> scores_;  // every chunk's probabilities since the last reset
    uint64_t frameCount_ = 0;
};

}  // namespace

std::unique_ptr<DiarizationWorkerInferenceEngine> makeNemotronWorkerEngine(const std::filesystem::path& modelFolder) {
    const auto preset = sondrel::Nemotron3Config::preset("fast128");
    if (!preset) throw DiarizationWorkerLoaderError(DiarizationWorkerLoaderError::Kind::incompatibleModelConfiguration);
    auto models = sondrel::Nemotron3Models::load(*preset, modelFolder,
                                                 platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    nemotron_model_validation::validateModelInterface(models.model());
    return std::make_unique<SondrelNemotronWorkerEngine>(
        std::make_unique<sondrel::Nemotron3Diarizer>(*preset, std::move(models)));
}

}  // namespace velnor
