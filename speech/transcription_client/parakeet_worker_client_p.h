#pragma once

// The state of the transcription worker client and the operations of its
// files. Only the client's own files (and its tests) include this header.
//
// Everything here runs on the client's thread. Coroutines take the state as
// a shared pointer so it lives while they wait; callbacks and timers hold it
// weakly. State is re-read after every co_await.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QPointer>

#include "platform/async/continuation.h"
#include "platform/log/log.h"
#include "speech/transcription_client/parakeet_worker_client.h"

namespace velnor {

// Carries one connection's callbacks onto the client's thread, in the order
// they were delivered. Holds the client weakly; events for a client that is
// gone are dropped.
class ParakeetWorkerCallbackBridge : public std::enable_shared_from_this<ParakeetWorkerCallbackBridge> {
public:
    using Consumer = std::function<void(ParakeetWorkerClient::State&)>;

    ParakeetWorkerCallbackBridge(std::weak_ptr<ParakeetWorkerClient::State> client, QObject* context);

    void forwardReply(ParakeetWireBytes bytes, const UUID& requestID);
    void forwardProxyError(const std::string& localizedDescription, const UUID& requestID);
    void forwardInterruption(const UUID& connectionID);
    void forwardInvalidation(const UUID& connectionID);

private:
    void enqueue(Consumer consume);

    const std::weak_ptr<ParakeetWorkerClient::State> client_;
    std::mutex lock_;  // keeps posting order equal to delivery order
    QPointer<QObject> context_;
};

// A completion that the first of several racing events takes.
template <class T>
class OneShot {
public:
    explicit OneShot(platform::async::Continuation<T> continuation) : continuation_(std::move(continuation)) {}

    template <class... V>
    bool resume(V&&... value) {
        auto taken = take();
        if (!taken) return false;
        taken->resume(std::forward<V>(value)...);
        return true;
    }
    bool resumeThrowing(std::exception_ptr error) {
        auto taken = take();
        if (!taken) return false;
        taken->resumeThrowing(std::move(error));
        return true;
    }

private:
    std::optional<platform::async::Continuation<T>> take() {
        std::lock_guard guard(lock_);
        return std::exchange(continuation_, std::nullopt);
    }
    std::mutex lock_;
    std::optional<platform::async::Continuation<T>> continuation_;
};

using ReplyContinuation = OneShot<ParakeetWireBytes>;
using RetirementContinuation = OneShot<void>;

struct ParakeetWorkerClient::State : std::enable_shared_from_this<ParakeetWorkerClient::State> {
    using Bytes = ParakeetWireBytes;
    using Record = ConnectionRecord;
    using Invoke = std::function<void(ParakeetWorkerRemoteProxy&, Bytes, ParakeetWorkerRemoteProxy::ReplyBlock)>;

    struct PendingRequest {
        UUID id;
        UUID connectionID;
        std::optional<UUID> workerGenerationID;  // absent while the handshake itself is pending
        std::shared_ptr<ReplyContinuation> reply;
    };

    struct PendingRetirement {
        UUID id;
        UUID connectionID;
        UUID workerGenerationID;
        std::shared_ptr<RetirementContinuation> confirmation;
    };

    // Keeps late replies and late connection events from being misread.
    struct LifecycleFence {
        std::set<UUID> confirmedInterruptedConnectionIDs;
        std::map<UUID, ParakeetWorkerClientError> failureByConnectionID;

        std::optional<ParakeetWorkerClientError> failureAfterInvalidation(const UUID& connectionID,
                                                                          const std::optional<UUID>& generation);
        std::optional<ParakeetWorkerClientError> takeFailure(const UUID& connectionID);
        void discardFailure(const UUID& connectionID);
    };

    State(Dependencies dependencies, QObject* context);
    ~State();

    // ---- stored properties
    const UUID clientInstanceID;
    const platform::log::Logger logger;
    std::optional<Record> connectionRecord;
    const std::shared_ptr<ParakeetWorkerTelemetrySink> resourceTelemetry;
    std::optional<PendingRequest> pendingRequest;
    std::optional<PendingRetirement> pendingRetirement;
    bool operationInFlight = false;
    std::deque<std::shared_ptr<OneShot<void>>> operationWaiters;
    bool admissionClosed = false;
    LifecycleFence lifecycleFence;
    bool warmLeaseDesired = false;
    std::optional<UUID> confirmedColdWorkerGenerationID;
    bool confirmedWorkerExit = false;
    bool vocabularyResourcesWanted = false;
    bool recoveryTelemetryPending = false;
    std::optional<UUID> lastInterruptedWorkerGenerationID;
    std::optional<VelnorModelWorkerExitReport> previousSupervisorExitReport;
    std::optional<platform::foundation::Clock::Duration> resourceLoadNotBefore;
    std::optional<UUID> lastResourceExitEventID;
    std::optional<UUID> activePrewarmID;
    // The retirement task of a cancelled prewarm, awaited through its promise.
    std::optional<std::pair<UUID, std::shared_ptr<platform::async::Promise<void>>>> prewarmCancellation;

    const ParakeetWorkerConnectionFactory connectionFactory;
    const Sleep sleep;
    const Now now;
    const ExitReportReader readExitReport;
    QObject* const context;                        // the client's thread
    platform::async::CancellationSource lifetime;  // ends the client's timers with it

    // ---- exclusive operation
    static QCoro::Task<void> acquireExclusiveOperation(std::shared_ptr<State> self);
    void releaseExclusiveOperation();

    // ---- connection, handshake and sending
    static QCoro::Task<Record> boundConnection(std::shared_ptr<State> self);
    static QCoro::Task<Record> handshake(std::shared_ptr<State> self, Record unbound);
    // The request's bytes; a request that cannot be encoded is a protocol violation.
    static Bytes encodedRequest(const std::function<Bytes()>& encode);
    static QCoro::Task<Bytes> send(std::shared_ptr<State> self, Record record, double failSafeSeconds, Invoke invoke,
                                   Bytes request);

    // ---- entry points of the callback bridge and the timers
    void receiveReply(Bytes bytes, const UUID& requestID);
    void proxyReportedError(const UUID& requestID, const std::string& description);
    void connectionInterrupted(const UUID& connectionID);
    void connectionInvalidated(const UUID& connectionID);
    void failSafeExpired(const UUID& requestID);
    void retirementConfirmationExpired(const UUID& retirementID);

    // ---- fenced replies and telemetry
    void reportBoundWorkerGeneration();
    void recordResourceUsage(const UUID& workerGenerationID, int32_t processIdentifier,
                             const std::optional<VelnorModelWorkerResourceUsage>& usage, const Record& record);
    // Admission closes; the error to throw.
    ParakeetWorkerClientError replyViolation(const Record& record);

    // ---- warm leases
    ParakeetWorkerWarmLeaseRequest warmLeaseRequest(const Record& record, ParakeetWorkerLeaseAction action) const;
    static QCoro::Task<ParakeetWorkerWarmLeaseReply> warmLeaseExchange(std::shared_ptr<State> self, Record record,
                                                                       ParakeetWorkerWarmLeaseRequest request,
                                                                       double failSafeSeconds);
    void retireCancelledPrewarm(const UUID& prewarmID, const Record& record);

    // ---- retirement and recovery
    static QCoro::Task<void> requestConfirmedRetirement(std::shared_ptr<State> self, Record record);
    // Always throws.
    static QCoro::Task<void> escalateWorkerFailure(std::shared_ptr<State> self, ParakeetWorkerClientError error,
                                                   Record record);
    static QCoro::Task<void> retireWorkerIfIdle(std::shared_ptr<State> self, ParakeetWorkerWarmLeaseReply reply,
                                                Record record);
    static QCoro::Task<ReconciledFailure> reconcileFailure(std::shared_ptr<State> self, std::exception_ptr error);
    void beginResourceLoadBackoff(const VelnorModelWorkerExitReport& report);
    static QCoro::Task<void> waitOutResourceLoadBackoff(std::shared_ptr<State> self,
                                                        platform::async::CancellationToken token);
    void applyMemoryProof(const VelnorModelWorkerExitReport& report);
};

}  // namespace velnor
