#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/file_boundary.h"
#include "app/storage/storage_error.h"
#include "app/storage/storage_mode_coordinator.h"
#include "app/storage/storage_profile.h"
#include "tests/support/test_env.h"

namespace velnor::test {

using StorageKind = VelnorStorageError::Kind;

// The VelnorStorageError kind fn throws; none when it throws nothing (any
// other exception fails the test).
inline std::optional<StorageKind> storageErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const VelnorStorageError& e) {
        return e.kind();
    }
    return std::nullopt;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeText(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// A fresh private library root with a profile and coordinator over it.
class StorageRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::path(makeTempDir("library"));
        profile.emplace(std::make_shared<VelnorApplicationFileBoundary>(root), "Velnor.store");
        coordinator.emplace(*profile);
    }

    std::filesystem::path statePath() const { return root / "CloudStorageMode.json"; }

    std::filesystem::path root;
    std::optional<VelnorStorageProfile> profile;
    std::optional<VelnorStorageModeCoordinator> coordinator;
};

inline VelnorStorageBinding makeBinding(int64_t storageGeneration = 1, int64_t writerGeneration = 1,
                                        std::string libraryID = "library-0001") {
    return {std::string("apple-signin#sha256:") + std::string(64, 'a'), std::move(libraryID), "device-0001",
            storageGeneration, writerGeneration};
}

}  // namespace velnor::test
