#pragma once

// The diarization child's one runtime: its client bindings, the one
// streaming session, the loaded engine and the state machine every session
// operation passes. Nothing throws to the caller: each refusal or fault is
// a reply whose failure is set. Busy states (loading, appending,
// finalizing, resetting) keep a second operation out while one works.
//
// Thread-safety: any thread may call; state is guarded by one mutex, never
// held while the engine works.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/log/log.h"
#include "speech/records/diarization_records.h"
#include "workers/child/diarization_engine.h"
#include "workers/child/diarization_hard_watchdog.h"
#include "workers/child/diarization_pcm.h"
#include "workers/child/diarization_resource_monitor.h"

namespace velnor {

class DiarizationWorkerRuntime {
public:
    struct Dependencies {
        platform::foundation::UUID generationID = platform::foundation::UUID::random();
        int32_t processIdentifier = 0;
        DiarizationWorkerEngineFactory engineFactory;
        std::shared_ptr<DiarizationWorkerWatchdog> watchdog;
        DiarizationWorkerResourceMonitor::Sampler resourceSampler;
        std::shared_ptr<platform::foundation::Clock> clock;  // durations and the monitor's timer
        // Test runs may lower (never raise) the monitor's memory ceiling.
        std::optional<uint64_t> loweredMemoryCeilingBytes;
        // Test runs may shorten (never lengthen) the hard deadlines.
        std::optional<double> loweredTotalSeconds;
        std::optional<double> loweredNoProgressSeconds;
        // Test runs on loaded machines stretch the hard deadlines by this
        // factor (1 in the product) before any lowering applies.
        double testTimeFactor = 1;
    };

    struct Snapshot {
        DiarizationWorkerState state = DiarizationWorkerState::cold;
        bool isModelLoaded = false;
        std::optional<DiarizationWorkerSessionIdentity> activeSession;
        uint64_t acceptedSampleCount = 0;
        uint64_t nextSequenceNumber = 0;
    };

    explicit DiarizationWorkerRuntime(Dependencies dependencies);
    ~DiarizationWorkerRuntime();

    const platform::foundation::UUID& generationID() const noexcept { return generationID_; }
    int32_t processIdentifier() const noexcept { return processIdentifier_; }
    DiarizationWorkerWatchdog& watchdog() const { return *watchdog_; }

    Snapshot snapshot() const;
    DiarizationWorkerHandshakeReply handshake(const DiarizationWorkerHandshakeRequest& request);
    DiarizationWorkerSessionReply beginSession(const DiarizationWorkerBeginSessionRequest& request);
    DiarizationWorkerSessionReply appendPCM(const DiarizationWorkerAppendPCMRequest& request,
                                            std::span<const uint8_t> pcm);
    DiarizationWorkerSessionReply finalizeSession(const DiarizationWorkerFinalizeSessionRequest& request);
    DiarizationWorkerSessionReply readConfidencePage(const DiarizationWorkerConfidencePageRequest& request);
    DiarizationWorkerSessionReply resetSession(const DiarizationWorkerResetSessionRequest& request);
    DiarizationWorkerSessionReply abortSession(const DiarizationWorkerAbortSessionRequest& request);

private:
    using Duration = platform::foundation::Clock::Duration;
    using Guard = std::unique_lock<std::mutex>;

    struct AppendReceipt {
        uint64_t sequenceNumber = 0;
        uint64_t sampleStart = 0;
        uint32_t sampleCount = 0;
        std::string digestSHA256;
    };
    struct ActiveSession {
        DiarizationWorkerSessionIdentity identity;
        double timelineOffsetSeconds = 0;
        DiarizationWorkerConfiguration configuration;
        DiarizationWorkerSafeguardPolicy safeguards;
        uint64_t acceptedSampleCount = 0;
        uint64_t nextSequenceNumber = 0;
        std::optional<AppendReceipt> lastAppend;
        uint64_t finalizedOutputFrameCount = 0;
        double cumulativeInferenceSeconds = 0;
        std::optional<double> finalizationSeconds;
        Duration startedAt{};
    };
    struct FinalizedSession {
        DiarizationWorkerSessionIdentity identity;
        uint64_t authoritativeSampleCount = 0;
        DiarizationWorkerCoverage coverage;
        std::vector<float> scores;
        DiarizationWorkerTelemetry telemetry;
        DiarizationWorkerConfidenceDescriptor descriptor;
        uint64_t readThroughFrame = 0;
    };

    Duration now() const;
    double secondsSince(Duration start) const;
    void validateEnvelope(const Guard&, const DiarizationWorkerRequestEnvelope& envelope) const;
    void validateActiveAttempt(const Guard&, const DiarizationWorkerSessionIdentity& identity) const;
    void checkAdmission(const DiarizationWorkerSafeguardPolicy& policy) const;
    bool isBusy(const Guard&) const;
    DiarizationWorkerCoverage coverage(const ActiveSession& session) const;
    DiarizationWorkerTelemetry telemetry(const Guard&, const ActiveSession& session,
                                         const std::optional<DiarizationWorkerResourceSummary>& resources) const;
    DiarizationWorkerSessionReply successReply(const Guard&, const DiarizationWorkerRequestEnvelope& envelope,
                                               const DiarizationWorkerSessionIdentity& session) const;
    DiarizationWorkerSessionReply failureReply(const Guard&, const DiarizationWorkerRequestEnvelope& envelope,
                                               const DiarizationWorkerSessionIdentity& session,
                                               const DiarizationWorkerFailure& failure);
    std::shared_ptr<DiarizationWorkerResourceMonitor> makeMonitor(const DiarizationWorkerSafeguardPolicy& policy,
                                                                  const platform::foundation::UUID& requestID) const;
    void dropMonitor(const Guard&);
    void startAcceptingAudio(const Guard&, const ActiveSession& session);
    DiarizationWorkerSessionReply unexpectedFailureReply(Guard& guard, const DiarizationWorkerRequestEnvelope& envelope,
                                                         const DiarizationWorkerSessionIdentity& session,
                                                         bool monitorStarted, DiarizationWorkerFailurePhase phase);
    platform::foundation::UUID arm(const platform::foundation::UUID& requestID,
                                   const DiarizationWorkerSafeguardPolicy& policy);

    const platform::foundation::UUID generationID_;
    const int32_t processIdentifier_;
    const DiarizationWorkerEngineFactory engineFactory_;
    const std::shared_ptr<DiarizationWorkerWatchdog> watchdog_;
    const DiarizationWorkerResourceMonitor::Sampler resourceSampler_;
    const std::shared_ptr<platform::foundation::Clock> clock_;
    const std::optional<uint64_t> loweredMemoryCeilingBytes_;
    const std::optional<double> loweredTotalSeconds_;
    const std::optional<double> loweredNoProgressSeconds_;
    const double testTimeFactor_;
    platform::log::Logger logger_;

    mutable std::mutex mu_;
    DiarizationWorkerState state_ = DiarizationWorkerState::cold;
    std::unique_ptr<DiarizationWorkerInferenceEngine> engine_;
    std::optional<ActiveSession> activeSession_;
    std::optional<FinalizedSession> finalizedSession_;
    std::optional<double> modelLoadSeconds_;
    std::shared_ptr<DiarizationWorkerResourceMonitor> resourceMonitor_;
    std::optional<platform::foundation::UUID> activeRequestID_;
    std::map<platform::foundation::UUID, platform::foundation::UUID> activeConnectionBindings_;
    std::set<platform::foundation::UUID> revokedConnectionBindingIDs_;
};

}  // namespace velnor
