#pragma once

#include <filesystem>

namespace platform::bundle {

// The per-user folders of the application (XDG base directories):
//   Application Support = $XDG_DATA_HOME/Velnor   (default ~/.local/share/Velnor)
//   Caches              = $XDG_CACHE_HOME/Velnor  (default ~/.cache/Velnor)
//   preferences         = $XDG_CONFIG_HOME/Velnor (default ~/.config/Velnor)
// An XDG variable that is unset, empty or not an absolute path is ignored.
// These only compute the path; nothing is created.
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
std::filesystem::path preferencesDirectory();

// The same folders, created when missing (the Velnor folder and any missing
// parents with mode 0700). Throw foundation::PlatformError on failure.
std::filesystem::path ensureApplicationSupportDirectory();
std::filesystem::path ensureCachesDirectory();
std::filesystem::path ensurePreferencesDirectory();

}  // namespace platform::bundle
