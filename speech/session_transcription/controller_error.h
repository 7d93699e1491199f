#pragma once

// The session transcription controller's one error type, light enough for
// the store to sort the controller's errors by kind.

#include <cstdint>
#include <string>

#include "model/error.h"

namespace velnor {

class SessionTranscriptionControllerError : public Error {
public:
    enum class Kind {
        activeMicrophoneTrackNotFound,
        blockedRange,
        inferenceStalled,
        incompatibleCheckpoint,
        finalizationAlreadyInProgress,
        invalidMicrophoneTrackReplacement,
    };

    SessionTranscriptionControllerError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

    static SessionTranscriptionControllerError activeMicrophoneTrackNotFound(int64_t segmentIndex) {
        return {Kind::activeMicrophoneTrackNotFound,
                "Recording segment " + std::to_string(segmentIndex) + " has no active microphone track to replace."};
    }
    static SessionTranscriptionControllerError blockedRange(const std::string& message) {
        return {Kind::blockedRange, message};
    }
    static SessionTranscriptionControllerError inferenceStalled(const std::string& reason) {
        return {Kind::inferenceStalled, reason};
    }
    static SessionTranscriptionControllerError incompatibleCheckpoint() {
        return {Kind::incompatibleCheckpoint,
                "The retained transcription checkpoint does not match the recorded audio or current pipeline."};
    }
    static SessionTranscriptionControllerError finalizationAlreadyInProgress() {
        return {Kind::finalizationAlreadyInProgress, "This session already has an active transcription finalizer."};
    }
    static SessionTranscriptionControllerError invalidMicrophoneTrackReplacement() {
        return {Kind::invalidMicrophoneTrackReplacement,
                "The active microphone track can only be replaced by another microphone source for the same "
                "speaker."};
    }

    Kind kind() const noexcept { return kind_; }
    // The message: the stall's reason, the blocked range's failure, or the fixed sentence.
    std::string detail() const { return message(); }
    bool operator==(const SessionTranscriptionControllerError& other) const {
        return kind_ == other.kind_ && message() == other.message();
    }

private:
    Kind kind_;
};

}  // namespace velnor
