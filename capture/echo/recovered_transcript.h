#pragma once

// An in-person session whose speaker labels cannot be restored safely keeps
// its words: the saved working transcription becomes a plain transcript
// marked unattributed, with a stable version identifier and the message
// that tells the user why note generation stopped.
//
// The working transcription is the record of speaker attribution, which is
// not built yet; it is declared here as far as this projection reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "speech/session_transcription/session_transcription_controller.h"  // PersistedTrackTranscription

namespace velnor {

struct PersistedSessionTranscription {
    int64_t schemaVersion = 1;
    PersistedTrackTranscription microphone;
    PersistedTrackTranscription system;
    std::vector<std::string> transcriptWarnings;
    std::optional<std::string> asrSourceIdentity;
    bool operator==(const PersistedSessionTranscription&) const = default;

    // "asr-content-v1:" + SHA-256 (lower-case hex) of the sorted-keys JSON
    // of the content (microphone, system, warnings); throws when encoding fails.
    std::string asrContentDigest() const;
};

class RecoveredTranscriptProjectionError : public velnor::Error {
public:
    enum class Kind { noUsableMicrophoneTranscription };
    RecoveredTranscriptProjectionError() : velnor::Error("The microphone transcription holds no words.") {}
    Kind kind() const noexcept { return Kind::noUsableMicrophoneTranscription; }
};

struct RecoveredInPersonTranscriptProjection {
    std::string transcriptText;
    std::string transcriptVersionID;
    std::string noteErrorMessage;
    bool operator==(const RecoveredInPersonTranscriptProjection&) const = default;

    // Throws RecoveredTranscriptProjectionError, or the digest's encoding error.
    static RecoveredInPersonTranscriptProjection make(const PersistedSessionTranscription& transcription);
};

}  // namespace velnor
