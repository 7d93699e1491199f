// Connection and serial calls of the transcription worker client: the
// callback bridge, the exclusive operation, opening and binding a
// connection, sending one request under its fail-safe timer, and what
// replies, proxy errors, interruptions, invalidations and expired timers do.

#include <QMetaObject>
#include <QObject>
#include <QScopeGuard>

#include <chrono>

#include "platform/async/sleep.h"
#include "platform/async/thread.h"
#include "speech/records/wire_coding.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"
#include "workers/supervisor/exit_report.h"
#include "speech/worker_connection/weak_sleep.h"

namespace velnor {

namespace {

using platform::async::CancellationSource;
using platform::async::CancellationToken;
using platform::async::Promise;
using ClientError = ParakeetWorkerClientError;
using State = ParakeetWorkerClient::State;

constexpr double kHandshakeFailSafeSeconds = 15;
constexpr double kLeaseFailSafeSeconds = 195;

platform::foundation::Clock::Duration durationOf(double seconds) {
    return std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(seconds));
}

// Sleeps the fail-safe time, then ends the request if it is still pending.
// Ends quietly when the client ends or the request has its answer.
QCoro::Task<void> runFailSafeTimer(std::weak_ptr<State> weak, UUID requestID, double seconds,
                                   CancellationToken answered) {
    auto slept = sleepHoldingWeakly(weak, seconds, std::move(answered));
    if (!co_await slept) co_return;
    if (auto self = weak.lock()) self->failSafeExpired(requestID);
}

}  // namespace

// ------------------------------------------------------------------ bridge

ParakeetWorkerCallbackBridge::ParakeetWorkerCallbackBridge(std::weak_ptr<State> client, QObject* context)
    : client_(std::move(client)), context_(context) {}

void ParakeetWorkerCallbackBridge::enqueue(Consumer consume) {
    if (client_.expired()) return;
    std::weak_ptr<ParakeetWorkerCallbackBridge> weakBridge = weak_from_this();
    std::lock_guard guard(lock_);
    QObject* context = context_.data();
    if (!context) return;
    QMetaObject::invokeMethod(
        context,
        [weakBridge, consume = std::move(consume)] {
            auto bridge = weakBridge.lock();
            if (!bridge) return;
            if (auto state = bridge->client_.lock()) consume(*state);
        },
        Qt::QueuedConnection);
}

void ParakeetWorkerCallbackBridge::forwardReply(ParakeetWireBytes bytes, const UUID& requestID) {
    enqueue([bytes = std::move(bytes), requestID](State& state) mutable {
        state.receiveReply(std::move(bytes), requestID);
    });
}

void ParakeetWorkerCallbackBridge::forwardProxyError(const std::string& description, const UUID& requestID) {
    enqueue([description, requestID](State& state) { state.proxyReportedError(requestID, description); });
}

void ParakeetWorkerCallbackBridge::forwardInterruption(const UUID& connectionID) {
    enqueue([connectionID](State& state) { state.connectionInterrupted(connectionID); });
}

void ParakeetWorkerCallbackBridge::forwardInvalidation(const UUID& connectionID) {
    enqueue([connectionID](State& state) { state.connectionInvalidated(connectionID); });
}

// ------------------------------------------------------------ construction

State::State(Dependencies dependencies, QObject* context)
    : clientInstanceID(UUID::random()),
      logger(std::string(platform::log::kDefaultSubsystem), "ParakeetWorkerClient"),
      resourceTelemetry(dependencies.telemetry ? std::move(dependencies.telemetry)
                                               : std::make_shared<ParakeetWorkerTelemetrySink>()),
      connectionFactory(std::move(dependencies.connectionFactory)),
      sleep(std::move(dependencies.sleep)),
      now(std::move(dependencies.now)),
      readExitReport(std::move(dependencies.readExitReport)),
      context(context) {}

State::~State() { lifetime.cancel(); }

ParakeetWorkerClient::ParakeetWorkerClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
ParakeetWorkerClient::~ParakeetWorkerClient() = default;

ParakeetWorkerClient::Dependencies ParakeetWorkerClient::defaultDependencies() {
    Dependencies dependencies;
    dependencies.connectionFactory = [](ParakeetWorkerConnectionCallbacks callbacks) {
        return makeParakeetXPCConnection(std::move(callbacks));
    };
    dependencies.sleep = [](double seconds, CancellationToken token) {
        return platform::async::sleepFor(durationOf(seconds), std::move(token));
    };
    dependencies.now = [] { return platform::foundation::SystemClock::shared()->continuous(); };
    dependencies.readExitReport = []() -> std::optional<VelnorModelWorkerExitReport> {
        try {
            return VelnorModelWorkerExitReportStore(VelnorModelWorkerKind::parakeet).read();
        } catch (...) {
            return std::nullopt;  // an unusable folder counts as no report
        }
    };
    return dependencies;
}

std::shared_ptr<ParakeetWorkerClient> ParakeetWorkerClient::create(Dependencies dependencies) {
    auto state = std::make_shared<State>(std::move(dependencies), platform::async::detail::currentThreadContext());
    return std::shared_ptr<ParakeetWorkerClient>(new ParakeetWorkerClient(std::move(state)));
}

std::shared_ptr<ParakeetWorkerClient> ParakeetWorkerClient::shared() {
    platform::async::assertMainThread();
    static std::shared_ptr<ParakeetWorkerClient> client = create(defaultDependencies());
    return client;
}

const UUID& ParakeetWorkerClient::clientInstanceID() const { return state_->clientInstanceID; }

QCoro::Task<void> ParakeetWorkerClient::acquireExclusiveOperation() {
    return State::acquireExclusiveOperation(state_);
}
void ParakeetWorkerClient::releaseExclusiveOperation() { state_->releaseExclusiveOperation(); }

QCoro::Task<ParakeetWorkerClient::ConnectionRecord> ParakeetWorkerClient::boundConnection() {
    return State::boundConnection(state_);
}

QCoro::Task<ReconciledFailure> ParakeetWorkerClient::reconcileFailure(std::exception_ptr error) {
    return State::reconcileFailure(state_, std::move(error));
}

// ----------------------------------------------------- exclusive operation

QCoro::Task<void> State::acquireExclusiveOperation(std::shared_ptr<State> self) {
    if (!self->operationInFlight) {
        self->operationInFlight = true;
        co_return;
    }
    Promise<void> turn;
    self->operationWaiters.push_back(std::make_shared<OneShot<void>>(turn.continuation()));
    co_await turn;
}

void State::releaseExclusiveOperation() {
    if (operationWaiters.empty()) {
        operationInFlight = false;
        return;
    }
    auto next = std::move(operationWaiters.front());
    operationWaiters.pop_front();
    next->resume();  // the gate passes straight to the oldest waiter
}

// ------------------------------------------------------------------- fence

std::optional<ParakeetWorkerClientError> State::LifecycleFence::failureAfterInvalidation(
    const UUID& connectionID, const std::optional<UUID>& generation) {
    if (confirmedInterruptedConnectionIDs.erase(connectionID) > 0) return std::nullopt;
    auto failure = ClientError::terminationUnconfirmed(generation);
    failureByConnectionID.insert_or_assign(connectionID, failure);
    return failure;
}

std::optional<ParakeetWorkerClientError> State::LifecycleFence::takeFailure(const UUID& connectionID) {
    const auto it = failureByConnectionID.find(connectionID);
    if (it == failureByConnectionID.end()) return std::nullopt;
    auto failure = std::move(it->second);
    failureByConnectionID.erase(it);
    return failure;
}

void State::LifecycleFence::discardFailure(const UUID& connectionID) { failureByConnectionID.erase(connectionID); }

// -------------------------------------------------------------- telemetry

void State::reportBoundWorkerGeneration() {
    if (!resourceTelemetry->isEnabled()) return;
    std::optional<UUID> generation;
    if (connectionRecord && connectionRecord->processIdentifier >= 1)
        generation = connectionRecord->workerGenerationID;
    resourceTelemetry->noteWorkerGeneration(generation);
}

void State::recordResourceUsage(const UUID& workerGenerationID, int32_t processIdentifier,
                                const std::optional<VelnorModelWorkerResourceUsage>& usage, const Record& record) {
    if (!connectionRecord || connectionRecord->id != record.id) return;
    if (workerGenerationID != record.workerGenerationID || processIdentifier != record.processIdentifier) return;
    if (usage) resourceTelemetry->recordWorkerEvent(*usage, record.workerGenerationID);
}

ParakeetWorkerClientError State::replyViolation(const Record& record) {
    admissionClosed = true;
    return ClientError::terminationUnconfirmed(record.workerGenerationID);
}

// -------------------------------------------------------------- connection

QCoro::Task<State::Record> State::boundConnection(std::shared_ptr<State> self) {
    if (self->admissionClosed) throw ClientError::inferenceAdmissionClosed();
    // A copy: co_return of an lvalue moves from it.
    if (self->connectionRecord) co_return Record(*self->connectionRecord);

    self->confirmedWorkerExit = false;
    Record unbound;
    unbound.id = UUID::random();
    unbound.connectionBindingID = UUID::random();
    unbound.callbackBridge = std::make_shared<ParakeetWorkerCallbackBridge>(self, self->context);
    ParakeetWorkerConnectionCallbacks callbacks;
    callbacks.interrupted = [bridge = unbound.callbackBridge, id = unbound.id] { bridge->forwardInterruption(id); };
    callbacks.invalidated = [bridge = unbound.callbackBridge, id = unbound.id] { bridge->forwardInvalidation(id); };
    unbound.connection = self->connectionFactory(std::move(callbacks));
    if (!unbound.connection) throw ClientError::serviceUnavailable("The service proxy could not be created.");
    unbound.warmLeaseID = UUID::random();
    unbound.workerGenerationID = kParakeetWorkerUnsetIdentity;
    unbound.processIdentifier = 0;
    co_return co_await handshake(self, std::move(unbound));
}

State::Bytes State::encodedRequest(const std::function<Bytes()>& encode) {
    try {
        return encode();
    } catch (const std::exception&) {
        throw ClientError::protocolViolation("Velnor could not encode a worker request.");
    }
}

QCoro::Task<State::Record> State::handshake(std::shared_ptr<State> self, Record unbound) {
    const ParakeetWorkerHandshakeRequest request{kParakeetWorkerProtocolVersion, UUID::random(),
                                                 self->clientInstanceID, unbound.connectionBindingID};
    Bytes encoded = encodedRequest([&] { return encodeWireRecord(request); });
    const Bytes replyBytes = co_await send(
        self, unbound, kHandshakeFailSafeSeconds,
        [](ParakeetWorkerRemoteProxy& proxy, Bytes bytes, ParakeetWorkerRemoteProxy::ReplyBlock reply) {
            proxy.handshake(std::move(bytes), std::move(reply));
        },
        std::move(encoded));

    const auto reply = decodeWireRecordIfValid<ParakeetWorkerHandshakeReply>(replyBytes);
    if (!reply || !parakeet_fence::handshakeReplyPasses(*reply, request, self->clientInstanceID)) {
        unbound.connection->invalidate();
        self->admissionClosed = true;
        std::optional<UUID> generation;
        if (reply && reply->workerGenerationID != kParakeetWorkerUnsetIdentity)
            generation = reply->workerGenerationID;
        throw ClientError::terminationUnconfirmed(generation);
    }
    if (reply->failure) {
        unbound.connection->invalidate();
        throw ClientError::workerFailure(*reply->failure);
    }

    Record record = std::move(unbound);
    record.workerGenerationID = reply->workerGenerationID;
    record.processIdentifier = reply->processIdentifier;
    self->connectionRecord = record;
    self->reportBoundWorkerGeneration();
    self->recordResourceUsage(reply->workerGenerationID, reply->processIdentifier, reply->resourceUsage, record);
    self->logger.info("Connected to Parakeet worker generation={} pid={}",
                      platform::log::pub(record.workerGenerationID.uuidString()),
                      platform::log::pub(record.processIdentifier));

    self->previousSupervisorExitReport = reply->supervisorExitReport;
    if (!reply->supervisorExitReport) {
        if (self->recoveryTelemetryPending) {
            self->resourceTelemetry->recordWorkerLifecycleEvent("successor_connected");
            self->recoveryTelemetryPending = false;
        }
    } else {
        const auto& report = *reply->supervisorExitReport;
        if (parakeet_fence::memoryFailureCode(report, self->lastInterruptedWorkerGenerationID))
            self->beginResourceLoadBackoff(report);
        self->resourceTelemetry->recordExitReport(report);
        self->recoveryTelemetryPending = false;
    }

    if (!self->warmLeaseDesired) co_return record;
    auto lease = self->warmLeaseRequest(record, ParakeetWorkerLeaseAction::acquire);
    co_await warmLeaseExchange(self, record, std::move(lease), kLeaseFailSafeSeconds);
    co_return record;
}

// ------------------------------------------------------------------- send

QCoro::Task<State::Bytes> State::send(std::shared_ptr<State> self, Record record, double failSafeSeconds,
                                      Invoke invoke, Bytes request) {
    if (self->pendingRequest)
        throw ClientError::protocolViolation("The serial client attempted overlapping XPC requests.");

    const UUID requestID = UUID::random();
    Promise<Bytes> completion;
    auto reply = std::make_shared<ReplyContinuation>(completion.continuation());
    std::optional<UUID> generation;
    if (record.workerGenerationID != kParakeetWorkerUnsetIdentity) generation = record.workerGenerationID;
    self->pendingRequest = PendingRequest{requestID, record.id, generation, reply};

    // Once the request has its answer, whichever way, its timer has nothing left to guard.
    CancellationSource answeredSource;
    const auto answered = qScopeGuard([answeredSource]() mutable { answeredSource.cancel(); });
    auto bridge = record.callbackBridge;
    auto proxy = record.connection->remoteProxy(
        [bridge, requestID](const std::string& description) { bridge->forwardProxyError(description, requestID); });
    if (!proxy) {
        self->pendingRequest.reset();
        reply->resumeThrowing(
            std::make_exception_ptr(ClientError::serviceUnavailable("The service proxy could not be created.")));
    } else {
        invoke(*proxy, std::move(request),
               [bridge, requestID](Bytes bytes) { bridge->forwardReply(std::move(bytes), requestID); });
        runFailSafeTimer(self, requestID, failSafeSeconds, answeredSource.token());
    }

    std::exception_ptr failure;
    Bytes bytes;
    try {
        bytes = co_await completion;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self->pendingRequest && self->pendingRequest->id == requestID) self->pendingRequest.reset();
    if (failure) {
        self->lifecycleFence.discardFailure(record.id);
        std::rethrow_exception(failure);
    }
    if (auto recorded = self->lifecycleFence.takeFailure(record.id)) throw *recorded;
    co_return bytes;
}

// ------------------------------------------------------------ entry points

void State::receiveReply(Bytes bytes, const UUID& requestID) {
    if (pendingRequest && pendingRequest->id == requestID) pendingRequest->reply->resume(std::move(bytes));
}

void State::proxyReportedError(const UUID& requestID, const std::string& description) {
    if (pendingRequest && pendingRequest->id == requestID) {
        logger.error("Parakeet XPC proxy reported an error while awaiting lifecycle confirmation: {}",
                     platform::log::pub(description));
    } else if (pendingRetirement && pendingRetirement->id == requestID) {
        logger.error("Parakeet XPC proxy reported an error while awaiting retirement confirmation: {}",
                     platform::log::pub(description));
    }
}

void State::connectionInterrupted(const UUID& c) {
    const bool isCurrent = connectionRecord && connectionRecord->id == c;
    const bool requestOnC = pendingRequest && pendingRequest->connectionID == c;
    const bool retirementOnC = pendingRetirement && pendingRetirement->connectionID == c;

    std::optional<UUID> generation;
    if (isCurrent) generation = connectionRecord->workerGenerationID;
    else if (requestOnC) generation = pendingRequest->workerGenerationID;
    else if (retirementOnC) generation = pendingRetirement->workerGenerationID;

    if (retirementOnC) confirmedWorkerExit = true;
    else if (isCurrent) confirmedWorkerExit = false;

    const auto error = ClientError::workerExited(generation);
    lifecycleFence.confirmedInterruptedConnectionIDs.insert(c);
    if (requestOnC) lifecycleFence.failureByConnectionID.insert_or_assign(c, error);

    if (isCurrent) {
        auto connection = connectionRecord->connection;
        connectionRecord.reset();
        connection->invalidate();
        reportBoundWorkerGeneration();
    }
    if (!retirementOnC) {
        lastInterruptedWorkerGenerationID = generation;
        recoveryTelemetryPending = true;
        resourceTelemetry->recordWorkerLifecycleEvent("interruption_observed");
    } else {
        auto retirement = std::move(*pendingRetirement);
        pendingRetirement.reset();
        logger.notice("Confirmed retirement of Parakeet worker generation={}",
                      platform::log::pub(retirement.workerGenerationID.uuidString()));
        retirement.confirmation->resume();
    }
    if (requestOnC) {
        auto request = std::move(*pendingRequest);
        pendingRequest.reset();
        request.reply->resumeThrowing(std::make_exception_ptr(error));
    }
}

void State::connectionInvalidated(const UUID& c) {
    const bool isCurrent = connectionRecord && connectionRecord->id == c;
    const bool requestOnC = pendingRequest && pendingRequest->connectionID == c;
    const bool retirementOnC = pendingRetirement && pendingRetirement->connectionID == c;

    std::optional<UUID> generation;
    if (isCurrent) generation = connectionRecord->workerGenerationID;
    else if (requestOnC) generation = pendingRequest->workerGenerationID;

    if (!isCurrent && !requestOnC && !retirementOnC) {
        (void)lifecycleFence.failureAfterInvalidation(c, generation);
        return;
    }
    admissionClosed = true;
    confirmedWorkerExit = false;
    if (isCurrent) {
        connectionRecord.reset();
        reportBoundWorkerGeneration();
    }
    const auto failure = lifecycleFence.failureAfterInvalidation(c, generation);
    if (!failure) return;
    if (requestOnC) {
        auto request = std::move(*pendingRequest);
        pendingRequest.reset();
        request.reply->resumeThrowing(std::make_exception_ptr(*failure));
    }
    if (retirementOnC) {
        auto retirement = std::move(*pendingRetirement);
        pendingRetirement.reset();
        retirement.confirmation->resumeThrowing(std::make_exception_ptr(*failure));
    }
}

void State::failSafeExpired(const UUID& requestID) {
    if (!pendingRequest || pendingRequest->id != requestID) return;
    auto request = std::move(*pendingRequest);
    pendingRequest.reset();
    admissionClosed = true;
    request.reply->resumeThrowing(
        std::make_exception_ptr(ClientError::terminationUnconfirmed(request.workerGenerationID)));
}

}  // namespace velnor
