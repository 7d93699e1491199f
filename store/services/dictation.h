#pragma once

// What the dictation area uses of local transcription: the durable run of a
// dictation, keyed by the dictation id, in the dictation's own folder. Until
// speech orchestration provides one, nothing is transcribed: opening or
// finalizing a run says it is not available, so a saved dictation stays
// failed and kept for a retry instead of being reported as transcribed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/documents/recording_segment.h"
#include "platform/foundation/uuid.h"

namespace velnor {

// The diagnostic attempt a transcription belongs to.
struct DictationTranscriptionAttempt {
    enum class Trigger { initial, manualRetry, recovery };
    std::string sessionCorrelationID;
    std::string id;
    Trigger trigger = Trigger::initial;
    bool operator==(const DictationTranscriptionAttempt&) const = default;

    // A new attempt: the SHA-256 of the session id's text as correlation id
    // and of a fresh random id as attempt id; no session id reaches analytics.
    static DictationTranscriptionAttempt make(const platform::foundation::UUID& sessionID, Trigger trigger);
    // "transcription_attempt_id", "transcription_trigger", "session_correlation_id".
    std::map<std::string, std::string> analyticsProperties() const;
};

// "initial", "manual_retry", "recovery".
std::string transcriptionTriggerLabel(DictationTranscriptionAttempt::Trigger trigger);

class DictationTranscription {
public:
    virtual ~DictationTranscription() = default;
    // Opens the durable run of a capturing dictation in its folder.
    virtual QCoro::Task<void> beginSession(platform::foundation::UUID dictationID, std::string directory);
    // Starts the run's scheduler over the one segment (a retry does this
    // before it finalizes).
    virtual QCoro::Task<void> startScheduler(platform::foundation::UUID dictationID, RecordingSegmentMetadata segment,
                                             std::string directory,
                                             std::optional<DictationTranscriptionAttempt> attempt);
    // Transcribes what is left and gives the transcript's plain text: the
    // segment texts joined with single spaces.
    virtual QCoro::Task<std::string> finalizeTranscription(platform::foundation::UUID dictationID,
                                                           RecordingSegmentMetadata segment, std::string directory,
                                                           std::optional<DictationTranscriptionAttempt> attempt);
    // Lets the controller settle runs left behind (at termination).
    virtual QCoro::Task<void> resumePendingWork() { co_return; }
    // Cancels the run; the checkpoint is removed only when asked.
    virtual QCoro::Task<void> cancelTranscription(platform::foundation::UUID /*dictationID*/,
                                                  bool /*removeCheckpoint*/) {
        co_return;
    }
};

// The system's will-sleep notification. Dropping the token ends the
// observation. Without a source nothing is observed: a dictation that runs
// into sleep then ends at the next capture problem instead.
class SystemSleepNotifications {
public:
    virtual ~SystemSleepNotifications() = default;
    virtual std::shared_ptr<void> observeWillSleep(std::function<void()> /*handler*/) { return nullptr; }
};

}  // namespace velnor
