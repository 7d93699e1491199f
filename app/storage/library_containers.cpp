#include "app/storage/library_containers.h"

#include "app/storage/storage_error.h"
#include "model/schema.h"

namespace velnor {

namespace pp = platform::persistence;

std::shared_ptr<pp::ModelContainer> makeLibraryModelContainer(const std::filesystem::path& storeURL,
                                                              const std::optional<std::string>& configurationName,
                                                              const VelnorStorageProfile& profile) {
    const ReplicaFileBoundary& boundary = profile.boundary();
    boundary.validateRoot();

    const std::string prefix = boundary.rootURL().string() + "/";
    const std::string store = storeURL.string();
    if (!storeURL.is_absolute() || store.size() <= prefix.size() || store.compare(0, prefix.size(), prefix) != 0)
        throw VelnorStorageError(VelnorStorageError::Kind::invalidPath);
    // The boundary refuses "..", "." and links on the way, so the resolved
    // location is the given one only when the URL was already plain.
    const std::filesystem::path resolved = boundary.resolveRelativePath(store.substr(prefix.size()), true);
    if (resolved.string() != store) throw VelnorStorageError(VelnorStorageError::Kind::invalidPath);

    return std::make_shared<pp::ModelContainer>(
        makeVelnorSchema(), VelnorSchemaMigrationPlan::plan(),
        pp::ModelConfiguration::atURL(configurationName.value_or("default"), store));
}

std::shared_ptr<pp::ModelContainer> makeReplicaDiscoveryContainer(const VelnorStorageProfile& profile) {
    profile.boundary().validateRoot();
    return std::make_shared<pp::ModelContainer>(
        makeVelnorSchema(), pp::ModelConfiguration::inMemory(std::string(kReplicaDiscoveryContainerName)));
}

}  // namespace velnor
