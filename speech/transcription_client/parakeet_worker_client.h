#pragma once

// The application's one client of the transcription service. It opens the
// connection on first use, binds it to one worker generation by a
// handshake, sends one request at a time under a fail-safe timer, fences
// every reply against the request, client, connection binding and
// generation it expects, retires generations that must be restarted, and
// refuses all further work once the end of a generation cannot be confirmed
// (its admission closes until the application is relaunched).
//
// The client is an actor: its state lives on the thread that created it
// (which runs a Qt event loop) and is touched only there. Connection
// callbacks arrive on connection threads and are carried onto that thread
// in the order the connection delivered them. Timers sleep through the
// injected sleep and read the injected clock, so tests run on virtual time.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/clock.h"
#include "speech/transcription_client/parakeet_reply_fence.h"
#include "speech/transcription_client/parakeet_worker_client_error.h"
#include "speech/transcription_client/parakeet_worker_transport.h"

namespace velnor {

class ParakeetWorkerCallbackBridge;

// What the client reports to session resource telemetry and product
// analytics. The defaults record nothing (telemetry off).
class ParakeetWorkerTelemetrySink {
public:
    enum class Activity { preparing, inference };
    virtual ~ParakeetWorkerTelemetrySink() = default;
    // Whether session resource telemetry is on; when off the bound
    // generation is not reported at all.
    virtual bool isEnabled() const { return false; }
    // The bound generation of the transcription workload; none when unbound.
    virtual void noteWorkerGeneration(const std::optional<UUID>& /*generation*/) {}
    // A fenced reply's resource usage, for the transcription workload.
    virtual void recordWorkerEvent(const VelnorModelWorkerResourceUsage& /*usage*/, const UUID& /*generation*/) {}
    // A transcription-workload operation; finished exactly once.
    virtual uint64_t beginOperation(Activity /*activity*/) { return 0; }
    virtual void finishOperation(uint64_t /*operation*/) {}
    // "local_model_worker_lifecycle" with "worker_kind" = "parakeet" and this
    // "worker_lifecycle_event".
    virtual void recordWorkerLifecycleEvent(const std::string& /*lifecycleEvent*/) {}
    // "successor_connected" described by the previous generation's exit report.
    virtual void recordExitReport(const VelnorModelWorkerExitReport& /*report*/) {}
};

// The error a failure reconciliation settled on (a task cannot yield a bare
// exception_ptr).
struct ReconciledFailure {
    std::exception_ptr error;
};

class ParakeetWorkerClient {
public:
    // Suspends for that many seconds; ends with CancellationError when the
    // token is cancelled.
    using Sleep = std::function<QCoro::Task<void>(double seconds, platform::async::CancellationToken token)>;
    // The current instant of the continuous clock.
    using Now = std::function<platform::foundation::Clock::Duration()>;
    // The transcription worker's exit report as the supervisor left it on
    // disk; none when it cannot be read.
    using ExitReportReader = std::function<std::optional<VelnorModelWorkerExitReport>()>;

    struct Dependencies {
        ParakeetWorkerConnectionFactory connectionFactory;
        Sleep sleep;
        Now now;
        ExitReportReader readExitReport;
        std::shared_ptr<ParakeetWorkerTelemetrySink> telemetry;
    };

    // A connection and what its handshake bound.
    struct ConnectionRecord {
        UUID id;  // names the connection in every event; never leaves the process
        std::shared_ptr<ParakeetWorkerConnectionTransport> connection;
        std::shared_ptr<ParakeetWorkerCallbackBridge> callbackBridge;
        UUID connectionBindingID;
        UUID warmLeaseID;
        UUID workerGenerationID;  // the unset identity until bound
        int32_t processIdentifier = 0;
    };

    // The production factory, sleeps and clock on the system clock, the
    // supervisor's exit-report file, and telemetry off.
    static Dependencies defaultDependencies();
    // Call on the thread the client is to live on.
    static std::shared_ptr<ParakeetWorkerClient> create(Dependencies dependencies);
    // The one client of the process, made on first use and never released.
    static std::shared_ptr<ParakeetWorkerClient> shared();

    ~ParakeetWorkerClient();
    ParakeetWorkerClient(const ParakeetWorkerClient&) = delete;
    ParakeetWorkerClient& operator=(const ParakeetWorkerClient&) = delete;

    const UUID& clientInstanceID() const;

    // The exclusive operation: one holder at a time, waiters in arrival order.
    QCoro::Task<void> acquireExclusiveOperation();
    void releaseExclusiveOperation();

    // The bound connection; opens one and shakes hands when none is bound.
    QCoro::Task<ConnectionRecord> boundConnection();

    // The caller holds the exclusive operation around these two and hands a
    // thrown error to reconcileFailure before reporting it.
    QCoro::Task<ParakeetWorkerValidatedResult> transcribe(std::vector<float> samples, double sampleRate,
                                                          ParakeetTranscriptionExecutionIdentity identity,
                                                          std::optional<ParakeetWorkerFaultInjection> faultInjection,
                                                          ParakeetWorkerDeadlinePolicy deadlines,
                                                          platform::async::CancellationToken token = {});
    QCoro::Task<std::vector<VocabularyCorrectionProposal>> correctVocabulary(
        std::vector<float> samples, double sampleRate, ParakeetTranscriptionExecutionIdentity identity,
        std::vector<VocabularySourceWord> words, std::optional<ParakeetWorkerFaultInjection> faultInjection,
        platform::async::CancellationToken token = {});

    // Warm leases and prewarm; they take the exclusive operation themselves.
    QCoro::Task<void> prewarm(bool backgroundPreparation, ParakeetWorkerDeadlinePolicy deadlines,
                              platform::async::CancellationToken token = {});
    QCoro::Task<void> acquireWarmLease(platform::async::CancellationToken token = {});  // never throws
    QCoro::Task<void> releaseWarmLease();                                              // never throws
    QCoro::Task<void> setVocabularyResourcesWanted(bool wanted);                       // never throws
    // true: the bound generation is confirmed cold with no leases; false: no
    // worker is bound and its exit is confirmed; none: neither is confirmed.
    std::optional<bool> confirmedColdState() const;

    // The error to report for a failure: a plain worker exit may turn out to
    // be a memory-safeguard exit once the supervisor's report is read.
    QCoro::Task<ReconciledFailure> reconcileFailure(std::exception_ptr error);

    // The client's state, declared in the private header of the client's files.
    struct State;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    explicit ParakeetWorkerClient(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velnor
