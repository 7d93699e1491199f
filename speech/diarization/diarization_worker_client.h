#pragma once

// The application's one client of the diarization service. It keeps at most
// one connection, proven by a handshake to belong to one worker generation,
// and fences every reply against the request, the client instance, the
// connection binding and the generation it expects.
//
// The client is an actor: its state lives on the thread that created it
// (which runs a Qt event loop) and is touched only there; connection
// callbacks arrive on connection threads and are carried onto that thread
// one at a time, in arrival order. Every timer uses the injected sleep, every
// deadline the injected clock, so tests run on virtual time.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/async/cancellation.h"
#include "platform/foundation/clock.h"
#include "speech/diarization/diarization_recovery_summary.h"
#include "speech/diarization/diarization_worker_client_error.h"
#include "speech/diarization/session_diarization.h"
#include "speech/diarization/diarization_worker_transport.h"

namespace velnor {

class DiarizationWorkerCallbackBridge;

// What the client reports to the application's session resource telemetry
// and product analytics. The defaults record nothing (telemetry off).
class DiarizationWorkerTelemetrySink {
public:
    virtual ~DiarizationWorkerTelemetrySink() = default;
    // The current worker generation of the diarization workload; none when
    // there is no proven connection.
    virtual void noteWorkerGeneration(const std::optional<UUID>& /*generation*/) {}
    // A reply's resource usage, for the diarization workload of that generation.
    virtual void recordWorkerEvent(const VelnorModelWorkerResourceUsage& /*usage*/, const UUID& /*generation*/) {}
    // The event "localModelWorkerLifecycle" with "worker_kind" and
    // "worker_lifecycle_event" ("interruption_observed", "successor_connected").
    virtual void recordWorkerLifecycleEvent(const std::string& /*lifecycleEvent*/) {}
    // The lifecycle event describing a previous generation's exit report.
    virtual void recordExitReport(const VelnorModelWorkerExitReport& /*report*/) {}
    // One diarization operation of the session resource telemetry, by its
    // activity ("preparing", "inference"); ended whether it succeeded or not,
    // stamped with the raw monotonic clock in seconds.
    virtual void beginOperation(const std::string& /*activity*/) {}
    virtual void endOperation(const std::string& /*activity*/, double /*monotonicRawSeconds*/) {}
};

class DiarizationWorkerClient {
public:
    // Suspends for that many seconds; ends with CancellationError when the
    // token is cancelled.
    using Sleep = std::function<QCoro::Task<void>(double seconds, platform::async::CancellationToken token)>;
    // The current instant of the continuous clock.
    using Now = std::function<platform::foundation::Clock::Duration()>;

    struct Dependencies {
        DiarizationWorkerConnectionFactory connectionFactory;
        Sleep sleep;
        Now now;
        std::shared_ptr<DiarizationWorkerTelemetrySink> telemetry;
        // The supervisor's last exit report of the diarization kind, read
        // from disk; none when missing or unreadable. Never written here.
        std::function<std::optional<VelnorModelWorkerExitReport>()> readExitReport;
    };

    // A connection whose handshake proved a worker generation.
    struct ConnectionRecord {
        UUID id;  // the client's own name for the connection; never leaves the process
        std::shared_ptr<DiarizationWorkerConnectionTransport> connection;
        std::shared_ptr<DiarizationWorkerCallbackBridge> callbacks;
        UUID connectionBindingID;
        UUID workerGenerationID;
        int32_t processIdentifier = 0;
        std::optional<VelnorModelWorkerExitReport> previousExitReport;  // handed over by the service
        bool supportsConfirmedRetirement = false;                       // absent in the reply counts as false
    };

    // The production factory, a sleep and a clock on the system clock, and
    // telemetry off.
    static Dependencies defaultDependencies();
    // Call on the thread the client is to live on.
    static std::shared_ptr<DiarizationWorkerClient> create(Dependencies dependencies);
    // The one client of the process, built on first use with the default
    // dependencies; on the main thread.
    static std::shared_ptr<DiarizationWorkerClient> shared();

    ~DiarizationWorkerClient();
    DiarizationWorkerClient(const DiarizationWorkerClient&) = delete;
    DiarizationWorkerClient& operator=(const DiarizationWorkerClient&) = delete;

    const UUID& clientInstanceID() const;

    // The proven connection, starting one (and its handshake, under the given
    // fail-safe time-out) when there is none. Throws DiarizationWorkerClientError
    // or CancellationError.
    QCoro::Task<ConnectionRecord> connectedRecord(double handshakeTimeoutSeconds,
                                                  platform::async::CancellationToken token = {});

    // ---- session operations; each holds the operation gate while it runs.
    // Errors: DiarizationWorkerClientError or CancellationError.
    QCoro::Task<DiarizationWorkerCoverage> beginSession(SessionDiarizationBeginRequest request,
                                                        platform::async::CancellationToken token = {});
    QCoro::Task<DiarizationWorkerCoverage> append(SessionDiarizationAppendRequest request,
                                                  platform::async::CancellationToken token = {});
    QCoro::Task<SessionDiarizationFinalResult> finalizeSession(SessionDiarizationFinalizeRequest request,
                                                               platform::async::CancellationToken token = {});
    QCoro::Task<void> resetSession(SessionDiarizationResetRequest request,
                                   platform::async::CancellationToken token = {});
    QCoro::Task<void> abortSession(SessionDiarizationAbortRequest request,
                                   platform::async::CancellationToken token = {});

    // ---- worker generations
    QCoro::Task<SessionDiarizationWorkerRetirementOutcome> retireWorker(
        SessionDiarizationWorkerRetirementRequest request, platform::async::CancellationToken token = {});
    // Classifies the error a session operation threw and, where it can,
    // completes the recovery; never throws.
    QCoro::Task<DiarizationWorkerRecoveryResult> recoverWorker(std::exception_ptr error,
                                                               platform::async::CancellationToken token = {});
    // The last recovery's outcome when it concerned exactly this attempt.
    std::optional<DiarizationWorkerRecoveryDiagnostic> recoveryDiagnostic(
        const DiarizationWorkerSessionIdentity& identity) const;

    // Checks a handshake reply against the request sent; throws
    // protocolViolation at the first miss.
    static DiarizationWorkerHandshakeIdentity validateHandshakeReply(const DiarizationWorkerHandshakeReply& reply,
                                                                     const DiarizationWorkerHandshakeRequest& request);

    // The client's state, declared in the private header of the client's
    // own files.
    struct State;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    explicit DiarizationWorkerClient(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velnor
