// The dictation's transcription through the session transcription
// controller.

#include "store/dictation/controller_transcription.h"

#include "speech/durable/durable_records.h"
#include "speech/session_transcription/session_transcription_controller.h"

namespace velnor {

namespace {

std::optional<TranscriptionDiagnosticAttempt> attemptOf(const std::optional<DictationTranscriptionAttempt>& attempt) {
    if (!attempt) return std::nullopt;
    TranscriptionDiagnosticAttempt out;
    out.sessionCorrelationID = attempt->sessionCorrelationID;
    out.id = attempt->id;
    switch (attempt->trigger) {
    case DictationTranscriptionAttempt::Trigger::initial: out.trigger = TranscriptionDiagnosticAttempt::Trigger::initial; break;
    case DictationTranscriptionAttempt::Trigger::manualRetry:
        out.trigger = TranscriptionDiagnosticAttempt::Trigger::manualRetry;
        break;
    case DictationTranscriptionAttempt::Trigger::recovery:
        out.trigger = TranscriptionDiagnosticAttempt::Trigger::recovery;
        break;
    }
    return out;
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string dictationTranscriptPlainText(const std::vector<std::string>& segmentTexts) {
    std::string joined;
    for (size_t i = 0; i < segmentTexts.size(); ++i) {
        if (i) joined += ' ';
        joined += segmentTexts[i];
    }
    size_t begin = 0, end = joined.size();
    while (begin < end && isTrimmed(joined[begin])) ++begin;
    while (end > begin && isTrimmed(joined[end - 1])) --end;
    return joined.substr(begin, end - begin);
}

ControllerDictationTranscription::ControllerDictationTranscription(
    std::shared_ptr<SessionTranscriptionController> controller)
    : controller_(std::move(controller)) {}

ControllerDictationTranscription::~ControllerDictationTranscription() = default;

QCoro::Task<void> ControllerDictationTranscription::beginSession(platform::foundation::UUID dictationID,
                                                                 std::string directory) {
    auto controller = controller_;
    auto beginning = controller->beginSession(dictationID, SessionRecordingMode::dictation, std::move(directory));
    co_await beginning;
}

QCoro::Task<void> ControllerDictationTranscription::startScheduler(
    platform::foundation::UUID dictationID, RecordingSegmentMetadata segment, std::string directory,
    std::optional<DictationTranscriptionAttempt> attempt) {
    auto controller = controller_;
    auto starting = controller->startScheduler(dictationID, {std::move(segment)}, SessionRecordingMode::dictation,
                                               std::move(directory), attemptOf(attempt));
    co_await starting;
}

QCoro::Task<std::string> ControllerDictationTranscription::finalizeTranscription(
    platform::foundation::UUID dictationID, RecordingSegmentMetadata segment, std::string directory,
    std::optional<DictationTranscriptionAttempt> attempt) {
    auto controller = controller_;
    auto finalizing = controller->finalizeTranscription(dictationID, {std::move(segment)},
                                                        SessionRecordingMode::dictation, std::move(directory),
                                                        attemptOf(attempt));
    const SessionTranscriptionController::SessionASRResult result = co_await finalizing;
    // A dictation records the microphone only.
    std::vector<std::string> texts;
    for (const auto& s : result.microphone.segments) texts.push_back(s.text);
    co_return dictationTranscriptPlainText(texts);
}

QCoro::Task<void> ControllerDictationTranscription::resumePendingWork() {
    auto controller = controller_;
    auto preparing = controller->prepareForTermination();
    co_await preparing;
}

QCoro::Task<void> ControllerDictationTranscription::cancelTranscription(platform::foundation::UUID dictationID,
                                                                        bool removeCheckpoint) {
    auto controller = controller_;
    auto cancelling = controller->cancelTranscription(dictationID, removeCheckpoint);
    co_await cancelling;
}

}  // namespace velnor
