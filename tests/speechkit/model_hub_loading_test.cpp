#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/coreml/errors.h"
#include "platform/dispatch/cancellation.h"
#include "platform/foundation/error.h"
#include "platform/log/log.h"
#include "speechkit/shared/model_hub.h"
#include "speechkit/shared/system_info.h"
#include "tests/platform/coreml/model_fixture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
namespace pl = platform::log;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::foundation::PlatformError;

const char* kDoubleSource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": inputs["x"] * 2.0}
)";
const char* kDoubleDescription = R"({
  "inputs": [{"name": "x", "type": "float32", "shape": [1, 4]}],
  "outputs": [{"name": "y", "type": "float32", "shape": [1, 4]}]
})";

const std::string kVadModel(ModelNames::VAD::sileroVadFile);

// One model folder of the repository's cache: <root>/silero-vad/<name>.
fs::path writeModel(const fs::path& root, const std::string& fileName) {
    const fs::path folder = root / repo::folderName(Repo::vad);
    const std::string base = fileName.substr(0, fileName.size() - std::string(".mlmodelc").size());
    return velnor::test::coreml::writeModelFolder(folder, base, kDoubleSource, kDoubleDescription);
}

class ModelHubLoading : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pl::currentLogConfiguration();
        memory_ = std::make_shared<pl::MemorySink>();
        pl::LogConfiguration c;
        c.toStderr = false;
        c.memory = memory_;
        pl::configureLogging(c);
        pl::setPrivateLoggingEnabled(true);
        root_ = velnor::test::makeTempDir("hub");
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        pl::configureLogging(saved_);
    }

    bool logged(const std::string& level, const std::string& text) const {
        for (const auto& l : memory_->lines())
            if (l.rfind(level + " ", 0) == 0 && l.find(text) != std::string::npos) return true;
        return false;
    }

    pl::LogConfiguration saved_;
    std::shared_ptr<pl::MemorySink> memory_;
    fs::path root_;
};

TEST_F(ModelHubLoading, LoadsFoundModelsAndReportsProgress) {
    writeModel(root_, kVadModel);
    writeModel(root_, "A.mlmodelc");
    writeModel(root_, "B.mlmodelc");
    std::vector<DownloadProgress> progress;
    const bool hostLoggedBefore = SystemInfoReporter::shared().didLog();

    const auto models = ModelHub::loadModels(Repo::vad, {kVadModel, "A.mlmodelc", "B.mlmodelc"}, root_,
                                             MLComputeUnits::cpuOnly, std::nullopt,
                                             [&](const DownloadProgress& p) { progress.push_back(p); });
    ASSERT_EQ(models.size(), 3u);
    const auto& model = *models.at("A.mlmodelc");
    EXPECT_EQ(model.configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(model.configuration().allowLowPrecisionAccumulationOnGPU);
    auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    x->setValue(2, 1.5);
    const auto out = model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}));
    EXPECT_EQ(out.featureValue("y")->multiArrayValue()->value(2), 3.0);

    using Phase = DownloadPhase;
    const std::vector<std::pair<double, Phase>> expected = {
        {0.5, Phase{Phase::Downloading{0, 0}}},          {0.5, Phase{Phase::Compiling{kVadModel}}},
        {0.5 + 0.5 / 3, Phase{Phase::Compiling{"A.mlmodelc"}}}, {0.5 + 0.5 * 2 / 3, Phase{Phase::Compiling{"B.mlmodelc"}}},
        {1.0, Phase{Phase::Compiling{""}}},
    };
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress[i].fractionCompleted, expected[i].first) << i;
        EXPECT_EQ(progress[i].phase, expected[i].second) << i;
    }
    EXPECT_TRUE(logged("info", "Found silero-vad locally, no download needed"));
    EXPECT_TRUE(logged("info", "Compiled model A.mlmodelc in "));

    // A second load in the process does not log the host line again.
    ModelHub::loadModels(Repo::vad, {}, root_, MLComputeUnits::all);
    int hostLines = 0;
    for (const auto& l : memory_->lines()) hostLines += l.find("Host environment: ") != std::string::npos;
    EXPECT_EQ(hostLines, hostLoggedBefore ? 0 : 1);
}

TEST_F(ModelHubLoading, OfflineMissingFilesNameTheFolderAndTheSortedNames) {
    ModelHub::setOfflineMode(true);
    const fs::path folder = root_ / "parakeet-tdt-0.6b-v3";
    for (const char* name : {"Preprocessor.mlmodelc", "Decoder.mlmodelc"}) fs::create_directories(folder / name);
    try {
        ModelHub::loadModels(Repo::parakeetV3, {"Preprocessor.mlmodelc"}, root_, MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(e.message(), "Sondrel offline mode: required models missing for parakeet-tdt-0.6b-v3: "
                               "Encoder.mlmodelc, JointDecisionv3.mlmodelc");
    }
    EXPECT_TRUE(logged("error", "Offline mode: required models missing at " + folder.string() +
                                    ": [\"Encoder.mlmodelc\", \"JointDecisionv3.mlmodelc\"]"));
    EXPECT_TRUE(logged("error", "Offline mode: load failed and re-download blocked. Sondrel offline mode"));
    EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc"));
}

TEST_F(ModelHubLoading, OfflineBrokenModelKeepsTheCache) {
    ModelHub::setOfflineMode(true);
    const fs::path model = writeModel(root_, kVadModel);
    fs::remove(model / "model.pt");
    try {
        ModelHub::loadModels(Repo::vad, {kVadModel}, root_, MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.code(), 259);
        EXPECT_EQ(e.description(), "Missing model.pt in model: " + kVadModel);
    }
    EXPECT_TRUE(logged("error", "Offline mode: load failed and re-download blocked. Missing model.pt in model: " + kVadModel));
    EXPECT_TRUE(fs::exists(model / "description.json"));
}

TEST_F(ModelHubLoading, OnlineRejectedModelKeepsTheCacheWhenNothingCanDownloadItAgain) {
    const fs::path model = writeModel(root_, kVadModel);
    velnor::test::coreml::writeText(model / "model.pt", "not a TorchScript archive");
    try {
        ModelHub::loadModels(Repo::vad, {kVadModel}, root_, MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& e) {
        ADD_FAILURE() << "the load error should surface, not a download error: " << e.message();
    } catch (const platform::foundation::PlatformError& e) {
        EXPECT_EQ(e.domain(), "core_ml");
        EXPECT_EQ(e.code(), static_cast<long long>(platform::coreml::MLModelErrorCode::io)) << e.description();
    }
    EXPECT_TRUE(logged("error", "First load failed: "));
    EXPECT_TRUE(logged("info", "No downloader in this build; preserving model cache. "));
    EXPECT_FALSE(logged("info", "Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(fs::exists(model / "model.pt"));
}

TEST_F(ModelHubLoading, UnsafeModelNamesNeverLeaveTheRepositoryFolder) {
    ModelHub::setOfflineMode(true);
    writeModel(root_, kVadModel);
    velnor::test::coreml::writeModelFolder(root_, "Outside", kDoubleSource, kDoubleDescription);
    try {
        ModelHub::loadModels(Repo::vad, {"../Outside.mlmodelc"}, root_, MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.missing(), std::vector<std::string>{"../Outside.mlmodelc"});
    }
}

TEST_F(ModelHubLoading, LoadsFromTheInstallTreeResources) {
    ModelHub::setOfflineMode(true);
    const fs::path tree = velnor::test::makeTempDir("tree");
    ::setenv("VELNOR_INSTALL_ROOT", tree.c_str(), 1);
    const auto bundled = MLModelConfigurationUtils::bundledModelsDirectory();
    ::unsetenv("VELNOR_INSTALL_ROOT");
    ASSERT_TRUE(bundled);
    writeModel(*bundled, kVadModel);
    const auto models = ModelHub::loadModels(Repo::vad, {kVadModel}, *bundled, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.count(kVadModel), 1u);
}

TEST(ModelHubErrors, TransientAndCancellationErrorsAreToldApart) {
    using platform::foundation::kCocoaErrorDomain;
    auto http = [](long long code) { return std::make_shared<const PlatformError>("HTTP", code, "status"); };
    auto url = [](long long code) { return PlatformError(kURLErrorDomain, code, "url"); };
    struct Case {
        const char* what;
        std::exception_ptr error;
        bool transient;
        bool cancellation;
    };
    const Case cases[] = {
        {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true, false},
        {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("p", "empty file")), true, false},
        {"HTTP 503", std::make_exception_ptr(DownloadError::downloadFailed("p", http(503))), true, false},
        {"HTTP 404", std::make_exception_ptr(DownloadError::downloadFailed("p", http(404))), false, false},
        {"offline", std::make_exception_ptr(DownloadError::networkDisabled("x")), false, false},
        {"missing", std::make_exception_ptr(DownloadError::modelMissing("r", {"a"})), false, false},
        {"timed out", std::make_exception_ptr(url(-1001)), true, false},
        {"no internet", std::make_exception_ptr(url(-1009)), true, false},
        {"bad URL", std::make_exception_ptr(url(-1000)), false, false},
        {"url cancelled", std::make_exception_ptr(url(-999)), false, true},
        {"user cancelled deep in the chain",
         std::make_exception_ptr(PlatformError("core_ml", 0, "load", {},
                                               std::make_shared<const PlatformError>(kCocoaErrorDomain, 3072, "c"))),
         false, true},
        {"task cancelled", std::make_exception_ptr(platform::dispatch::CancelledError()), false, true},
        {"file system", std::make_exception_ptr(PlatformError::posix(2, "open")), false, false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ModelHub::isTransientNetworkError(c.error), c.transient) << c.what;
        EXPECT_EQ(ModelHub::isCancellation(c.error), c.cancellation) << c.what;
    }
}

}  // namespace
}  // namespace sondrel
