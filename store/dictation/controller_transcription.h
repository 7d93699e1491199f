#pragma once

// Saved dictations transcribed by the local transcription road: the session
// transcription controller, keyed by the dictation id, with the dictation's
// one microphone segment in recording mode dictation.

#include <memory>

#include "store/services/dictation.h"

namespace velnor {

class SessionTranscriptionController;

class ControllerDictationTranscription final : public DictationTranscription {
public:
    explicit ControllerDictationTranscription(std::shared_ptr<SessionTranscriptionController> controller);
    ~ControllerDictationTranscription() override;

    QCoro::Task<void> beginSession(platform::foundation::UUID dictationID, std::string directory) override;
    QCoro::Task<void> startScheduler(platform::foundation::UUID dictationID, RecordingSegmentMetadata segment,
                                     std::string directory,
                                     std::optional<DictationTranscriptionAttempt> attempt) override;
    QCoro::Task<std::string> finalizeTranscription(platform::foundation::UUID dictationID,
                                                   RecordingSegmentMetadata segment, std::string directory,
                                                   std::optional<DictationTranscriptionAttempt> attempt) override;
    QCoro::Task<void> resumePendingWork() override;
    QCoro::Task<void> cancelTranscription(platform::foundation::UUID dictationID, bool removeCheckpoint) override;

private:
    std::shared_ptr<SessionTranscriptionController> controller_;
};

// The plain text of a transcript's segment texts: joined with single spaces,
// trimmed of whitespace and newlines.
std::string dictationTranscriptPlainText(const std::vector<std::string>& segmentTexts);

}  // namespace velnor
