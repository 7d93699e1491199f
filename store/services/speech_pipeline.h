#pragma once

// What a session's local speech pipeline run holds while it prepares the
// recorded audio: the transcription worker lease, the run's options and
// phase marker, and the transcription controller's errors it sorts. The
// lease coordinator belongs to the transcription worker client and is
// reached through this interface.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <QCoroTask>

#include "model/error.h"
#include "platform/async/cancellation.h"
#include "platform/async/shared_task.h"
#include "platform/foundation/uuid.h"
#include "speech/session_transcription/controller_error.h"

namespace velnor {

using platform::foundation::UUID;

struct SpeechPipelineLeaseOwner {
    static std::string audioPreparation(const UUID& sessionID, const UUID& pipelineToken) {
        return "audio-preparation:" + sessionID.uuidString() + ":" + pipelineToken.uuidString();
    }
};

// When an owner wants the worker warm; the defaults ask for it now.
struct TranscriptionWorkerPrewarmConditions {};

class SpeechPipelineWorkerLeases {
public:
    virtual ~SpeechPipelineWorkerLeases() = default;
    // Adds a hold of the owner and asks for a warm worker lease when needed.
    // The result is the recording prewarm's loading task when the prewarm
    // was still loading the worker.
    virtual QCoro::Task<std::optional<platform::async::SharedTask<void>>> acquire(
        std::string owner, TranscriptionWorkerPrewarmConditions conditions,
        platform::async::CancellationToken token) = 0;
    // Drops one hold of the owner.
    virtual QCoro::Task<void> release(std::string owner) = 0;
};

// The options a pipeline run is started with, as far as the preparation
// stage reads them.
struct SpeechPipelineRunOptions {
    bool startsTranscriptionScheduler = false;
    std::string transcriptionSchedulerReason;
};

// How far a run has got; shared by the run's stages, which may read it from
// other threads.
class SpeechPipelinePhaseMarker {
public:
    static constexpr uint8_t started = 1;
    static constexpr uint8_t audioPrepared = 2;

    void set(uint8_t value) {
        std::lock_guard lock(mutex_);
        value_ = value;
    }
    uint8_t value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    uint8_t value_ = 0;
};

// What the session transcription controller still has to do for a session's
// run: its range jobs by state, and whether the run is in its final drain.
struct TranscriptionPendingWork {
    int64_t succeededJobCount = 0;
    int64_t totalJobCount = 0;
    int64_t blockedJobCount = 0;
    bool forceDrain = false;
    bool operator==(const TranscriptionPendingWork&) const = default;
};

// What the live diarization controller reports to the store (the
// controller's own events, case for case).
struct DiarizationControllerEvent {
    enum class Kind { replayingFromZero, recoveryStatus, memoryDeferredWaiting, failed };
    Kind kind = Kind::failed;
    UUID sessionID;
    int64_t replayCount = 0;  // replayingFromZero
    UUID generationID;        // recoveryStatus
    bool flag = false;        // recoveryStatus: isRecovering; memoryDeferredWaiting: isWaiting
    std::string reason;       // failed
    bool operator==(const DiarizationControllerEvent&) const = default;
};

// The session transcription controller's errors, which the pipeline sorts
// by kind: its own type (speech/session_transcription/controller_error.h).

// Where a run's error is handled, in the order the run sorts errors.
enum class SpeechPipelineFailurePath { cancelled, inferenceStalled, diarizationRelaunch, failed };
SpeechPipelineFailurePath sortSpeechPipelineError(const std::exception_ptr& error);

}  // namespace velnor
