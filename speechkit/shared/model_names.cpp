#include "speechkit/shared/model_names.h"

#include <cctype>
#include <cstdlib>

namespace sondrel {

namespace {

NameSet setOf(std::initializer_list<std::string_view> names) {
    NameSet s;
    for (auto n : names) s.emplace(n);
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view rawValue(ParakeetEncoderPrecision p) { return p == ParakeetEncoderPrecision::int4 ? "int4" : "int8"; }

std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw) {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

std::string_view encoderFileName(ParakeetEncoderPrecision p) {
    return p == ParakeetEncoderPrecision::int4 ? ModelNames::ASR::encoderInt4File : ModelNames::ASR::encoderFile;
}

namespace ModelNames {

// --- recognition ---------------------------------------------------------------

namespace ASR {
const NameSet& requiredModels() {
    static const NameSet s = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return s;
}
const NameSet& requiredModelsFused() {
    static const NameSet s = setOf({preprocessorFile, decoderFile, jointFile});
    return s;
}
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return setOf({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
std::string_view vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
    static const NameSet s = setOf({melSpectrogramPath, audioEncoderPath});
    return s;
}
}  // namespace CTC

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet s = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return s;
}
}  // namespace TDTJa

namespace SenseVoice {
const NameSet& requiredModels() {
    static const NameSet s = setOf({preprocessorFile, encoderFile});
    return s;
}
NameSet requiredModels(const std::optional<std::string>& precision) {
    std::string_view encoder = encoderFile;
    if (precision == "int8") encoder = encoderInt8File;
    else if (precision == "fp32") encoder = encoderFp32File;
    return setOf({preprocessorFile, encoder});
}
}  // namespace SenseVoice

namespace ParaformerZh {
const NameSet& requiredModels() {
    static const NameSet s =
        setOf({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return s;
}
}  // namespace ParaformerZh

namespace ParakeetEOU {
const NameSet& requiredModels() {
    static const NameSet s = setOf({encoderFile, decoderFile, jointFile, vocab});
    return s;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    static const NameSet s =
        setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return s;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    std::string s = "parakeet_unified_encoder_streaming_";
    s.append(contextSuffix);
    s.append(precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
    return s;
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
NameSet requiredModels(const std::optional<std::string>& variant) {
    NameSet s = setOf({decoderFile, jointDecisionFile, vocab, metadata});
    if (variant && startsWith(*variant, "offline")) {
        s.emplace(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return s;
}
}  // namespace ParakeetUnified

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet s = setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return s;
}
const NameSet& requiredModelsLegacy() {
    static const NameSet s = setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return s;
}
}  // namespace CohereTranscribe

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet s = setOf({sileroVadFile});
    return s;
}
}  // namespace VAD

// --- diarization -----------------------------------------------------------------

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet s = setOf({segmentationFile, embeddingFile});
    return s;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet s = setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return s;
}
}  // namespace OfflineDiarizer

namespace Nemotron3 {
const NameSet& requiredAssets() {
    static const NameSet s = setOf({silenceEmbeddingFile, preEncodeProjectionFile});
    return s;
}
}  // namespace Nemotron3

namespace Sortformer {
std::string_view rawValue(ModelPrecision p) { return p == ModelPrecision::palettized ? "palettized" : "fp16"; }
std::optional<ModelPrecision> modelPrecisionFromRaw(std::string_view raw) {
    if (raw == "fp16") return ModelPrecision::fp16;
    if (raw == "palettized") return ModelPrecision::palettized;
    return std::nullopt;
}
std::string_view subdirectory(ModelPrecision p) {
    return p == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}
std::string_view name(Variant v) {
    switch (v) {
        case Variant::fastV2: return "Sortformer_v2";
        case Variant::fastV2_1: return "Sortformer_v2.1";
        case Variant::balancedV2: return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
        case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return "Sortformer_v2.1";
}
std::string fileName(Variant v, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(v)) + ".mlmodelc";
}
std::string defaultBundle() { return fileName(defaultVariant); }
std::string bundle(Variant v) { return fileName(v); }
std::string bundle(Variant v, ModelPrecision precision) { return fileName(v, precision); }
std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}
const NameSet& requiredModels() {
    static const NameSet s = [] {
        NameSet out;
        for (auto v : allVariants) out.insert(fileName(v));
        return out;
    }();
    return s;
}
}  // namespace Sortformer

namespace LSEEND {
std::string_view code(Variant v) {
    switch (v) {
        case Variant::ami: return "ami";
        case Variant::callhome: return "ch";
        case Variant::dihard2: return "dih2";
        case Variant::dihard3: return "dih3";
    }
    return "dih3";
}
std::string name(Variant v) { return "ls_eend_" + std::string(code(v)); }
Repo repo(Variant v) {
    switch (v) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}
std::optional<StepSize> stepSizeFromRaw(int raw) {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}
std::string_view description(StepSize step) {
    switch (step) {
        case StepSize::step100ms: return "100ms";
        case StepSize::step200ms: return "200ms";
        case StepSize::step300ms: return "300ms";
        case StepSize::step400ms: return "400ms";
        case StepSize::step500ms: return "500ms";
    }
    return "100ms";
}
std::string name(Variant v, StepSize step) { return name(v) + "_" + std::string(description(step)); }
std::string fileName(Variant v, StepSize step) {
    return std::string(description(step)) + "/" + name(v, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant v, StepSize step) { return {fileName(v, step)}; }
std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }
const NameSet& requiredModels() {
    static const NameSet s = [] {
        NameSet out;
        for (auto v : allVariants)
            for (auto step : allSteps) out.insert(fileName(v, step));
        return out;
    }();
    return s;
}
}  // namespace LSEEND

// --- synthesis and phonemisers --------------------------------------------------

namespace G2P {
const NameSet& requiredModels() {
    static const NameSet s = setOf({encoderFile, decoderFile, vocabularyFile});
    return s;
}
}  // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet s = setOf({encoderFile, decoderFile});
    return s;
}
}  // namespace MultilingualG2P

namespace KokoroAne {
const NameSet& requiredCoreMLModels() {
    static const NameSet s = setOf({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return s;
}
namespace {
NameSet stagesPlus(std::initializer_list<std::string_view> extra) {
    NameSet s = requiredCoreMLModels();
    for (auto e : extra) s.emplace(e);
    return s;
}
}  // namespace
const NameSet& requiredModels() {
    static const NameSet s = stagesPlus({vocab, defaultVoiceFile});
    return s;
}
const NameSet& requiredModelsZh() {
    static const NameSet s = stagesPlus({vocab, defaultVoiceFileZh, g2pwModelZh});
    return s;
}
const NameSet& requiredModelsJa() {
    static const NameSet s = stagesPlus({vocab, defaultVoiceFileJa});
    return s;
}
}  // namespace KokoroAne

namespace PocketTTS {
std::string_view flowlmStepFile() { return "flowlm_step.mlmodelc"; }
std::string_view flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile();
}
NameSet requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return setOf({condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile,
                          constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return setOf(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::aneState:
            return setOf({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    return {};
}
const NameSet& requiredModels() {
    static const NameSet s = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return s;
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
    static const NameSet s =
        setOf({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return s;
}
const NameSet& allModels() {
    static const NameSet s = [] {
        NameSet out = requiredModels();
        for (auto n : {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                       fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File})
            out.emplace(n);
        return out;
    }();
    return s;
}
NameSet bucketModels(int forT) {
    switch (forT) {
        case 64: return setOf({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return setOf({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return setOf({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    static const NameSet s = setOf({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return s;
}
const NameSet& requiredFiles() {
    static const NameSet s = [] {
        NameSet out = requiredModels();
        out.emplace(configFile);
        out.emplace(unicodeIndexerFile);
        return out;
    }();
    return s;
}
const NameSet& sharedModelFiles() {
    static const NameSet s = setOf({textEncoderFile, durationPredictorFile, vocoderFile});
    return s;
}
const NameSet& companionFiles() {
    static const NameSet s = setOf({configFile, unicodeIndexerFile});
    return s;
}
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string s(vectorEstimator);
    if (bucket) s += "_L" + std::to_string(*bucket);
    if (precisionSuffix) s += "_" + *precisionSuffix;
    return s;
}
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet s = sharedModelFiles();
    s.insert(companionFiles().begin(), companionFiles().end());
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        s.insert(std::string(variantsSubdir) + "/" + std::string(vectorEstimator) + "_" + veVariant->substr(4) +
                 ".mlmodelc");
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        const std::string suffix = veVariant->substr(4);
        for (int b : aneBuckets) s.insert(vectorEstimatorFile(suffix, b));
    } else {
        s.insert(vectorEstimatorFile());
    }
    return s;
}
}  // namespace Supertonic3

namespace LuxTts {
std::string textEncoderFile(std::string_view variant) { return std::string(variant) + "/TextEncoder.mlmodelc"; }
std::string fmDecoderFile(std::string_view variant) { return std::string(variant) + "/FmDecoder.mlmodelc"; }
std::string defaultVariant() {
    const char* raw = std::getenv("SONDREL_LUXTTS_VARIANT");
    if (!raw) return std::string(gpuVariant);
    std::string_view v(raw);
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    std::string lowered;
    for (char c : v) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lowered == gpuVariant || lowered == aneVariant) return lowered;
    return std::string(gpuVariant);
}
NameSet requiredFiles(const std::optional<std::string>& variant) {
    const std::string v = variant ? *variant : defaultVariant();
    return NameSet{textEncoderFile(v), fmDecoderFile(v), std::string(vocoder282File), std::string(vocoder555File),
                   std::string(tokensFile), std::string(configFile)};
}
}  // namespace LuxTts

// --- the required files of a repository -------------------------------------------

NameSet requiredModels(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                           : ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return setOf({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                          "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::kokoroAne: return KokoroAne::requiredModels();
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
        case Repo::nemotron3Diarization: return Nemotron3::requiredAssets();
        case Repo::sortformer:
            if (!variant) return Sortformer::requiredModels();
            return NameSet{*variant};
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            if (!variant) return LSEEND::requiredModels();
            return NameSet{*variant + ".mlmodelc"};
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::styletts2:
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
    }
    return {};
}

}  // namespace ModelNames
}  // namespace sondrel
