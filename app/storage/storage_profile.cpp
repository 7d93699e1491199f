#include "app/storage/storage_profile.h"

#include <fcntl.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "app/storage/storage_error.h"
#include "platform/bundle/directories.h"
#include "platform/bundle/info.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/uuid.h"

namespace velnor {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
using Kind = VelnorStorageError::Kind;

VelnorStorageProfile::VelnorStorageProfile(std::shared_ptr<const ReplicaFileBoundary> boundary,
                                           std::string workingStoreRelativePath)
    : boundary_(std::move(boundary)), workingStoreRelativePath_(std::move(workingStoreRelativePath)) {
    if (!boundary_) throw VelnorStorageError(Kind::invalidProfile);
    boundary_->validateRoot();
    boundary_->resolveRelativePath(workingStoreRelativePath_, false);
}

VelnorStorageProfile VelnorStorageProfile::makeDefault() {
    if (platform::bundle::isRunningTests()) return makeUnitTestProfile();
    fs::path applicationSupport;
    try {
        applicationSupport = platform::bundle::applicationSupportDirectory();
    } catch (const pf::PlatformError&) {
        throw VelnorStorageError(Kind::invalidProfile);
    }
    return makeStandard(applicationSupport);
}

VelnorStorageProfile VelnorStorageProfile::makeStandard(const fs::path& applicationSupport) {
    if (applicationSupport.empty() || !applicationSupport.is_absolute()) throw VelnorStorageError(Kind::invalidProfile);
    const fs::path root = applicationSupport / std::string(kRootFolderName);
    // Creates missing levels 0700 and sets the root itself to 0700 even when
    // it already existed with a wider mode; errors are the platform's.
    const pf::UniqueFd rootFd = pf::ensurePrivateDirectory(root.string());
    try {
        pf::openAt(rootFd.get(), kNeverIndexMarkerName, O_WRONLY | O_CREAT, pf::kPrivateFileMode);
    } catch (const pf::PlatformError&) {
        throw VelnorStorageError(Kind::ioFailure);
    }
    return VelnorStorageProfile(std::make_shared<VelnorApplicationFileBoundary>(root, false),
                                std::string(kWorkingStoreName));
}

namespace {

// The throw-away root of this test process; removed when the process ends,
// and only while it still carries the unit-test marker.
fs::path& unitTestRoot() {
    static fs::path root;
    return root;
}

void removeUnitTestRoot() {
    const fs::path& root = unitTestRoot();
    std::error_code ec;
    if (!root.empty() && fs::is_regular_file(root / VelnorStorageProfile::kUnitTestMarkerName, ec)) fs::remove_all(root, ec);
}

}  // namespace

VelnorStorageProfile VelnorStorageProfile::makeUnitTestProfile() {
    // Made once; a failure is remembered and thrown again on every call.
    static std::once_flag once;
    static std::optional<VelnorStorageProfile> profile;
    static std::exception_ptr failure;
    std::call_once(once, [] {
        try {
            std::error_code ec;
            const fs::path temp = fs::temp_directory_path(ec);
            if (ec) throw VelnorStorageError(Kind::invalidProfile);
            const fs::path root = temp / ("Velnor-" + pf::UUID::random().uuidString());
            const pf::UniqueFd rootFd = pf::ensurePrivateDirectory(root.string());
            pf::atomicReplaceFileAt(rootFd.get(), kUnitTestMarkerName, kUnitTestMarkerText);
            unitTestRoot() = root;
            std::atexit(removeUnitTestRoot);
            profile.emplace(std::make_shared<VelnorApplicationFileBoundary>(root, false),
                            std::string(kWorkingStoreName));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return *profile;
}

}  // namespace velnor
