#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/shell/startup_lifecycle_diagnostics.h"
#include "tests/support/test_env.h"

namespace velnor {
namespace {

int64_t freeBytes(const std::filesystem::path& folder) {
    struct statvfs volume {};
    EXPECT_EQ(::statvfs(folder.c_str(), &volume), 0) << folder;
    return int64_t(volume.f_bavail) * int64_t(volume.f_frsize);
}

// Free space moves while other processes write: compare within a margin.
constexpr int64_t kMargin = 256ll << 20;

TEST(StartupLifecycleDiagnosticsTest, TheLibraryVolumeOnceItExistsApplicationSupportBefore) {
    const std::filesystem::path support = test::makeTempDir("support");
    EXPECT_EQ(StartupLifecycleDiagnostics::availableStorageCapacity(support / "missing"), std::nullopt);
    auto before = StartupLifecycleDiagnostics::availableStorageCapacity(support);
    ASSERT_TRUE(before);
    EXPECT_NEAR(double(*before), double(freeBytes(support)), double(kMargin));

    // The library folder on another volume (when this machine has one with a
    // clearly different amount of free space) is measured there.
    const std::filesystem::path shm = "/dev/shm";
    if (!std::filesystem::is_directory(shm) || std::llabs(freeBytes(shm) - freeBytes(support)) < 4 * kMargin)
        GTEST_SKIP() << "no second volume to tell apart";
    const std::filesystem::path elsewhere = shm / ("velnor-volume-" + std::to_string(::getpid()));
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, support / "Velnor.noindex");
    auto after = StartupLifecycleDiagnostics::availableStorageCapacity(support);
    std::filesystem::remove_all(elsewhere);
    ASSERT_TRUE(after);
    EXPECT_NEAR(double(*after), double(freeBytes(shm)), double(kMargin));
}

}  // namespace
}  // namespace velnor
