#pragma once

#include <filesystem>

#include "platform/defaults/dictionary_user_defaults.h"

namespace platform::defaults {

// The application's preference store: a binary property list file,
// "tarnwick.Velnor.plist" in the preferences folder, read once on
// construction and rewritten atomically (0600 in a 0700 folder) after every
// change.
//
// A file that cannot be read or is not a property-list dictionary is left
// untouched and the store starts empty; it is replaced only by the first
// change. A failed save keeps the change in memory (the next successful save
// writes it) and prints one line to standard error naming the error domain
// and code only.
class StandardUserDefaults final : public DictionaryUserDefaults {
public:
    static constexpr const char* kFileName = "tarnwick.Velnor.plist";

    // A store over the given file. The folder holding it is created on the
    // first save and kept private (0700).
    explicit StandardUserDefaults(std::filesystem::path file);

    // The process-wide store in bundle::preferencesDirectory(); created on
    // first use and never destroyed.
    static StandardUserDefaults& shared();

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    void persist(const Dictionary& values) override;

    std::filesystem::path file_;
};

}  // namespace platform::defaults
