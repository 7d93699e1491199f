#include "platform/coreml/errors.h"
#include "platform/coreml/model.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace platform::coreml;
using platform::foundation::PlatformError;
using velnor::test::coreml::writeModelFolder;
using velnor::test::coreml::writeText;
namespace fs = std::filesystem;

const char* kIdentitySource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": inputs["x"] + 0.0}
)";

const char* kIdentityDescription = R"({
  "inputs": [{"name": "x", "type": "float32", "shape": [1, 4]}],
  "outputs": [{"name": "y", "type": "float32", "shape": [1, 4]}]
})";

long long code(MLModelErrorCode c) { return static_cast<long long>(c); }

TEST(MLModelLoadTest, ExposesTheDescriptionAndConfiguration) {
    const auto folder = writeModelFolder(velnor::test::makeTempDir("coreml"), "Decoder", kIdentitySource, R"({
      "inputs": [
        {"name": "targets", "type": "int32", "shape": [1, 1]},
        {"name": "audio", "type": "float16", "shape": [1, 16000], "shapeRange": [[1, 1], [1, null]]}
      ],
      "outputs": [{"name": "decoder", "type": "double", "shape": [1, 640, 1]}],
      "states": [{"name": "cache", "type": "float32", "shape": [2, 1, 64]}],
      "author": "ignored"
    })");
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    auto model = MLModel::load(folder, configuration);

    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputDescriptionsByName.size(), 2u);
    const auto& targets = d.inputDescriptionsByName.at("targets").multiArrayConstraint;
    EXPECT_EQ(targets.dataType, MLMultiArrayDataType::int32);
    EXPECT_EQ(targets.shape, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(targets.shapeConstraint.type, MLMultiArrayShapeConstraintType::unspecified);
    const auto& audio = d.inputDescriptionsByName.at("audio").multiArrayConstraint;
    EXPECT_EQ(audio.dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(audio.shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
    EXPECT_TRUE(audio.allowsShape({1, 240000}));
    EXPECT_FALSE(audio.allowsShape({2, 100}));
    EXPECT_FALSE(audio.allowsShape({1, 100, 1}));
    EXPECT_EQ(d.outputDescriptionsByName.at("decoder").multiArrayConstraint.dataType, MLMultiArrayDataType::float64);
    ASSERT_EQ(d.stateDescriptionsByName.count("cache"), 1u);
    EXPECT_EQ(d.stateDescriptionsByName.at("cache").type, MLFeatureType::state);
}

TEST(MLModelLoadTest, RefusesUnusableModelFolders) {
    const fs::path root = velnor::test::makeTempDir("coreml-bad");
    enum class Damage { none, removeModel, removeDescription, garbageModel, tensorForward };
    struct Case {
        std::string name;
        std::string description;
        Damage damage;
    };
    const auto none = Damage::none;
    const std::vector<Case> cases = {
        {"MissingModel", kIdentityDescription, Damage::removeModel},
        {"MissingDescription", kIdentityDescription, Damage::removeDescription},
        {"GarbageModel", kIdentityDescription, Damage::garbageModel},
        {"TensorForward", kIdentityDescription, Damage::tensorForward},
        {"NotJson", "{\"inputs\": [", none},
        {"TopLevelArray", "[]", none},
        {"NoOutputs", R"({"inputs": []})", none},
        {"UnknownType", R"({"inputs": [{"name": "x", "type": "int64", "shape": [1]}], "outputs": []})", none},
        {"NegativeSize", R"({"inputs": [{"name": "x", "type": "float32", "shape": [-1]}], "outputs": []})", none},
        {"NoName", R"({"inputs": [{"type": "float32", "shape": [1]}], "outputs": []})", none},
        {"Duplicate", R"({"inputs": [{"name": "x", "type": "float32", "shape": [1]},
                                      {"name": "x", "type": "int32", "shape": [1]}], "outputs": []})", none},
        {"RangeMissesShape", R"({"inputs": [{"name": "x", "type": "float32", "shape": [8],
                                             "shapeRange": [[1, 4]]}], "outputs": []})", none},
        {"RangeWrongRank", R"({"inputs": [{"name": "x", "type": "float32", "shape": [8, 1],
                                           "shapeRange": [[1, 8]]}], "outputs": []})", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = c.damage == Damage::tensorForward
                                ? "def forward(self, x: Tensor) -> Tensor:\n    return x\n"
                                : std::string(kIdentitySource);
        const auto folder = writeModelFolder(root, c.name, source, c.description);
        if (c.damage == Damage::removeModel) fs::remove(folder / "model.pt");
        if (c.damage == Damage::removeDescription) fs::remove(folder / "description.json");
        if (c.damage == Damage::garbageModel) writeText(folder / "model.pt", "not a zip archive");
        try {
            MLModel::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "core_ml");
            EXPECT_EQ(e.code(), code(MLModelErrorCode::io)) << e.description();
            EXPECT_EQ(e.userInfo().count("path"), 1u) << e.description();
        }
    }
}

TEST(MLModelLoadTest, RefusesAMissingFolderAndLinkedModelFiles) {
    const fs::path root = velnor::test::makeTempDir("coreml-links");
    EXPECT_THROW(MLModel::load(root / "Absent.mlmodelc"), PlatformError);

    // model.pt as a symbolic link to a valid module elsewhere is not followed.
    const auto real = writeModelFolder(root, "Real", kIdentitySource, kIdentityDescription);
    const auto linked = root / "Linked.mlmodelc";
    fs::create_directories(linked);
    fs::copy_file(real / "description.json", linked / "description.json");
    fs::create_symlink(real / "model.pt", linked / "model.pt");
    try {
        MLModel::load(linked);
        ADD_FAILURE() << "followed the link";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), code(MLModelErrorCode::io));
    }
    EXPECT_NO_THROW(MLModel::load(real));
}

}  // namespace
