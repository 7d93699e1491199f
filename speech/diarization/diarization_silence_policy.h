#pragma once

// The silence policy a session's diarization was started with, kept beside
// the session's diarized audio as "diarization-silence-<session>.json" so a
// session keeps one policy across relaunches.

#include <filesystem>
#include <optional>
#include <string>

#include "speech/diarization/session_diarization.h"

namespace velnor {

struct DiarizationSilencePolicyRecord {
    UUID sessionID;
    std::optional<SilenceCompactionPolicy> policy;  // none: no compaction
    bool operator==(const DiarizationSilencePolicyRecord&) const = default;

    // "diarization-silence-" + the lower-case session identifier + ".json".
    static std::string fileName(const UUID& sessionID);
    // The file's bytes: compact JSON with sorted keys.
    std::string encoded() const;

    // Replaces the session's file atomically (0600); throws on encoding or
    // writing failure.
    void save(const std::filesystem::path& directory) const;
    // The stored policy; none when there is no file. Throws when the file
    // cannot be read or decoded (the file is left where it is) and
    // SilenceCompactionError invalidMap when it names another session.
    static std::optional<SilenceCompactionPolicy> load(const std::filesystem::path& directory, const UUID& sessionID);
};

}  // namespace velnor
