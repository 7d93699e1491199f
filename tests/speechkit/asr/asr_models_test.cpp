#include <gtest/gtest.h>

#include <limits>

#include <cstdlib>
#include <functional>

#include "platform/coreml/errors.h"
#include "speechkit/asr/asr_models.h"
#include "speechkit/shared/model_hub.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

using platform::coreml::MLComputeUnits;
using platform::foundation::PlatformError;
using velnor::test::coreml::writeText;
namespace fs = std::filesystem;

class AsrModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelHub::setOfflineMode(true);
        root_ = velnor::test::makeTempDir("asr-set");
        repo_ = test::writeV3Folder(root_);
    }
    AsrModels load(AsrModelVersion version = AsrModelVersion::v3) {
        return AsrModels::load(root_ / "not-the-repository", std::nullopt, version);
    }
    fs::path root_, repo_;
};

TEST_F(AsrModelsTest, LoadsEachModelOnItsOwnComputeUnits) {
    const AsrModels set = AsrModels::load(root_ / "x", std::nullopt, AsrModelVersion::v3,
                                          ParakeetEncoderPrecision::int8, MLComputeUnits::cpuAndGPU);
    ASSERT_TRUE(set.preprocessor && set.encoder && set.decoder && set.joint);
    EXPECT_FALSE(set.ctcHead);
    EXPECT_EQ(set.version, AsrModelVersion::v3);
    EXPECT_TRUE(set.usesSplitFrontend());
    EXPECT_EQ(set.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(set.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(set.vocabulary.at(3), "\u2581world");
    EXPECT_EQ(set.vocabulary.size(), 10u);
}

TEST_F(AsrModelsTest, RefusesAFolderWithAMissingOrMalformedModel) {
    // Offline, the hub's own error reaches the caller and nothing is deleted.
    fs::remove_all(repo_ / "Decoder.mlmodelc");
    try {
        load();
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    }
    EXPECT_TRUE(fs::exists(repo_ / "Encoder.mlmodelc"));

    repo_ = test::writeV3Folder(root_);
    writeText(repo_ / "JointDecisionv3.mlmodelc" / "model.pt", "not a TorchScript archive");
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "core_ml");
        EXPECT_EQ(e.code(), static_cast<long long>(platform::coreml::MLModelErrorCode::io)) << e.description();
    }
    EXPECT_TRUE(fs::exists(repo_ / "JointDecisionv3.mlmodelc"));

    repo_ = test::writeV3Folder(root_);
    writeText(repo_ / "Encoder.mlmodelc" / "description.json", "{\"inputs\": 3}");
    try {
        load();
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), static_cast<long long>(platform::coreml::MLModelErrorCode::io));
    }
}

TEST_F(AsrModelsTest, EncoderPrecisionChoosesTheEncoderAndTheRequiredSet) {
    fs::remove_all(repo_ / "Encoder.mlmodelc");
    test::writeModel(repo_, "EncoderInt4", test::encoderModel());

    const AsrModels set = AsrModels::load(root_ / "x", std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int4);
    ASSERT_TRUE(set.encoder);
    EXPECT_EQ(set.encoder->modelDescription().outputDescriptionsByName.count("encoder"), 1u);

    // int8 needs the plain encoder, which is gone: the hub names exactly it.
    try {
        AsrModels::load(root_ / "x", std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(e.message(), "Sondrel offline mode: required models missing for parakeet-tdt-0.6b-v3: Encoder.mlmodelc");
    }
    EXPECT_TRUE(fs::exists(repo_ / "EncoderInt4.mlmodelc"));
}

TEST_F(AsrModelsTest, FusedSetHasNoEncoderAndAnOptionalCtcHead) {
    const fs::path fused = root_ / "parakeet-tdt-ctc-110m";
    fs::create_directories(fused);
    test::writeModel(fused, "Preprocessor", test::fusedPreprocessorModel(512));
    test::writeModel(fused, "Decoder", test::decoderModel(1));
    test::writeModel(fused, "JointDecision", test::jointModel(1024, 0, 512));
    writeText(fused / "parakeet_vocab.json", test::vocabularyJson());
    const fs::path ctcRepo = root_ / "parakeet-ctc-110m-coreml";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool hasHead;
    };
    const std::vector<Case> cases = {
        {"no head anywhere", [] {}, false},
        {"head beside the models", [&] { test::writeModel(fused, "CtcHead", test::encoderModel(512)); }, true},
        {"broken local head, no head repository",
         [&] { writeText(fused / "CtcHead.mlmodelc" / "model.pt", "not a TorchScript archive"); }, false},
        {"broken local head, head repository complete",
         [&] {
             fs::create_directories(ctcRepo);
             for (const char* name : {"CtcHead", "MelSpectrogram", "AudioEncoder"})
                 test::writeModel(ctcRepo, name, test::encoderModel(512));
         },
         true},
    };
    for (const auto& c : cases) {
        c.arrange();
        const AsrModels set = AsrModels::load(root_ / "x", std::nullopt, AsrModelVersion::tdtCtc110m);
        EXPECT_FALSE(set.encoder) << c.name;
        EXPECT_FALSE(set.usesSplitFrontend()) << c.name;
        ASSERT_TRUE(set.preprocessor && set.decoder && set.joint) << c.name;
        // The fused front end runs on the set's compute units, not the CPU alone.
        EXPECT_EQ(set.preprocessor->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine) << c.name;
        EXPECT_EQ(static_cast<bool>(set.ctcHead), c.hasHead) << c.name;
        EXPECT_EQ(set.version, AsrModelVersion::tdtCtc110m) << c.name;
    }
}

TEST_F(AsrModelsTest, VocabularyFileForms) {
    struct Case {
        const char* name;
        std::string json;
        Vocabulary expected;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"array of strings", R"(["a", "b"])", {{0, "a"}, {1, "b"}}, ""},
        {"object with decimal keys", R"({"7": "x", "-1": "y", "k": "z", "+2": "w"})",
         {{7, "x"}, {-1, "y"}, {2, "w"}}, ""},
        {"ids beyond 32 bits", R"({"4294967296": "big", "-9223372036854775808": "least", "9223372036854775808": "over"})",
         {{int64_t{4294967296}, "big"}, {std::numeric_limits<int64_t>::min(), "least"}}, ""},
        {"array of numbers", "[1, 2]", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"object with a number", R"({"1": 2})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"not JSON", "{oops", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"bare number", "5", {}, "Failed to load ASR models: Vocabulary parsing failed"},
        {"bare string", "\"x\"", {}, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        writeText(repo_ / "parakeet_vocab.json", c.json);
        try {
            EXPECT_EQ(AsrModels::loadVocabulary(repo_, AsrModelVersion::v3), c.expected) << c.name;
            EXPECT_TRUE(c.failure.empty()) << c.name;
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed) << c.name;
            EXPECT_EQ(e.message(), c.failure) << c.name;
        }
    }
}

TEST_F(AsrModelsTest, MissingVocabularyIsModelNotFound) {
    fs::remove(repo_ / "parakeet_vocab.json");
    try {
        load();
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.message(),
                  "ASR model 'parakeet_vocab.json' not found at: " + (repo_ / "parakeet_vocab.json").string());
    }
    try {
        AsrModels::loadVocabulary(repo_, AsrModelVersion::tdtJa);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.detail(), "vocab.json");
    }
}

TEST(AsrModelsValues, VersionsErrorsAndConfigurations) {
    using V = AsrModelVersion;
    struct Case {
        V v;
        int layers, blank, hidden;
        bool fused;
        const char* joint;
    };
    for (const auto& c : std::vector<Case>{{V::v2, 2, 1024, 1024, false, "JointDecision.mlmodelc"},
                                           {V::v3, 2, 8192, 1024, false, "JointDecisionv3.mlmodelc"},
                                           {V::tdtCtc110m, 1, 1024, 512, true, "JointDecision.mlmodelc"},
                                           {V::tdtJa, 2, 3072, 1024, false, "Jointerv2.mlmodelc"}}) {
        EXPECT_EQ(asr_model_version::decoderLayers(c.v), c.layers);
        EXPECT_EQ(asr_model_version::blankId(c.v), c.blank);
        EXPECT_EQ(asr_model_version::encoderHiddenSize(c.v), c.hidden);
        EXPECT_EQ(asr_model_version::hasFusedEncoder(c.v), c.fused);
        EXPECT_EQ(asr_model_version::jointFile(c.v), c.joint);
    }
    EXPECT_EQ(asr_model_version::encoderFile(V::v3, ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
    EXPECT_EQ(asr_model_version::encoderFile(V::v2, ParakeetEncoderPrecision::int4), "Encoder.mlmodelc");
    EXPECT_FALSE(asr_model_version::encoderFile(V::tdtCtc110m, ParakeetEncoderPrecision::int8));

    EXPECT_EQ(AsrModelsError::downloadFailed("x").message(), "Failed to download ASR models: x");
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").message(),
              "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown(7)");

    unsetenv("CI");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
    setenv("CI", "", 1);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(AsrModels::optimizedConfiguration(true).allowLowPrecisionAccumulationOnGPU);
    unsetenv("CI");
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
    EXPECT_EQ(AsrModels::defaultCacheDirectory(V::tdtCtc110m).filename(), "parakeet-tdt-ctc-110m");
}

}  // namespace
}  // namespace sondrel
