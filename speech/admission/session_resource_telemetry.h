#pragma once

// Watches the machine's resources for each session from its capture start to
// the end of its transcription and reports "session_resource_summary"
// events. All state lives on one serial queue; every operation only posts
// work there and returns, so no caller ever waits for telemetry.
//
// Sampling runs while any run exists: once a second (pressure and thermal
// state every time; the costlier resource reading at most every 10 s, or
// every 1 s when forced). Linux has no memory-pressure event source, so the
// once-a-second sample is what notices a change of level.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/diarization_deferral.h"
#include "platform/foundation/uuid.h"
#include "speech/admission/session_resource_tracker.h"

namespace platform::foundation {
class Clock;
}
namespace platform::system {
class SystemInfo;
}

namespace velnor {

class ProductAnalyticsSink;

class SessionResourceTelemetry {
public:
    using Phase = SessionResourcePhase;
    using Workload = LocalSpeechWorkload;
    using Activity = SessionResourceActivity;
    using Reason = SessionResourceSummaryReason;
    // Receives every summary, on the telemetry's queue.
    using Emit = std::function<void(const std::string& name, const AnalyticsProperties& properties)>;
    using Plausibility = std::function<bool(const VelnorModelWorkerResourceReport& report, double now)>;

    struct Sources {
        std::shared_ptr<platform::foundation::Clock> clock;  // null: the system clock (its raw monotonic reading)
        std::shared_ptr<const platform::system::SystemInfo> system;  // null: the live machine
        std::string buildNumber = "unknown";
        Plausibility isPlausible;  // empty: reports whose window is ordered and not in the future
    };

    struct Operation {
        platform::foundation::UUID id;
    };

    SessionResourceTelemetry(bool enabled, Emit emitEvent, Sources sources);

    // The shared instance's emit: a summary goes to analytics only when it
    // passes its validation, and is dropped silently otherwise.
    static Emit analyticsEmit(std::shared_ptr<ProductAnalyticsSink> analytics);
    ~SessionResourceTelemetry();
    SessionResourceTelemetry(const SessionResourceTelemetry&) = delete;
    SessionResourceTelemetry& operator=(const SessionResourceTelemetry&) = delete;

    bool isEnabled() const noexcept;
    double now() const;  // seconds of the raw monotonic clock

    void beginRun(const platform::foundation::UUID& sessionID, std::string mode, std::string origin,
                  RecordingCaptureTelemetryBackend captureBackend, bool resumeExisting, double requestedAt);
    void setRunPhase(Phase phase, const platform::foundation::UUID& sessionID);
    void noteDeferral(std::optional<SessionDiarizationMemoryDeferralTrigger> trigger, const platform::foundation::UUID& sessionID);
    void recordDiarizationBacklog(const platform::foundation::UUID& sessionID, double seconds);
    void finishRun(const platform::foundation::UUID& sessionID, Reason reason);
    void finishAllRuns();

    Operation beginOperation(Workload workload, Activity activity);
    void finishOperation(const Operation& operation);
    void record(const Operation& operation);

    void recordWorkerEvent(const std::optional<VelnorModelWorkerResourceUsage>& usage, Workload workload,
                           const platform::foundation::UUID& workerGeneration);
    void noteWorkerGeneration(const std::optional<platform::foundation::UUID>& generation, Workload workload);

    // Waits until everything posted so far has run (tests, shutdown).
    void flush();
    // Runs on the queue: how many runs exist, and whether sampling runs.
    size_t runCount();
    bool isSampling();

    struct State;

private:
    bool enabled_;
    std::shared_ptr<State> state_;
};

}  // namespace velnor
