#pragma once

// What the shell's end-to-end test shares with its helper modes: the store
// composition it runs on, and one line per session as the listing process
// prints it.

#include <filesystem>
#include <optional>
#include <string>

#include "app/runtime/velnor_runtime.h"

namespace velnor::test {

// The application's composition of the session store, on the folders under
// this Application Support folder.
SessionStoreFactory e2eSessionStoreFactory(const std::filesystem::path& applicationSupport);

struct LibraryListing {
    std::string id;                 // upper-case UUID
    std::string state;              // the stored state
    double microphoneSeconds = 0;   // the microphone tracks' audio on disk, all segments
    bool allSegmentsEnded = false;  // at least one segment, each with an end

    std::string format() const;
    static std::optional<LibraryListing> parse(const std::string& line);
};

}  // namespace velnor::test
