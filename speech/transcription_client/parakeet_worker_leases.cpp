// Warm leases and prewarm: keeping the worker alive between inference calls,
// loading its model ahead of need, the vocabulary model's residency, and the
// confirmed cold state.

#include <QMetaObject>
#include <QObject>

#include "speech/records/wire_coding.h"
#include "speech/transcription_client/parakeet_worker_client_p.h"

namespace velnor {

namespace {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::Promise;
using ClientError = ParakeetWorkerClientError;
using State = ParakeetWorkerClient::State;

constexpr double kWarmLeaseFailSafeSeconds = 195;
constexpr double kPrewarmFailSafeMarginSeconds = 15;
constexpr ParakeetWorkerDeadlinePolicy kLeaseDeadlines{180, 180};

std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool isWorkerExit(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        return e.kind() == ClientError::Kind::workerExited;
    } catch (...) {
        return false;
    }
}

// The retirement of a cancelled prewarm's generation; its failure is only logged.
QCoro::Task<void> retireForCancelledPrewarm(std::shared_ptr<State> self, State::Record record,
                                            std::shared_ptr<Promise<void>> done) {
    try {
        co_await State::requestConfirmedRetirement(self, record);
    } catch (...) {
        self->logger.info("Cancelled ASR preparation could not confirm worker retirement");
    }
    done->continuation().resume();
}

}  // namespace

ParakeetWorkerWarmLeaseRequest State::warmLeaseRequest(const Record& record, ParakeetWorkerLeaseAction action) const {
    ParakeetWorkerWarmLeaseRequest request;
    request.protocolVersion = kParakeetWorkerProtocolVersion;
    request.requestID = UUID::random();
    request.clientInstanceID = clientInstanceID;
    request.connectionBindingID = record.connectionBindingID;
    request.expectedWorkerGenerationID = record.workerGenerationID;
    request.leaseID = record.warmLeaseID;
    request.action = action;
    request.prewarmModel = false;
    request.retainVocabularyModel = vocabularyResourcesWanted;
    request.deadlines = kLeaseDeadlines;
    return request;
}

QCoro::Task<ParakeetWorkerWarmLeaseReply> State::warmLeaseExchange(std::shared_ptr<State> self, Record record,
                                                                   ParakeetWorkerWarmLeaseRequest request,
                                                                   double failSafeSeconds) {
    Bytes encoded = encodedRequest([&] { return encodeWireRecord(request); });
    const Bytes replyBytes = co_await send(
        self, record, failSafeSeconds,
        [](ParakeetWorkerRemoteProxy& proxy, Bytes bytes, ParakeetWorkerRemoteProxy::ReplyBlock reply) {
            proxy.updateWarmLease(std::move(bytes), std::move(reply));
        },
        std::move(encoded));
    const auto reply = decodeWireRecordIfValid<ParakeetWorkerWarmLeaseReply>(replyBytes);
    if (!reply || !parakeet_fence::warmLeaseReplyPasses(*reply, request, self->clientInstanceID,
                                                        record.connectionBindingID, record.workerGenerationID,
                                                        record.processIdentifier))
        throw self->replyViolation(record);
    self->recordResourceUsage(reply->workerGenerationID, reply->processIdentifier, reply->resourceUsage, record);
    if (reply->failure) co_await escalateWorkerFailure(self, ClientError::workerFailure(*reply->failure), record);
    co_return *reply;
}

QCoro::Task<void> ParakeetWorkerClient::acquireWarmLease(CancellationToken token) {
    auto self = state_;
    self->warmLeaseDesired = true;
    self->confirmedColdWorkerGenerationID.reset();
    co_await State::acquireExclusiveOperation(self);
    std::exception_ptr failure;
    try {
        token.throwIfCancelled();
        const auto record = co_await State::boundConnection(self);
        co_await State::warmLeaseExchange(self, record, self->warmLeaseRequest(record, ParakeetWorkerLeaseAction::acquire),
                                          kWarmLeaseFailSafeSeconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        self->releaseExclusiveOperation();
        co_return;
    }
    const auto reconciled = (co_await State::reconcileFailure(self, failure)).error;
    self->releaseExclusiveOperation();
    self->logger.error("Could not acquire Parakeet worker warm lease: {}", platform::log::pub(descriptionOf(reconciled)));
}

QCoro::Task<void> ParakeetWorkerClient::releaseWarmLease() {
    auto self = state_;
    self->warmLeaseDesired = false;
    self->confirmedColdWorkerGenerationID.reset();
    if (self->admissionClosed) co_return;
    co_await State::acquireExclusiveOperation(self);
    if (!self->connectionRecord || self->admissionClosed) {
        self->releaseExclusiveOperation();  // the release never connects
        co_return;
    }
    const auto record = *self->connectionRecord;
    std::exception_ptr failure;
    try {
        const auto reply = co_await State::warmLeaseExchange(
            self, record, self->warmLeaseRequest(record, ParakeetWorkerLeaseAction::release), kWarmLeaseFailSafeSeconds);
        if (!self->warmLeaseDesired && reply.state == ParakeetWorkerState::cold && reply.activeWarmLeaseCount == 0)
            self->confirmedColdWorkerGenerationID = record.workerGenerationID;
        co_await State::retireWorkerIfIdle(self, reply, record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        self->releaseExclusiveOperation();
        co_return;
    }
    const auto reconciled = (co_await State::reconcileFailure(self, failure)).error;
    self->releaseExclusiveOperation();
    if (isWorkerExit(reconciled)) co_return;
    self->logger.error("Could not release Parakeet worker warm lease: {}", platform::log::pub(descriptionOf(reconciled)));
}

QCoro::Task<void> ParakeetWorkerClient::setVocabularyResourcesWanted(bool wanted) {
    auto self = state_;
    self->vocabularyResourcesWanted = wanted;
    if (self->admissionClosed) co_return;
    co_await State::acquireExclusiveOperation(self);
    if (!self->warmLeaseDesired || !self->connectionRecord) {
        self->releaseExclusiveOperation();  // the value travels with the next lease request
        co_return;
    }
    const auto record = *self->connectionRecord;
    std::exception_ptr failure;
    try {
        auto request = self->warmLeaseRequest(record, ParakeetWorkerLeaseAction::acquire);
        request.retainVocabularyModel = wanted;
        co_await State::warmLeaseExchange(self, record, std::move(request), kWarmLeaseFailSafeSeconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        self->releaseExclusiveOperation();
        co_return;
    }
    co_await State::reconcileFailure(self, failure);
    self->releaseExclusiveOperation();
    self->logger.error("Could not update vocabulary resource ownership");
}

std::optional<bool> ParakeetWorkerClient::confirmedColdState() const {
    const auto& s = *state_;
    if (s.admissionClosed || s.warmLeaseDesired || s.operationInFlight) return std::nullopt;
    if (!s.connectionRecord) return s.confirmedWorkerExit ? std::optional<bool>(false) : std::nullopt;
    if (s.confirmedColdWorkerGenerationID == s.connectionRecord->workerGenerationID) return true;
    return std::nullopt;
}

void State::retireCancelledPrewarm(const UUID& prewarmID, const Record& record) {
    if (activePrewarmID != prewarmID) return;
    if (!connectionRecord || connectionRecord->id != record.id) return;
    if (!pendingRequest || pendingRequest->connectionID != record.id) return;
    if (pendingRetirement || prewarmCancellation) return;
    auto done = std::make_shared<Promise<void>>();
    prewarmCancellation = std::make_pair(prewarmID, done);
    retireForCancelledPrewarm(shared_from_this(), record, done);
}

QCoro::Task<void> ParakeetWorkerClient::prewarm(bool backgroundPreparation, ParakeetWorkerDeadlinePolicy deadlines,
                                                CancellationToken token) {
    auto self = state_;
    self->confirmedColdWorkerGenerationID.reset();
    co_await State::acquireExclusiveOperation(self);
    std::optional<uint64_t> telemetryOperation;
    std::optional<UUID> prewarmID;
    std::exception_ptr failure;
    try {
        token.throwIfCancelled();
        telemetryOperation = self->resourceTelemetry->beginOperation(ParakeetWorkerTelemetrySink::Activity::preparing);
        const auto record = co_await State::boundConnection(self);
        co_await State::waitOutResourceLoadBackoff(self, token);
        prewarmID = UUID::random();
        self->activePrewarmID = prewarmID;

        // A cancellation while the body runs retires the generation that is loading.
        std::weak_ptr<State> weak = self;
        QObject* target = self->context;
        auto handler = token.onCancel([weak, target, id = *prewarmID, record] {
            QMetaObject::invokeMethod(
                target,
                [weak, id, record] {
                    if (auto state = weak.lock()) state->retireCancelledPrewarm(id, record);
                },
                Qt::QueuedConnection);
        });

        std::exception_ptr bodyFailure;
        try {
            token.throwIfCancelled();
            auto request = self->warmLeaseRequest(record, ParakeetWorkerLeaseAction::acquire);
            request.prewarmModel = true;
            if (backgroundPreparation) request.backgroundPreparation = true;
            request.deadlines = deadlines;
            co_await State::warmLeaseExchange(self, record, std::move(request),
                                              deadlines.loadHardTimeoutSeconds + kPrewarmFailSafeMarginSeconds);
            token.throwIfCancelled();
        } catch (...) {
            bodyFailure = std::current_exception();
        }
        if (bodyFailure) {
            if (!token.isCancelled()) std::rethrow_exception(bodyFailure);
            if (self->prewarmCancellation && self->prewarmCancellation->first == *prewarmID) {
                auto done = self->prewarmCancellation->second;
                co_await *done;
                self->prewarmCancellation.reset();
            }
            throw CancellationError();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (prewarmID && self->activePrewarmID == prewarmID) self->activePrewarmID.reset();
    if (telemetryOperation) self->resourceTelemetry->finishOperation(*telemetryOperation);
    if (!failure) {
        self->releaseExclusiveOperation();
        co_return;
    }
    const auto reconciled = (co_await State::reconcileFailure(self, failure)).error;
    self->releaseExclusiveOperation();
    std::rethrow_exception(reconciled);
}

}  // namespace velnor
