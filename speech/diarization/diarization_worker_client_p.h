#pragma once

// The state of the diarization worker client and the operations of its
// files. Only the client's own files (and its tests) include this header.
//
// Everything here runs on the client's thread. Coroutines take the state
// as a shared pointer so it lives while they wait; callbacks and timers hold
// it weakly, so a callback that arrives after the client is gone does
// nothing. State is re-read after every co_await.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/cancellation.h"
#include "platform/async/shared_task.h"
#include "platform/log/log.h"
#include "speech/diarization/diarization_session_reply_validator.h"
#include "speech/diarization/diarization_worker_client.h"
#include "speech/diarization/diarization_worker_plumbing.h"

class QObject;

namespace velnor {

// One per connection: carries that connection's callbacks into the client,
// in arrival order. Holds the client weakly.
class DiarizationWorkerCallbackBridge : public std::enable_shared_from_this<DiarizationWorkerCallbackBridge> {
public:
    using Consumer = std::function<void(DiarizationWorkerClient::State&)>;

    DiarizationWorkerCallbackBridge(std::weak_ptr<DiarizationWorkerClient::State> client, QObject* context);

    // Runs consume on the client's thread when its turn comes, unless the
    // bridge or the client is gone by then. Returns at once.
    void deliver(Consumer consume);
    // The three shapes of delivery.
    void deliverReply(const UUID& connectionID, const UUID& requestID, DiarizationWireBytes bytes);
    void deliverInterruption(const UUID& connectionID);
    void deliverInvalidation(const UUID& connectionID);
    void deliverProxyError(const UUID& connectionID, std::string localizedDescription);

    const std::weak_ptr<DiarizationWorkerClient::State> client;
    DiarizationWorkerCallbackSequencer sequencer;
};

struct DiarizationWorkerClient::State : std::enable_shared_from_this<DiarizationWorkerClient::State> {
    using Identity = DiarizationWorkerSessionIdentity;
    using Failure = DiarizationWorkerRecoveryFailure;
    using Operation = DiarizationRecoveryOperation;
    using Reason = DiarizationWorkerRecoveryReason;
    using Bytes = DiarizationWireBytes;
    using Transport = DiarizationWorkerConnectionTransport;
    using Bridge = DiarizationWorkerCallbackBridge;

    // A connection whose handshake is in flight.
    struct ProvisionalConnection {
        UUID id;
        std::shared_ptr<Transport> connection;
        std::shared_ptr<Bridge> callbacks;
        UUID connectionBindingID;
    };

    // The worker session that is accepting audio.
    struct LocalSession {
        Identity identity;
        double timelineOffsetSeconds = 0;
        uint64_t acceptedSampleCount = 0;
        uint64_t nextSequenceNumber = 0;
    };

    // The last session finalised on the worker, kept so that a repeated
    // finalise answers the same result.
    struct FinalizedLocalSession {
        Identity identity;
        uint64_t authoritativeSampleCount = 0;
        SessionDiarizationFinalResult result;
    };

    // The one request in flight: a handshake or a session request.
    struct PendingRequest {
        UUID requestID;
        UUID connectionID;
        std::optional<UUID> workerGenerationID;  // absent only for a handshake
        std::shared_ptr<DataContinuation> continuation;
        Operation operation = Operation::none;
    };

    // The confirmed retirement in flight.
    struct PendingRetirement {
        UUID id;
        UUID connectionID;
        UUID workerGenerationID;
        std::shared_ptr<VoidContinuation> continuation;
        DiarizationWorkerRetirementRequest request;
    };

    struct QuarantinedConnection {
        std::optional<UUID> generationID;  // absent when no handshake completed
        std::shared_ptr<Transport> connection;
        Operation operation = Operation::none;
    };

    // At most one proven worker exit that no caller has been told about.
    struct LifecycleFence {
        struct Confirmation {
            std::optional<UUID> generationID;
            bool operator==(const Confirmation&) const = default;
        };
        std::optional<Confirmation> unreportedConfirmation;
    };

    struct Lifecycle {
        enum class Case { connecting, ready, retiring, quarantined, recovering, blocked, idle };
        Case state = Case::idle;
        UUID connectionID;              // connecting, ready, retiring
        std::optional<Failure> failure;  // quarantined, recovering, blocked

        static Lifecycle with(Case state, const UUID& connectionID) { return {state, connectionID, std::nullopt}; }
        static Lifecycle failed(Case state, Failure failure) { return {state, UUID(), std::move(failure)}; }
        bool isFailureState() const noexcept {
            return state == Case::quarantined || state == Case::recovering || state == Case::blocked;
        }
        // The recovery failure of the lifecycle, none outside the failure states.
        const Failure* recoveryFailure() const noexcept { return isFailureState() ? &*failure : nullptr; }
        bool operator==(const Lifecycle&) const = default;
    };

    State(DiarizationWorkerClient::Dependencies dependencies, QObject* context);
    ~State();

    // ---- stored properties, in declaration order
    const UUID clientInstanceID;
    const platform::log::Logger logger;
    std::optional<ConnectionRecord> connectionRecord;
    const std::shared_ptr<DiarizationWorkerTelemetrySink> resourceTelemetry;
    std::optional<ProvisionalConnection> provisionalConnection;
    std::optional<LocalSession> activeSession;
    std::optional<FinalizedLocalSession> finalizedLocalSession;
    std::optional<Identity> retirementEligibleSession;
    std::optional<PendingRequest> pendingRequest;
    std::optional<PendingRetirement> pendingRetirement;
    std::map<UUID, UUID> unprovenTerminationGraceByConnectionID;
    LifecycleFence lifecycleFence;
    Lifecycle lifecycle;
    std::vector<std::pair<UUID, QuarantinedConnection>> quarantinedConnections;  // in the order they came
    std::optional<UUID> operationOwner;
    std::deque<std::pair<UUID, std::shared_ptr<VoidContinuation>>> operationWaiters;
    std::optional<Identity> operationSession;
    std::optional<Identity> lastInterruptedSession;
    std::optional<platform::async::SharedTask<void>> retirementTask;
    std::optional<Identity> retirementTaskSession;
    std::optional<Identity> lastRetiredSession;
    const DiarizationWorkerConnectionFactory connectionFactory;
    const DiarizationWorkerClient::Sleep sleep;
    const DiarizationWorkerClient::Now now;
    bool recoveryTelemetryPending = false;
    std::optional<platform::async::SharedTask<void>> recoveryTask;
    std::optional<Failure> lastRecoveredFailure;
    std::optional<DiarizationWorkerRecoveryDiagnostic> lastRecoveryDiagnostic;
    std::optional<VelnorModelWorkerExitReport> directRetirementProof;
    const std::function<std::optional<VelnorModelWorkerExitReport>()> readExitReport;

    QObject* const context;                       // the client's thread
    platform::async::CancellationSource lifetime;  // ends the client's timers with it

    // ---- connection start and handshake
    static QCoro::Task<ConnectionRecord> connectedRecord(std::shared_ptr<State> self, double handshakeTimeoutSeconds,
                                                         platform::async::CancellationToken token);
    // Throws recoveryRequired when the lifecycle holds a failure and is not
    // recovering.
    void checkRecoveryGate() const;
    void reportWorkerGeneration();
    std::optional<LifecycleFence::Confirmation> takeUnreportedConfirmation();

    // ---- request transport
    using Invoke = std::function<void(DiarizationWorkerRemoteProxy&, DiarizationWorkerRemoteProxy::ReplyBlock)>;
    using SessionInvoke =
        std::function<void(DiarizationWorkerRemoteProxy&, Bytes encoded, DiarizationWorkerRemoteProxy::ReplyBlock)>;

    static QCoro::Task<Bytes> send(std::shared_ptr<State> self, UUID requestID, UUID connectionID,
                                   std::optional<UUID> workerGenerationID, std::shared_ptr<Transport> connection,
                                   std::shared_ptr<Bridge> callbacks, Operation operation, double timeoutSeconds,
                                   Invoke invoke, platform::async::CancellationToken token);

    // One per session request record; none when the record cannot be encoded.
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerBeginSessionRequest& request);
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerAppendPCMRequest& request);
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerFinalizeSessionRequest& request);
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerConfidencePageRequest& request);
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerResetSessionRequest& request);
    static std::optional<Bytes> encodeRequest(const DiarizationWorkerAbortSessionRequest& request);

    // The remote call of a session operation; the append carries its samples.
    static SessionInvoke invokeFor(Operation operation, Bytes pcmFloat32LittleEndian = {});

    template <class Request>
    static QCoro::Task<DiarizationWorkerSessionReply> sendSessionRequest(
        std::shared_ptr<State> self, const Request& request, Operation operation,
        std::optional<Identity> expectedSession, std::optional<Identity> expectedFailureSession,
        ConnectionRecord record, SessionInvoke invoke, platform::async::CancellationToken token) {
        return sendEncodedSessionRequest(std::move(self), encodeRequest(request), request.envelope, operation,
                                         std::move(expectedSession), std::move(expectedFailureSession),
                                         std::move(record), std::move(invoke), std::move(token));
    }
    static QCoro::Task<DiarizationWorkerSessionReply> sendEncodedSessionRequest(
        std::shared_ptr<State> self, std::optional<Bytes> encoded, DiarizationWorkerRequestEnvelope envelope,
        Operation operation, std::optional<Identity> expectedSession, std::optional<Identity> expectedFailureSession,
        ConnectionRecord record, SessionInvoke invoke, platform::async::CancellationToken token);

    template <class Reply>
    void recordWorkerResourceUsage(const Reply& reply, const ConnectionRecord& record) {
        recordWorkerResourceUsage(reply.workerGenerationID, reply.processIdentifier, reply.resourceUsage, record);
    }
    void recordWorkerResourceUsage(const UUID& workerGenerationID, int32_t processIdentifier,
                                   const std::optional<VelnorModelWorkerResourceUsage>& usage,
                                   const ConnectionRecord& record);

    // While installed, a cancellation of token ends the pending request
    // (connectionID, requestID) through requestCancelled.
    platform::async::CancellationRegistration cancellationHook(const platform::async::CancellationToken& token,
                                                               const UUID& connectionID, const UUID& requestID);

    // ---- reply routing and lifecycle signals
    void handleSessionReply(const UUID& connectionID, const UUID& requestID, Bytes bytes);
    void handleInterruption(const UUID& connectionID);
    void handleLifecycleSignal(const UUID& connectionID, Reason reason, const std::string& message);
    void terminationGraceElapsed(const UUID& connectionID, const UUID& graceToken, Reason reason);
    void requestTimedOut(const UUID& connectionID, const UUID& requestID);
    void requestCancelled(const UUID& connectionID, const UUID& requestID);
    // A begin that ends after its caller was cancelled leaves its connection
    // in recovery unless something else already dealt with it.
    void requireRecoveryAfterCancelledBegin(const Identity& beginIdentity,
                                            const platform::async::CancellationToken& token);

    // ---- quarantine (the parts the channel rests on)
    bool isTrackedConnection(const UUID& connectionID) const;
    std::optional<UUID> workerGenerationID(const UUID& connectionID) const;
    Failure requireRecovery(const UUID& connectionID, Reason reason, std::optional<Operation> operation = std::nullopt);
    void invalidateQuarantinedConnections();
    std::vector<std::shared_ptr<Transport>> quarantinedTransports() const;
    QuarantinedConnection* quarantinedConnection(const UUID& connectionID);
    const QuarantinedConnection* quarantinedConnection(const UUID& connectionID) const;
    // The session the client is working on: the active one, else the one a
    // retirement is for, else the one eligible for retirement, else the
    // operation's.
    std::optional<Identity> currentSession() const;

    // ---- operation gate and shared-task waiting
    static QCoro::Task<UUID> acquireOperation(std::shared_ptr<State> self, platform::async::CancellationToken token);
    void releaseOperation(const UUID& owner);
    void cancelOperationWaiter(const UUID& owner);
    // Waits for a shared task; a cancelled caller stops waiting, the task
    // goes on.
    static QCoro::Task<void> waitForSharedTask(std::shared_ptr<State> self, platform::async::SharedTask<void> task,
                                               platform::async::CancellationToken token);

    // ---- session operations (bodies; the public entry steps hold the gate)
    static QCoro::Task<DiarizationWorkerCoverage> beginBody(std::shared_ptr<State> self,
                                                            SessionDiarizationBeginRequest request,
                                                            platform::async::CancellationToken token);
    static QCoro::Task<DiarizationWorkerCoverage> appendBody(std::shared_ptr<State> self,
                                                             SessionDiarizationAppendRequest request,
                                                             platform::async::CancellationToken token);
    static QCoro::Task<void> resetBody(std::shared_ptr<State> self, SessionDiarizationResetRequest request,
                                       platform::async::CancellationToken token);
    static QCoro::Task<SessionDiarizationFinalResult> finalizeBody(std::shared_ptr<State> self,
                                                                   SessionDiarizationFinalizeRequest request,
                                                                   platform::async::CancellationToken token);
    static QCoro::Task<void> abortActiveSession(std::shared_ptr<State> self, Identity identity,
                                                platform::async::CancellationToken token);
    void finishLocally(const Identity& identity);

    // ---- retirement and proof of exit
    static QCoro::Task<void> beginSharedRetirement(std::shared_ptr<State> self, ConnectionRecord record,
                                                   platform::async::CancellationToken token = {});
    static QCoro::Task<void> performConfirmedRetirement(std::shared_ptr<State> self, ConnectionRecord record);
    void handleRetirementReply(const UUID& connectionID, const UUID& requestID, Bytes bytes);
    void retirementTimedOut(const UUID& requestID);
    // Returns once the exit of the quarantined generations is proven; throws
    // recoveryRequired (retirementUnconfirmed) when it is not by the deadline.
    static QCoro::Task<void> confirmQuarantinedExit(std::shared_ptr<State> self,
                                                    std::optional<platform::foundation::Clock::Duration> deadline);
    // The supervisor's report, when it is a version-1 report.
    std::optional<VelnorModelWorkerExitReport> supervisorExitReport() const;
    static bool isResourceSafeguardExit(const VelnorModelWorkerExitReport& report,
                                        const std::optional<UUID>& generationID);

    // ---- recovery
    static QCoro::Task<void> recover(std::shared_ptr<State> self, Failure failure,
                                     platform::async::CancellationToken token);
    static QCoro::Task<void> runRecovery(std::shared_ptr<State> self, Failure failure);
    static QCoro::Task<DiarizationWorkerRecoveryResult> classifyForRecovery(std::shared_ptr<State> self,
                                                                           std::exception_ptr error,
                                                                           platform::async::CancellationToken token);
    double secondsUntil(platform::foundation::Clock::Duration deadline) const;

    // ---- finalised scores: reads the pages of a finalize reply's
    // descriptor on the record's connection and assembles them
    static QCoro::Task<DiarizationWorkerResult> readConfidenceTimeline(
        std::shared_ptr<State> self, ConnectionRecord record, Identity identity,
        DiarizationWorkerSessionReply finalizeReply, uint64_t authoritativeSampleCount, double timelineOffsetSeconds,
        platform::async::CancellationToken token);
};

}  // namespace velnor
