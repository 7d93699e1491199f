#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/error.h"
#include "speechkit/shared/model_hub.h"
#include "tests/speechkit/stderr_capture.h"
#include "tests/support/test_env.h"

namespace sondrel {
namespace {

namespace fs = std::filesystem;
using platform::foundation::PlatformError;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(ModelHubFiles, MissingFilesAreSortedAndConfinedToTheFolder) {
    const fs::path root = velnor::test::makeTempDir("models");
    fs::create_directories(root / "Encoder.mlmodelc");
    touch(root / "encoder/encoder_int8.mlmodelc/model.pt");
    touch(root / "vocab.json");
    touch(root.parent_path() / "outside.json");
    const NameSet names{"vocab.json", "Encoder.mlmodelc", "encoder/encoder_int8.mlmodelc", "Zeta.mlmodelc",
                        "Decoder.mlmodelc", "../outside.json", "/etc/passwd", "a//b", ""};
    EXPECT_EQ(ModelHub::missingFiles(root, names),
              (std::vector<std::string>{"", "../outside.json", "/etc/passwd", "Decoder.mlmodelc", "Zeta.mlmodelc", "a//b"}));
}

TEST(ModelHubFiles, CompiledModelChecksNameTheFaultAndThePath) {
    const fs::path root = velnor::test::makeTempDir("validate");
    touch(root / "Good.mlmodelc/model.pt");
    touch(root / "File.mlmodelc");
    fs::create_directories(root / "Empty.mlmodelc");
    EXPECT_NO_THROW(ModelHub::validateCompiledModel(root / "Good.mlmodelc", "Good.mlmodelc"));

    struct Case {
        const char* name;
        long long code;
        const char* description;
        fs::path filePath;
    };
    const Case cases[] = {
        {"Absent.mlmodelc", 4, "Model file not found: Absent.mlmodelc", root / "Absent.mlmodelc"},
        {"File.mlmodelc", 259, "Model path is not a directory: File.mlmodelc", root / "File.mlmodelc"},
        {"Empty.mlmodelc", 259, "Missing model.pt in model: Empty.mlmodelc", root / "Empty.mlmodelc/model.pt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ModelHub::validateCompiledModel(root / c.name, c.name);
            ADD_FAILURE() << "no error";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), platform::foundation::kCocoaErrorDomain);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.description(), c.description);
            EXPECT_EQ(e.userInfo().at("NSFilePath"), c.filePath.string());
        }
    }
}

TEST(ModelHubFiles, EnsureDirectoryReplacesAFileInTheWay) {
    const fs::path root = velnor::test::makeTempDir("ensure");
    touch(root / "Models");
    test::StderrCapture capture;
    ModelHub::ensureDirectory(root / "Models/parakeet/sub");
    const std::string err = capture.text();
    EXPECT_TRUE(fs::is_directory(root / "Models/parakeet/sub"));
    EXPECT_NE(err.find("[WARN] [Sondrel.DownloadUtils] Removing file blocking directory creation: " + (root / "Models").string()),
              std::string::npos)
        << err;
    EXPECT_NO_THROW(ModelHub::ensureDirectory(root / "Models/parakeet/sub"));
}

TEST(ModelHubFiles, DeletingACacheNeverThrows) {
    const fs::path root = velnor::test::makeTempDir("delete");
    touch(root / "repo/Model.mlmodelc/model.pt");
    ModelHub::deleteCorruptedCache(root / "repo");
    EXPECT_FALSE(fs::exists(root / "repo"));
    EXPECT_NO_THROW(ModelHub::deleteCorruptedCache(root / "never-there"));
}

TEST(ModelHubFiles, ClearCacheRemovesOnlyTheInnerFolderOfATwoLevelName) {
    const fs::path root = velnor::test::makeTempDir("clear");
    touch(root / "ls-eend/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/model.pt");
    touch(root / "ls-eend/ami/x.bin");
    ModelHub::clearCache(Repo::lseendDihard3, root);
    EXPECT_FALSE(fs::exists(root / "ls-eend/dih3"));
    EXPECT_TRUE(fs::exists(root / "ls-eend/ami/x.bin"));
    EXPECT_NO_THROW(ModelHub::clearCache(Repo::vad, root));
}

TEST(ModelHubFiles, ClearAllCachesRemovesTheModelsRootAndTheHomeCache) {
    const fs::path home = velnor::test::makeTempDir("home");
    const char* savedHome = std::getenv("HOME");
    const std::string saved = savedHome ? savedHome : "";
    ::setenv("HOME", home.c_str(), 1);
    touch(home / ".cache/sondrel/x");
    touch(MLModelConfigurationUtils::defaultModelsDirectory(Repo::vad) / "m");
    ModelHub::clearAllCaches();
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(fs::exists(home / ".cache/sondrel"));
    EXPECT_FALSE(fs::exists(MLModelConfigurationUtils::defaultModelsDirectory()));
}

TEST(ModelHubFiles, DefaultModelsDirectoryLivesUnderApplicationSupport) {
    const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
    EXPECT_EQ(root.filename(), "Models");
    EXPECT_EQ(root.parent_path().filename(), "Sondrel");
    EXPECT_EQ(root.parent_path().parent_path(), fs::path(std::getenv("XDG_DATA_HOME")) / "Velnor");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::nemotronStreaming560),
              root / "nemotron-streaming/560ms");
    EXPECT_FALSE(fs::exists(root));
}

TEST(ModelHubFiles, BundledModelsSitInTheInstallTreeResources) {
    const fs::path tree = velnor::test::makeTempDir("tree");
    ::setenv("VELNOR_INSTALL_ROOT", tree.c_str(), 1);
    const auto dir = MLModelConfigurationUtils::bundledModelsDirectory();
    ::unsetenv("VELNOR_INSTALL_ROOT");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, tree / "share/velnor/models");
}

}  // namespace
}  // namespace sondrel
