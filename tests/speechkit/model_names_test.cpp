#include "speechkit/shared/model_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sondrel {
namespace {

namespace MN = ModelNames;
using Names = NameSet;

bool has(const Names& s, const std::string& name) { return s.count(name) == 1; }

TEST(ModelNames, ParakeetV3EncoderFollowsThePrecision) {
    const Names int4 = MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4);
    const Names int8 = MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
    EXPECT_EQ(int4, (Names{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    EXPECT_EQ(int8, (Names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    EXPECT_FALSE(has(MN::ASR::requiredModels(), "JointDecisionv3.mlmodelc"));
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("int4"), ParakeetEncoderPrecision::int4);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("INT4"), std::nullopt);
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
}

TEST(ModelNames, VariantTextsPickFilesExactlyOrByTheirPrefix) {
    struct Case {
        const char* what;
        Names got;
        Names expected;
    };
    const Case cases[] = {
        {"SenseVoice int8", MN::SenseVoice::requiredModels(std::string("int8")),
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {"SenseVoice fp32", MN::SenseVoice::requiredModels(std::string("fp32")),
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {"SenseVoice INT8 is not int8", MN::SenseVoice::requiredModels(std::string("INT8")),
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {"SenseVoice none", MN::SenseVoice::requiredModels(std::nullopt),
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {"Unified offline-fp16", MN::ParakeetUnified::requiredModels(std::string("offline-fp16")),
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
        {"Unified offline", MN::ParakeetUnified::requiredModels(std::string("offline")),
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
        {"Unified streaming", MN::ParakeetUnified::requiredModels(std::string("streaming-fp16")),
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {"Unified none", MN::ParakeetUnified::requiredModels(std::nullopt),
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {"Supertonic ane-int8", MN::Supertonic3::requiredFiles(std::string("ane-int8")),
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
          "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"}},
        {"Supertonic dyn-", MN::Supertonic3::requiredFiles(std::string("dyn-")),
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
          "VectorEstimatorVariants/VectorEstimator_.mlmodelc"}},
        {"Supertonic none", MN::Supertonic3::requiredFiles(std::nullopt), MN::Supertonic3::requiredFiles()},
        {"StyleTTS2 bucket 96", MN::StyleTTS2::bucketModels(96), {}},
        {"StyleTTS2 bucket 128", MN::StyleTTS2::bucketModels(128),
         {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {"PocketTTS int8 ane", MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
         MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane)},
        {"PocketTTS int8 gpu", MN::PocketTTS::requiredModels(PocketTtsPrecision::int8),
         {"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {"PocketTTS aneState", MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
         {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
        {"PocketTTS static", MN::PocketTTS::requiredModels(),
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(ModelNames, SupertonicVectorEstimatorNames) {
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName(std::string("int8"), 256), "VectorEstimator_L256_int8");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(std::string("int8"), std::nullopt),
              "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
}

TEST(ModelNames, UnifiedEncoderFileNames) {
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
}

TEST(ModelNames, SortformerFilesByVariantAndPrecision) {
    using namespace MN::Sortformer;
    EXPECT_EQ(bundle(Variant::balancedV2, ModelPrecision::palettized), "v3/palettized/SortformerNvidiaLow_v2.mlmodelc");
    EXPECT_EQ(fileName(Variant::highContextV2_1, ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaHigh_v2.1.mlmodelc");
    EXPECT_EQ(defaultBundle(), "v3/fp16/Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(modelPrecisionFromRaw("palettized"), ModelPrecision::palettized);
    EXPECT_EQ(modelPrecisionFromRaw("FP16"), std::nullopt);

    struct Config {
        std::optional<Variant> modelVariant;
        ModelPrecision precision = ModelPrecision::fp16;
    };
    EXPECT_EQ(bundle(Config{}), std::nullopt);
    EXPECT_EQ(bundle(Config{Variant::efficientV2_1, ModelPrecision::palettized}),
              "v3/palettized/SortformerEfficient_v2.1.mlmodelc");

    const Names& required = requiredModels();
    EXPECT_EQ(required.size(), 7u);
    for (const auto& n : required) EXPECT_EQ(n.rfind("v3/fp16/", 0), 0u) << n;
    EXPECT_TRUE(has(required, "v3/fp16/Sortformer_v2.mlmodelc"));
    EXPECT_TRUE(has(required, "v3/fp16/SortformerEfficient_v2.1.mlmodelc"));
}

TEST(ModelNames, LseendNamesUseTheShortCodes) {
    using namespace MN::LSEEND;
    EXPECT_EQ(fileName(Variant::callhome, StepSize::step100ms), "100ms/ls_eend_ch_100ms.mlmodelc");
    EXPECT_EQ(name(Variant::dihard2, StepSize::step300ms), "ls_eend_dih2_300ms");
    EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(MN::LSEEND::repo(Variant::callhome), Repo::lseendCallHome);
    EXPECT_EQ(stepSizeFromRaw(0), std::nullopt);
    EXPECT_EQ(stepSizeFromRaw(6), std::nullopt);
    ASSERT_EQ(stepSizeFromRaw(5), StepSize::step500ms);
    EXPECT_EQ(description(*stepSizeFromRaw(5)), "500ms");
    EXPECT_EQ(requiredModels().size(), 20u);
}

TEST(ModelNames, LuxTtsDefaultVariantComesFromTheEnvironment) {
    const std::pair<const char*, const char*> cases[] = {
        {" ANE\n", "ane"}, {"gpu", "gpu"}, {"cpu", "gpu"}, {"", "gpu"}, {nullptr, "gpu"},
    };
    for (auto [value, expected] : cases) {
        if (value) ::setenv("SONDREL_LUXTTS_VARIANT", value, 1);
        else ::unsetenv("SONDREL_LUXTTS_VARIANT");
        EXPECT_EQ(MN::LuxTts::defaultVariant(), expected) << (value ? value : "(unset)");
    }
    ::setenv("SONDREL_LUXTTS_VARIANT", "ane", 1);
    EXPECT_TRUE(has(MN::LuxTts::requiredFiles(std::nullopt), "ane/FmDecoder.mlmodelc"));
    // A given variant is used as it is.
    EXPECT_TRUE(has(MN::LuxTts::requiredFiles(std::string(" GPU")), " GPU/TextEncoder.mlmodelc"));
    ::unsetenv("SONDREL_LUXTTS_VARIANT");
    EXPECT_EQ(MN::LuxTts::requiredFiles(std::nullopt),
              (Names{"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                     "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}));
}

TEST(ModelNames, RequiredFilesOfARepositoryDependOnTheVariant) {
    struct Case {
        Repo repo;
        std::optional<std::string> variant;
        Names expected;
    };
    const Case cases[] = {
        {Repo::parakeetV3, "INT4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, "int4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetJa, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
        {Repo::lseendDihard2, "300ms/ls_eend_dih2_300ms", {"300ms/ls_eend_dih2_300ms.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "T128", MN::StyleTTS2::requiredModels()},
        {Repo::styletts2, "all", MN::StyleTTS2::allModels()},
        {Repo::nemotron3Diarization, "anything", {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotronMultilingual, std::nullopt,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::nemotronStreaming560, std::nullopt,
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {Repo::parakeetEou320, std::nullopt,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::kokoroAneZh, std::nullopt,
         {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
          "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail.mlmodelc", "vocab.json",
          "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::cohereTranscribeCoreml, std::nullopt,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MN::requiredModels(c.repo, c.variant), c.expected)
            << repo::rawValue(c.repo) << " / " << c.variant.value_or("(none)");
    }
    EXPECT_EQ(MN::requiredModels(Repo::sortformer).size(), 7u);
    const Names lseend = MN::requiredModels(Repo::lseendDihard2);
    EXPECT_EQ(lseend.size(), 20u);
    EXPECT_TRUE(has(lseend, "500ms/ls_eend_ami_500ms.mlmodelc"));
    // Every repository has a non-empty required set.
    for (Repo r : repo::allCases()) EXPECT_FALSE(MN::requiredModels(r).empty()) << repo::rawValue(r);
}

}  // namespace
}  // namespace sondrel
