#pragma once

// The transcription child's one runtime: the generation's identity, its
// connection bindings, warm leases, the Parakeet engine and the worker
// state. Handshake and retirement run at once; warm leases and
// transcriptions ("gated" operations) take the first-come-first-served
// operation gate, so they never overlap. Every refusal or failure is a
// failure record in the reply; a failed or overrun model load or prediction
// poisons the generation for good.
//
// Thread-safety: any thread may call; the state is guarded by one mutex,
// which is never held while the engine loads or predicts.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/vocabulary_records.h"
#include "workers/child/parakeet_engine.h"
#include "workers/child/parakeet_hard_deadline_watchdog.h"
#include "workers/child/vocabulary_engine.h"

namespace velnor {

// Lets one gated operation run at a time, in arrival order; release hands
// the gate straight to the next waiter.
class ParakeetWorkerSerialOperationGate {
public:
    void acquire();
    void release();
    bool isHeld() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool isHeld_ = false;
    uint64_t nextTicket_ = 0;     // handed to each waiter in arrival order
    uint64_t servingTicket_ = 0;  // waiters with a smaller ticket have been let in
};

// Told when the first warm lease arrives and when the last one goes.
class ParakeetWorkerKeepAliveControlling {
public:
    virtual ~ParakeetWorkerKeepAliveControlling() = default;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
};

// The child's keep-alive: warm leases never change how long it lives.
class ParakeetModelWorkerNoopKeepAlive final : public ParakeetWorkerKeepAliveControlling {
public:
    void activate() override {}
    void deactivate() override {}
};

struct ParakeetWorkerRuntimeFailure {
    ParakeetWorkerFailure failure;
    ParakeetWorkerOperationTelemetry telemetry;
};

class ParakeetWorkerRuntime {
public:
    struct Dependencies {
        platform::foundation::UUID generationID = platform::foundation::UUID::random();
        int32_t processIdentifier = 0;
        ParakeetEngineFactory engineFactory;
        ParakeetVocabularyEngineFactory vocabularyFactory;  // none: vocabulary loads fail
        std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog> watchdog;
        std::shared_ptr<ParakeetWorkerKeepAliveControlling> keepAlive;
        std::shared_ptr<const platform::foundation::Clock> clock;  // the monotonic readings of telemetry
    };

    explicit ParakeetWorkerRuntime(Dependencies dependencies);
    ~ParakeetWorkerRuntime();

    const platform::foundation::UUID& generationID() const noexcept { return generationID_; }
    int32_t processIdentifier() const noexcept { return processIdentifier_; }
    ParakeetWorkerState state() const;
    int64_t activeWarmLeaseCount() const;
    bool isPoisoned() const;
    bool hasEngine() const;
    bool hasVocabularyEngine() const;

    ParakeetWorkerHandshakeReply handshake(const ParakeetWorkerHandshakeRequest& request);
    // A fenced retirement ends the process through the watchdog (126).
    void retire(const ParakeetWorkerRetirementRequest& request);
    ParakeetWorkerWarmLeaseReply updateWarmLease(const ParakeetWorkerWarmLeaseRequest& request);
    ParakeetWorkerTranscriptionReply transcribe(const ParakeetWorkerTranscriptionRequest& request);
    ParakeetWorkerVocabularyReply correctVocabulary(const ParakeetWorkerVocabularyRequest& request);

private:
    using Duration = platform::foundation::Clock::Duration;
    struct ConnectionOwner {
        platform::foundation::UUID clientInstanceID;
        platform::foundation::UUID connectionBindingID;
        bool operator==(const ConnectionOwner&) const = default;
    };
    struct Loaded {
        ParakeetWorkerInferenceEngine* engine = nullptr;
        std::optional<double> loadSeconds;
    };
    struct Transcribed {
        ParakeetWorkerTranscriptionResult result;
        ParakeetWorkerOperationTelemetry telemetry;
    };

    double secondsSince(Duration start) const;
    ParakeetWorkerOperationTelemetry telemetry(double queueWait, std::optional<double> load,
                                               std::optional<double> prediction, Duration start, bool warm) const;
    template <class Request>
    void validateRequest(const Request& request) const;
    std::vector<float> validatedSamples(const ParakeetWorkerTranscriptionRequest& request, Duration start, bool warm,
                                        double queueWait) const;
    Loaded ensureEngine(const platform::foundation::UUID& requestID, double loadTimeout, Duration start, bool warm,
                        double queueWait);
    void unloadModels();
    void poison();
    Transcribed performTranscription(const ParakeetWorkerTranscriptionRequest& request, Duration start);
    struct Corrected {
        std::vector<VocabularyCorrectionProposal> proposals;
        ParakeetWorkerOperationTelemetry telemetry;
    };
    Corrected performVocabularyCorrection(const ParakeetWorkerVocabularyRequest& request, Duration start);
    ParakeetWorkerOperationTelemetry performWarmLease(const ParakeetWorkerWarmLeaseRequest& request, Duration start);
    void dropVocabularyEngineIfUnretained(const std::lock_guard<std::mutex>&);

    const platform::foundation::UUID generationID_;
    const int32_t processIdentifier_;
    ParakeetWorkerSerialOperationGate operationGate_;
    const ParakeetEngineFactory engineFactory_;
    const ParakeetVocabularyEngineFactory vocabularyFactory_;
    const std::shared_ptr<ParakeetWorkerHardDeadlineWatchdog> watchdog_;
    const std::shared_ptr<ParakeetWorkerKeepAliveControlling> keepAlive_;
    const std::shared_ptr<const platform::foundation::Clock> clock_;
    platform::log::Logger logger_;

    mutable std::mutex mu_;
    std::unique_ptr<ParakeetWorkerInferenceEngine> engine_;
    std::unique_ptr<ParakeetVocabularyInferenceEngine> vocabularyEngine_;
    ParakeetWorkerState state_ = ParakeetWorkerState::cold;
    std::map<platform::foundation::UUID, platform::foundation::UUID> activeConnectionBindings_;
    std::set<platform::foundation::UUID> revokedConnectionBindingIDs_;
    std::map<platform::foundation::UUID, ConnectionOwner> activeWarmLeases_;
    std::set<platform::foundation::UUID> vocabularyWarmLeases_;
    bool isPoisoned_ = false;
};

}  // namespace velnor
