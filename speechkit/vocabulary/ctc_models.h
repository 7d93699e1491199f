#pragma once

// The two models of the CTC keyword spotter (a mel front end and an audio
// encoder with a CTC head), their configuration, the CTC vocabulary (token
// id -> text, without the blank) and the model size they belong to.
//
// A model directory holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"
// and "vocab.json" (an object of decimal id -> token text).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/model.h"
#include "speechkit/shared/repo.h"

namespace sondrel {

enum class CtcModelVariant { ctc110m, ctc06b };

namespace ctc_model_variant {
std::string_view rawValue(CtcModelVariant v);
std::optional<CtcModelVariant> fromRawValue(std::string_view raw);  // case-sensitive
std::string_view displayName(CtcModelVariant v);
Repo repo(CtcModelVariant v);
const std::vector<CtcModelVariant>& allCases();
}  // namespace ctc_model_variant

class CtcModels {
public:
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    CtcModels(Model melSpectrogram, Model encoder, platform::coreml::MLModelConfiguration configuration,
              std::map<int64_t, std::string> vocabulary, CtcModelVariant variant);

    const Model& melSpectrogram() const noexcept { return melSpectrogram_; }
    const Model& encoder() const noexcept { return encoder_; }
    const platform::coreml::MLModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::map<int64_t, std::string>& vocabulary() const noexcept { return vocabulary_; }
    CtcModelVariant variant() const noexcept { return variant_; }

    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision accumulation allowed.
    static platform::coreml::MLModelConfiguration defaultConfiguration();
    static bool modelsExist(const std::filesystem::path& directory);
    // Loads both models from the directory itself (no hub).
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);
    // Through the model hub, with its recovery policy; the directory should
    // end in the variant's repository folder name.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant);
    // A missing file is modelNotFound; a file whose top level is not an
    // object of strings gives an empty table.
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& directory);

private:
    Model melSpectrogram_;
    Model encoder_;
    platform::coreml::MLModelConfiguration configuration_;
    std::map<int64_t, std::string> vocabulary_;
    CtcModelVariant variant_;
};

}  // namespace sondrel
