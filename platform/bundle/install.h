#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::bundle {

// The relocatable install tree:
//   <root>/bin/Velnor
//   <root>/libexec/velnor/<Service>
//   <root>/libexec/velnor/helpers/<Child>
//   <root>/share/velnor/            resources
//
// The root of the tree holding the running program (from /proc/self/exe),
// or none when the program does not sit in one of the program folders.
// For tests, an absolute VELNOR_INSTALL_ROOT replaces it.
std::optional<std::filesystem::path> installRoot();

// The root for a program at the given absolute path, by the same rules.
std::optional<std::filesystem::path> installRootForProgram(const std::filesystem::path& program);

// <root>/share/velnor, or none without an install root.
std::optional<std::filesystem::path> resourcesDirectory();

// <root>/libexec/velnor/<name> and <root>/libexec/velnor/helpers/<name>.
// The name must be a single plain file name; anything else throws
// std::invalid_argument.
std::optional<std::filesystem::path> servicePath(std::string_view name);
std::optional<std::filesystem::path> helperPath(std::string_view name);

}  // namespace platform::bundle
