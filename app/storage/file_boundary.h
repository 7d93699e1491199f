#pragma once

// The private root folder that a library's files live under, and the checks
// that turn a relative path into a location inside it.

#include <filesystem>
#include <string>
#include <string_view>

namespace velnor {

// A folder boundary: every location handed out stays under rootURL(), never
// passes through a symbolic link and never through another user's item.
// Other implementations exist (the replication engine's lab isolation).
class ReplicaFileBoundary {
public:
    virtual ~ReplicaFileBoundary() = default;

    // The root folder (an absolute local path).
    virtual const std::filesystem::path& rootURL() const = 0;
    // Throws when the root is no longer an acceptable folder.
    virtual void validateRoot() const = 0;
    // The checked location of relativePath under the root; the last item may
    // not exist yet. Throws when the path or an item on the way is refused.
    virtual std::filesystem::path resolveRelativePath(std::string_view relativePath,
                                                      bool createIntermediateDirectories) const = 0;
};

class VelnorApplicationFileBoundary final : public ReplicaFileBoundary {
public:
    // A synthetic root lives directly in the system temporary folder, is named
    // with this prefix and holds the marker below with exactly this text.
    static constexpr std::string_view kSyntheticRootPrefix = "VelnorSynthetic-";
    static constexpr std::string_view kSyntheticMarkerName = ".velnor-synthetic-root";
    static constexpr std::string_view kSyntheticMarkerText = "Velnor synthetic data root\n";

    explicit VelnorApplicationFileBoundary(std::filesystem::path rootURL, bool synthetic = false);

    const std::filesystem::path& rootURL() const override { return rootURL_; }
    bool synthetic() const noexcept { return synthetic_; }

    void validateRoot() const override;
    std::filesystem::path resolveRelativePath(std::string_view relativePath,
                                              bool createIntermediateDirectories) const override;

private:
    enum class ItemKind { directory, regularFile, either };
    void checkItem(const std::filesystem::path& path, ItemKind expected) const;

    std::filesystem::path rootURL_;
    bool synthetic_;
};

}  // namespace velnor
