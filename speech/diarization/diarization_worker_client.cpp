#include "speech/diarization/diarization_worker_client_p.h"

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <mutex>

#include "platform/async/sleep.h"
#include "platform/async/thread.h"
#include "speech/records/wire_coding.h"

namespace velnor {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using ClientError = DiarizationWorkerClientError;
using State = DiarizationWorkerClient::State;

constexpr const char* kUndecodableResponse = "The worker returned an undecodable response.";

// The failure a rejected handshake carries.
[[noreturn]] void refuseHandshake(const char* detail) { throw ClientError::protocolViolation(detail); }

platform::foundation::Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::foundation::Clock::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// ------------------------------------------------------------------ bridge

DiarizationWorkerCallbackBridge::DiarizationWorkerCallbackBridge(std::weak_ptr<State> client, QObject* context)
    : client(std::move(client)), sequencer(context) {}

void DiarizationWorkerCallbackBridge::deliver(Consumer consume) {
    // A client that is gone stays gone: nothing to carry over.
    if (client.expired()) return;
    std::weak_ptr<DiarizationWorkerCallbackBridge> weakBridge = weak_from_this();
    sequencer.enqueue([weakBridge, consume = std::move(consume)]() -> QCoro::Task<void> {
        if (auto bridge = weakBridge.lock()) {
            if (auto state = bridge->client.lock()) consume(*state);
        }
        co_return;
    });
}

void DiarizationWorkerCallbackBridge::deliverReply(const UUID& connectionID, const UUID& requestID,
                                                   DiarizationWireBytes bytes) {
    deliver([connectionID, requestID, bytes = std::move(bytes)](State& state) mutable {
        state.handleSessionReply(connectionID, requestID, std::move(bytes));
    });
}

void DiarizationWorkerCallbackBridge::deliverInterruption(const UUID& connectionID) {
    deliver([connectionID](State& state) { state.handleInterruption(connectionID); });
}

void DiarizationWorkerCallbackBridge::deliverInvalidation(const UUID& connectionID) {
    deliver([connectionID](State& state) {
        if (!state.isTrackedConnection(connectionID)) return;
        state.handleLifecycleSignal(connectionID, DiarizationWorkerRecoveryReason::connectionInvalidated,
                                    "The XPC connection invalidated before interruption proof.");
    });
}

void DiarizationWorkerCallbackBridge::deliverProxyError(const UUID& connectionID, std::string localizedDescription) {
    deliver([connectionID, description = std::move(localizedDescription)](State& state) {
        if (!state.isTrackedConnection(connectionID)) return;
        state.handleLifecycleSignal(connectionID, DiarizationWorkerRecoveryReason::proxyError, description);
    });
}

// ------------------------------------------------------------ construction

State::State(DiarizationWorkerClient::Dependencies dependencies, QObject* context)
    : clientInstanceID(UUID::random()),
      logger(std::string(platform::log::kDefaultSubsystem), "DiarizationWorkerClient"),
      resourceTelemetry(dependencies.telemetry ? std::move(dependencies.telemetry)
                                               : std::make_shared<DiarizationWorkerTelemetrySink>()),
      connectionFactory(std::move(dependencies.connectionFactory)),
      sleep(std::move(dependencies.sleep)),
      now(std::move(dependencies.now)),
      readExitReport(dependencies.readExitReport ? std::move(dependencies.readExitReport)
                                                 : [] { return std::optional<VelnorModelWorkerExitReport>(); }),
      context(context) {}

State::~State() { lifetime.cancel(); }

DiarizationWorkerClient::DiarizationWorkerClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
DiarizationWorkerClient::~DiarizationWorkerClient() = default;

DiarizationWorkerClient::Dependencies DiarizationWorkerClient::defaultDependencies() {
    Dependencies dependencies;
    dependencies.connectionFactory = [](DiarizationWorkerConnectionCallbacks callbacks) {
        return makeDiarizationXPCConnection(std::move(callbacks));
    };
    dependencies.sleep = [](double value, CancellationToken token) {
        return platform::async::sleepFor(seconds(value), std::move(token));
    };
    dependencies.now = [] { return platform::foundation::SystemClock::shared()->continuous(); };
    dependencies.readExitReport = []() -> std::optional<VelnorModelWorkerExitReport> {
        try {
            return VelnorModelWorkerExitReportStore(VelnorModelWorkerKind::diarization).read();
        } catch (const std::exception&) {
            return std::nullopt;  // no folder, no report: no proof
        }
    };
    return dependencies;
}

std::shared_ptr<DiarizationWorkerClient> DiarizationWorkerClient::create(Dependencies dependencies) {
    auto state = std::make_shared<State>(std::move(dependencies), platform::async::detail::currentThreadContext());
    return std::shared_ptr<DiarizationWorkerClient>(new DiarizationWorkerClient(std::move(state)));
}

std::shared_ptr<DiarizationWorkerClient> DiarizationWorkerClient::shared() {
    platform::async::assertMainThread();
    static std::shared_ptr<DiarizationWorkerClient> client = create(defaultDependencies());
    return client;
}

const UUID& DiarizationWorkerClient::clientInstanceID() const { return state_->clientInstanceID; }

QCoro::Task<DiarizationWorkerClient::ConnectionRecord> DiarizationWorkerClient::connectedRecord(
    double handshakeTimeoutSeconds, CancellationToken token) {
    return State::connectedRecord(state_, handshakeTimeoutSeconds, std::move(token));
}

// ----------------------------------------------------- handshake validation

DiarizationWorkerHandshakeIdentity DiarizationWorkerClient::validateHandshakeReply(
    const DiarizationWorkerHandshakeReply& reply, const DiarizationWorkerHandshakeRequest& request) {
    if (reply.protocolVersion != kDiarizationWorkerProtocolVersion)
        refuseHandshake("The handshake named another protocol version.");
    if (reply.requestID != request.requestID || reply.clientInstanceID != request.clientInstanceID ||
        reply.connectionBindingID != request.connectionBindingID)
        refuseHandshake("The handshake did not answer the request sent on this connection.");
    if (reply.serviceIdentifier != kDiarizationWorkerServiceIdentifier)
        refuseHandshake("The handshake came from another service.");
    if (reply.workerGenerationID.isNil()) refuseHandshake("The handshake named no worker generation.");
    if (reply.processIdentifier < 1) refuseHandshake("The handshake named no worker process.");
    if (reply.model != DiarizationWorkerModelIdentity::pinned())
        refuseHandshake("The worker does not run Velnor's pinned diarization model.");
    if (reply.failure) refuseHandshake("The worker reported a failure in its handshake.");
    if (reply.state != DiarizationWorkerState::cold && reply.state != DiarizationWorkerState::ready)
        refuseHandshake("The worker was not idle at its handshake.");
    return {reply.workerGenerationID, reply.processIdentifier};
}

// ------------------------------------------------------------ gate, fence

void State::checkRecoveryGate() const {
    if (const Failure* failure = lifecycle.recoveryFailure();
        failure && lifecycle.state != Lifecycle::Case::recovering)
        throw ClientError::recoveryRequired(*failure);
}

std::optional<State::LifecycleFence::Confirmation> State::takeUnreportedConfirmation() {
    return std::exchange(lifecycleFence.unreportedConfirmation, std::nullopt);
}

void State::reportWorkerGeneration() {
    std::optional<UUID> generation;
    if (connectionRecord) generation = connectionRecord->workerGenerationID;
    resourceTelemetry->noteWorkerGeneration(generation);
}

// ------------------------------------------------------- connection start

QCoro::Task<DiarizationWorkerClient::ConnectionRecord> State::connectedRecord(std::shared_ptr<State> self,
                                                                              double handshakeTimeoutSeconds,
                                                                              CancellationToken token) {
    self->checkRecoveryGate();
    // A copy: co_return of a stored lvalue would move out of it.
    if (self->connectionRecord) co_return ConnectionRecord(*self->connectionRecord);
    if (self->provisionalConnection)
        throw ClientError::invalidConfiguration("Connection startup must be serialized.");

    const UUID connectionID = UUID::random();
    const UUID bindingID = UUID::random();
    auto bridge = std::make_shared<Bridge>(self, self->context);
    DiarizationWorkerConnectionCallbacks callbacks;
    callbacks.interrupted = [bridge, connectionID] { bridge->deliverInterruption(connectionID); };
    callbacks.invalidated = [bridge, connectionID] { bridge->deliverInvalidation(connectionID); };
    std::shared_ptr<Transport> transport = self->connectionFactory(std::move(callbacks));
    if (!transport) throw ClientError::serviceUnavailable("The diarization service could not be reached.");

    if (!self->lifecycle.recoveryFailure()) self->lifecycle = Lifecycle::with(Lifecycle::Case::connecting, connectionID);
    self->provisionalConnection = ProvisionalConnection{connectionID, transport, bridge, bindingID};

    // Every error from here discards this connection; the lifecycle stays.
    const auto discard = [&self, &transport, &connectionID] {
        if (self->provisionalConnection && self->provisionalConnection->id == connectionID)
            self->provisionalConnection.reset();
        transport->invalidate();
    };

    std::exception_ptr failure;
    DiarizationWorkerHandshakeRequest request{kDiarizationWorkerProtocolVersion, UUID::random(),
                                              self->clientInstanceID, bindingID};
    Bytes reply;
    try {
        Bytes encoded;
        try {
            encoded = encodeWireRecord(request);
        } catch (const std::exception&) {
            throw ClientError::protocolViolation("Velnor could not encode a worker request.");
        }
        if (self->pendingRequest || self->pendingRetirement)
            throw ClientError::invalidConfiguration("Worker requests must be serialized.");
        self->checkRecoveryGate();

        auto hook = self->cancellationHook(token, connectionID, request.requestID);
        Invoke invoke = [encoded](DiarizationWorkerRemoteProxy& proxy, DiarizationWorkerRemoteProxy::ReplyBlock done) {
            proxy.handshake(encoded, std::move(done));
        };
        auto sent = send(self, request.requestID, connectionID, std::nullopt, transport, bridge, Operation::handshake,
                         handshakeTimeoutSeconds, std::move(invoke), token);
        reply = co_await sent;
        hook.remove();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        discard();
        std::rethrow_exception(failure);
    }

    try {
        token.throwIfCancelled();
        if (auto confirmation = self->takeUnreportedConfirmation())
            throw ClientError::workerExited(confirmation->generationID);

        if (auto deferral = decodeWireRecordIfValid<DiarizationWorkerHandshakeDeferral>(reply)) {
            if (deferral->isExpectedDeferral(request))
                throw ClientError::serviceUnavailable(
                    "Speaker separation is finishing earlier work. Please try again shortly.");
            throw ClientError::protocolViolation("The deferred handshake did not match the requested connection.");
        }
        auto decoded = decodeWireRecordIfValid<DiarizationWorkerHandshakeReply>(reply);
        if (!decoded) throw ClientError::protocolViolation(kUndecodableResponse);
        const auto identity = DiarizationWorkerClient::validateHandshakeReply(*decoded, request);

        ConnectionRecord record;
        record.id = connectionID;
        record.connection = transport;
        record.callbacks = bridge;
        record.connectionBindingID = bindingID;
        record.workerGenerationID = identity.workerGenerationID;
        record.processIdentifier = identity.processIdentifier;
        record.previousExitReport = decoded->supervisorExitReport;
        record.supportsConfirmedRetirement = decoded->supportsConfirmedRetirement.value_or(false);

        if (!self->provisionalConnection || self->provisionalConnection->id != connectionID)
            throw ClientError::workerExited(identity.workerGenerationID);
        for (const auto& [id, entry] : self->quarantinedConnections) {
            if (entry.generationID && *entry.generationID == identity.workerGenerationID)
                throw ClientError::protocolViolation("Recovery reconnected to a quarantined worker generation.");
        }

        self->provisionalConnection.reset();
        self->connectionRecord = record;
        self->reportWorkerGeneration();
        self->recordWorkerResourceUsage(*decoded, record);
        if (!self->lifecycle.recoveryFailure()) self->lifecycle = Lifecycle::with(Lifecycle::Case::ready, connectionID);
        self->logger.info("Connected to persistent Nemotron generation={} pid={}",
                          platform::log::pub(identity.workerGenerationID.uuidString()), identity.processIdentifier);

        if (record.previousExitReport) {
            self->resourceTelemetry->recordExitReport(*record.previousExitReport);
            self->recoveryTelemetryPending = false;
        } else if (self->recoveryTelemetryPending) {
            self->resourceTelemetry->recordWorkerLifecycleEvent("successor_connected");
            self->recoveryTelemetryPending = false;
        }
        co_return record;
    } catch (...) {
        failure = std::current_exception();
    }
    discard();
    std::rethrow_exception(failure);
}

}  // namespace velnor
