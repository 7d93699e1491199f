#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bundle/install.h"
#include "tests/platform/bundle/scoped_env.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace platform::bundle;

TEST(BundleInstall, RootFromProgramLocation) {
    struct Case {
        const char* program;
        std::optional<fs::path> root;
    };
    const Case cases[] = {
        {"/opt/velnor/bin/Velnor", fs::path("/opt/velnor")},
        {"/opt/velnor/libexec/velnor/VelnorParakeetWorker", fs::path("/opt/velnor")},
        {"/opt/velnor/libexec/velnor/helpers/VelnorDiarizationModelWorker", fs::path("/opt/velnor")},
        {"/opt/velnor/bin/../libexec/velnor/helpers/X", fs::path("/opt/velnor")},
        {"/usr/bin/Velnor", fs::path("/usr")},
        {"/opt/velnor/libexec/other/X", std::nullopt},
        {"/opt/velnor/lib/velnor/helpers/X", std::nullopt},
        {"/opt/velnor/helpers/X", std::nullopt},
        {"/opt/velnor/tests/test_platform_bundle", std::nullopt},
        {"bin/Velnor", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installRootForProgram(c.program), c.root) << c.program;
    }
}

TEST(BundleInstall, EnvironmentRootAndDerivedPaths) {
    ScopedEnv env("VELNOR_INSTALL_ROOT", "/tmp/tree/");
    EXPECT_EQ(installRoot(), fs::path("/tmp/tree/"));
    EXPECT_EQ(resourcesDirectory(), fs::path("/tmp/tree/share/velnor"));
    EXPECT_EQ(servicePath("VelnorDiarizationWorker"), fs::path("/tmp/tree/libexec/velnor/VelnorDiarizationWorker"));
    EXPECT_EQ(helperPath("VelnorDiarizationModelWorker"),
              fs::path("/tmp/tree/libexec/velnor/helpers/VelnorDiarizationModelWorker"));
}

TEST(BundleInstall, RelativeEnvironmentRootIsIgnored) {
    ScopedEnv env("VELNOR_INSTALL_ROOT", "tree");
    // The test program itself does not sit in an install tree.
    EXPECT_EQ(installRoot(), std::nullopt);
    EXPECT_EQ(resourcesDirectory(), std::nullopt);
    EXPECT_EQ(servicePath("S"), std::nullopt);
}

TEST(BundleInstall, ProgramNamesMustBePlain) {
    ScopedEnv env("VELNOR_INSTALL_ROOT", "/tmp/tree");
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("../x"), std::string("/abs"), std::string("a\0b", 3)}) {
        EXPECT_THROW(servicePath(bad), std::invalid_argument) << bad;
        EXPECT_THROW(helperPath(bad), std::invalid_argument) << bad;
    }
}

namespace {

std::vector<std::string> runProbe(const fs::path& program) {
    std::string command = "env -u VELNOR_INSTALL_ROOT '" + program.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("probe failed");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(BundleInstall, RunningProgramFindsItsTree) {
    const fs::path root = fs::path(velnor::test::makeTempDir("tree")) / "Velnor Install";
    const std::vector<fs::path> programs = {
        root / "bin" / "Velnor",
        root / "libexec" / "velnor" / "VelnorParakeetWorker",
        root / "libexec" / "velnor" / "helpers" / "VelnorParakeetModelWorker",
    };
    const std::vector<std::string> expected = {
        root.string(),
        (root / "share" / "velnor").string(),
        (root / "libexec" / "velnor" / "VelnorParakeetWorker").string(),
        (root / "libexec" / "velnor" / "helpers" / "VelnorParakeetModelWorker").string(),
    };
    for (const auto& program : programs) {
        fs::create_directories(program.parent_path());
        fs::copy_file(VELNOR_INSTALL_PROBE, program);
        EXPECT_EQ(runProbe(program), expected) << program;
    }

    // A symbolic link elsewhere runs the program in the tree: the tree of
    // the real file counts.
    const fs::path link = fs::path(velnor::test::makeTempDir("link")) / "bin" / "Velnor";
    fs::create_directories(link.parent_path());
    fs::create_symlink(programs[0], link);
    EXPECT_EQ(runProbe(link), expected);

    // Outside a tree nothing is found.
    const fs::path loose = fs::path(velnor::test::makeTempDir("loose")) / "Velnor";
    fs::copy_file(VELNOR_INSTALL_PROBE, loose);
    EXPECT_EQ(runProbe(loose), std::vector<std::string>(4, "none"));
}
