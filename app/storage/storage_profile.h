#pragma once

// Where the library lives: a file boundary plus the working store's path
// under its root.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/storage/file_boundary.h"

namespace velnor {

class VelnorStorageProfile {
public:
    static constexpr std::string_view kRootFolderName = "Velnor.noindex";
    static constexpr std::string_view kNeverIndexMarkerName = ".metadata_never_index";
    static constexpr std::string_view kWorkingStoreName = "Velnor.store";
    // The once-per-process root that test runs use instead of the user's library.
    static constexpr std::string_view kUnitTestMarkerName = ".velnor-unit-test-root";
    static constexpr std::string_view kUnitTestMarkerText = "Velnor unit-test library root\n";

    // Validates the root and the working store's path (created nothing);
    // the boundary's errors pass through.
    VelnorStorageProfile(std::shared_ptr<const ReplicaFileBoundary> boundary, std::string workingStoreRelativePath);

    // The standard profile: under the test suites the process's unit-test
    // profile, otherwise "Velnor.noindex" in Application Support.
    static VelnorStorageProfile makeDefault();
    // The standard profile's steps for a given Application Support folder:
    // creates the root (0700; an existing root is tightened to 0700) and the
    // never-index marker, then builds the profile.
    static VelnorStorageProfile makeStandard(const std::filesystem::path& applicationSupport);

    const ReplicaFileBoundary& boundary() const noexcept { return *boundary_; }
    const std::shared_ptr<const ReplicaFileBoundary>& boundaryShared() const noexcept { return boundary_; }
    const std::string& workingStoreRelativePath() const noexcept { return workingStoreRelativePath_; }

private:
    static VelnorStorageProfile makeUnitTestProfile();

    std::shared_ptr<const ReplicaFileBoundary> boundary_;
    std::string workingStoreRelativePath_;
};

}  // namespace velnor
