#pragma once

// Keeps the transcription worker warm while any activity that will soon need
// it holds an owner: one warm lease is taken when the first owner arrives and
// given back when the last has gone and no newer acquire happened meanwhile.
// It also runs at most one recording prewarm (a delayed, conditional model
// load during a recording that a later activity may adopt), gates the
// worker's vocabulary resources on memory pressure, and answers whether the
// model is confirmed out of memory.
//
// Confined to the thread that made it; no operation throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/uuid.h"
#include "speech/admission/transcription_compute_headroom.h"

namespace velnor {

class TranscriptionWarmLeaseService;

struct TranscriptionWorkerLeaseOwner {
    std::string rawValue;
    bool operator==(const TranscriptionWorkerLeaseOwner&) const = default;
    auto operator<=>(const TranscriptionWorkerLeaseOwner&) const = default;

    static TranscriptionWorkerLeaseOwner recordingPrewarm(const platform::foundation::UUID& id);
    static TranscriptionWorkerLeaseOwner recording(const platform::foundation::UUID& sessionID);
    static TranscriptionWorkerLeaseOwner rangeExecution(const std::string& jobID, const platform::foundation::UUID& attemptID);
    static TranscriptionWorkerLeaseOwner audioPreparation(const platform::foundation::UUID& sessionID,
                                                          const platform::foundation::UUID& runToken);
    static TranscriptionWorkerLeaseOwner finalTranscription(const platform::foundation::UUID& sessionID,
                                                            const platform::foundation::UUID& runGeneration);
};

struct RecordingASRPrewarmConditions {
    bool isCurrent = false;  // the recording is still the current one
    bool canStart = false;   // a model load may start now
    bool canRetain = false;  // a started or finished load may be kept
};

enum class ParakeetModelOffloadStatus { workerAbsent, modelUnloaded, unconfirmed };

// Awaiting it waits for an adopted prewarm's load and the release of its
// owner; cancel() cancels the adopted load.
class TranscriptionWorkerHandoff {
public:
    struct State;
    explicit TranscriptionWorkerHandoff(std::shared_ptr<State> state);
    QCoro::Task<void> wait(platform::async::CancellationToken token = {}) const;
    void cancel() const;
    bool isFinished() const;

private:
    std::shared_ptr<State> state_;
};

class TranscriptionWorkerLeaseCoordinator {
public:
    using Sleep = std::function<QCoro::Task<void>(double seconds, platform::async::CancellationToken token)>;
    using Now = std::function<double()>;  // seconds of system uptime
    using Conditions = std::function<QCoro::Task<RecordingASRPrewarmConditions>()>;

    struct Configuration {
        TranscriptionWarmLeaseService* service = nullptr;  // outlives the coordinator
        double recordingPrewarmDelay = 60;
        Sleep sleep;
        Now now;
        // Evaluates headroom when an acquire wanting vocabulary brings none; empty: the live machine.
        std::function<TranscriptionComputeHeadroom::Snapshot()> headroom;
    };

    explicit TranscriptionWorkerLeaseCoordinator(Configuration configuration);
    ~TranscriptionWorkerLeaseCoordinator();
    TranscriptionWorkerLeaseCoordinator(const TranscriptionWorkerLeaseCoordinator&) = delete;
    TranscriptionWorkerLeaseCoordinator& operator=(const TranscriptionWorkerLeaseCoordinator&) = delete;

    QCoro::Task<std::optional<TranscriptionWorkerHandoff>> acquire(
        TranscriptionWorkerLeaseOwner owner, bool vocabulary = false,
        std::optional<TranscriptionComputeHeadroom::Snapshot> headroom = std::nullopt, bool adoptRecordingPrewarm = true);
    QCoro::Task<void> release(TranscriptionWorkerLeaseOwner owner);

    void beginRecordingPrewarm(const platform::foundation::UUID& sessionID, const platform::foundation::UUID& id,
                               Conditions conditions);
    void endRecordingPrewarm(const platform::foundation::UUID& id, bool handOff);
    void cancelRecordingPrewarm();
    void cancelRecordingPrewarm(const platform::foundation::UUID& id);
    void cancelRecordingPrewarmHandoff(const platform::foundation::UUID& sessionID, const platform::foundation::UUID& id);

    QCoro::Task<std::optional<TranscriptionWorkerHandoff>> acquireForAudioPreparation(TranscriptionWorkerLeaseOwner owner);
    QCoro::Task<void> preparePostSessionASR(std::optional<TranscriptionWorkerHandoff> handoff, TranscriptionWorkerLeaseOwner owner,
                                            std::function<QCoro::Task<bool>()> shouldPrepare,
                                            platform::async::CancellationToken token = {});

    // True when vocabulary resources are allowed now.
    QCoro::Task<bool> updateVocabularyResources(TranscriptionComputeHeadroom::Snapshot headroom, double now);
    QCoro::Task<ParakeetModelOffloadStatus> modelOffloadStatus();
    QCoro::Task<bool> releaseIdleWarmLease();

    // For tests and diagnostics.
    int retainCount(const TranscriptionWorkerLeaseOwner& owner) const;
    bool hasOwners() const;
    bool vocabularyResourcesWanted() const;
    std::optional<platform::foundation::UUID> currentRecordingPrewarm() const;
    bool recordingPrewarmHasLoad() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velnor
