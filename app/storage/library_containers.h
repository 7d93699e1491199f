#pragma once

// The two model containers built over the library schema: the library
// container at a store file under the profile's root, and an in-memory
// scratch container for replica discovery that never touches the library.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/storage_profile.h"
#include "platform/persistence/container.h"

namespace velnor {

inline constexpr std::string_view kReplicaDiscoveryContainerName = "VelnorReplicaDiscovery";

// Opens (creating or migrating up to the latest version) the store at
// storeURL, which must lie under the profile's root; missing folders between
// the root and the store are created owner-only. VelnorStorageError
// (invalidProfile, invalidPath, ioFailure) for a refused location; the
// store's own errors pass through unchanged.
std::shared_ptr<platform::persistence::ModelContainer> makeLibraryModelContainer(
    const std::filesystem::path& storeURL, const std::optional<std::string>& configurationName,
    const VelnorStorageProfile& profile);

// A new in-memory container over the latest schema, without the migration
// plan; the profile's root must still be acceptable.
std::shared_ptr<platform::persistence::ModelContainer> makeReplicaDiscoveryContainer(
    const VelnorStorageProfile& profile);

}  // namespace velnor
