#include "app/storage/file_boundary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/storage/storage_error.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace velnor {

namespace fs = std::filesystem;
namespace pf = platform::foundation;
using Kind = VelnorStorageError::Kind;

namespace {

// realpath(3) without a fixed buffer; none when it fails.
bool resolvesToItself(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved && path == resolved.get();
}

bool markerHoldsText(const fs::path& marker, std::string_view text) {
    try {
        const auto bytes = pf::readFile(marker.string(), text.size());
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == text;
    } catch (const pf::PlatformError&) {
        return false;
    }
}

}  // namespace

VelnorApplicationFileBoundary::VelnorApplicationFileBoundary(fs::path rootURL, bool synthetic)
    : rootURL_(std::move(rootURL)), synthetic_(synthetic) {}

void VelnorApplicationFileBoundary::checkItem(const fs::path& path, ItemKind expected) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw VelnorStorageError(Kind::invalidPath);
    const bool isDirectory = S_ISDIR(st.st_mode);
    const bool isRegular = S_ISREG(st.st_mode);
    if (st.st_uid != ::geteuid() || (!isDirectory && !isRegular)) throw VelnorStorageError(Kind::invalidPath);
    if (synthetic_ && (st.st_mode & 077) != 0) throw VelnorStorageError(Kind::invalidPath);
    if ((expected == ItemKind::directory && !isDirectory) || (expected == ItemKind::regularFile && !isRegular))
        throw VelnorStorageError(Kind::invalidPath);
}

void VelnorApplicationFileBoundary::validateRoot() const {
    const std::string root = rootURL_.string();
    if (root.empty() || root.front() != '/') throw VelnorStorageError(Kind::invalidProfile);
    checkItem(rootURL_, ItemKind::directory);
    // Equal only when no symbolic link, "." or ".." lies anywhere on the way.
    if (!resolvesToItself(root)) throw VelnorStorageError(Kind::invalidProfile);
    if (!synthetic_) return;

    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec || !resolvesToItself(temp.string()) || rootURL_.parent_path() != temp ||
        !rootURL_.filename().string().starts_with(kSyntheticRootPrefix))
        throw VelnorStorageError(Kind::invalidProfile);
    const fs::path marker = rootURL_ / kSyntheticMarkerName;
    try {
        checkItem(marker, ItemKind::regularFile);
    } catch (const VelnorStorageError&) {
        throw VelnorStorageError(Kind::invalidProfile);
    }
    if (!markerHoldsText(marker, kSyntheticMarkerText)) throw VelnorStorageError(Kind::invalidProfile);
}

fs::path VelnorApplicationFileBoundary::resolveRelativePath(std::string_view relativePath,
                                                            bool createIntermediateDirectories) const {
    validateRoot();
    if (relativePath.empty() || relativePath.size() > pf::kMaxRelativePathBytes)
        throw VelnorStorageError(Kind::invalidPath);

    const std::vector<std::string_view> components = pf::splitPathComponents(relativePath);
    for (const auto component : components)
        if (!pf::isSafePathComponent(component)) throw VelnorStorageError(Kind::invalidPath);

    fs::path current = rootURL_;
    for (size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        current /= std::string(components[i]);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) throw VelnorStorageError(Kind::ioFailure);
            if (last || !createIntermediateDirectories) continue;
            if (::mkdir(current.c_str(), pf::kPrivateDirectoryMode) != 0 && errno != EEXIST)
                throw pf::PlatformError::posix(errno, "mkdir");
        }
        checkItem(current, last ? ItemKind::either : ItemKind::directory);
    }
    return current;
}

}  // namespace velnor
