#pragma once

// An in-person session whose speaker labels cannot be restored safely keeps
// its words: the saved working transcription becomes a plain transcript
// marked unattributed, with a stable version identifier and the message
// that tells the user why note generation stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/error.h"
#include "speech/attribution/attribution_records.h"  // PersistedSessionTranscription

namespace velnor {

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
