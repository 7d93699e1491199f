#include "workers/services/parakeet_service.h"

#include <cmath>
#include <utility>

#include "platform/xpc/transaction.h"
#include "speech/records/vocabulary_records.h"
#include "workers/services/service_protocol.h"
#include "workers/supervisor/payload_coding.h"

namespace velnor {

namespace {

using Supervisor = VelnorDisposableModelWorkerSupervisor;

bool isUsableDeadline(double seconds) {
    return std::isfinite(seconds) && seconds >= kParakeetWorkerMinimumDeadlineSeconds &&
           seconds <= kParakeetWorkerMaximumDeadlineSeconds;
}

double transcriptionTimeout(const ParakeetWorkerDeadlinePolicy& deadlines) {
    if (!isUsableDeadline(deadlines.loadHardTimeoutSeconds) ||
        !isUsableDeadline(deadlines.predictionHardTimeoutSeconds))
        return kParakeetServiceDefaultTimeoutSeconds;
    return (deadlines.loadHardTimeoutSeconds + deadlines.predictionHardTimeoutSeconds) + 2;
}

}  // namespace

double parakeetWarmLeaseTimeoutSeconds(std::span<const uint8_t> request) {
    const auto decoded = decodeWireRecordIfValid<ParakeetWorkerWarmLeaseRequest>(request);
    if (!decoded || !isUsableDeadline(decoded->deadlines.loadHardTimeoutSeconds))
        return kParakeetServiceDefaultTimeoutSeconds;
    return decoded->prewarmModel ? decoded->deadlines.loadHardTimeoutSeconds + 2
                                 : kParakeetServiceDefaultTimeoutSeconds;
}

double parakeetTranscriptionTimeoutSeconds(std::span<const uint8_t> request) {
    const auto decoded =
        decodeMovingDataIfValid(request, "audioData", &ParakeetWorkerTranscriptionRequest::audioData);
    return decoded ? transcriptionTimeout(decoded->deadlines) : kParakeetServiceDefaultTimeoutSeconds;
}

double parakeetVocabularyTimeoutSeconds(std::span<const uint8_t> request) {
    // The whole request must decode; only its audio's deadlines are used.
    const auto decoded = decodeWireRecordIfValid<ParakeetWorkerVocabularyRequest>(request);
    return decoded ? transcriptionTimeout(decoded->audio.deadlines) : kParakeetServiceDefaultTimeoutSeconds;
}

// ---- keep-alive ----

void ParakeetSupervisorWarmLeaseKeepAlive::apply(const ParakeetWorkerWarmLeaseRequest& request,
                                                 const ParakeetWorkerWarmLeaseReply& reply) {
    if (reply.failure) return;
    std::size_t before = 0;
    std::size_t after = 0;
    {
        std::lock_guard guard(lock_);
        before = leaseIDs_.size();
        if (request.action == ParakeetWorkerLeaseAction::release) {
            leaseIDs_.erase(request.leaseID);
        } else {
            leaseIDs_.insert(request.leaseID);
        }
        after = leaseIDs_.size();
    }
    if (before != 0 && after == 0) platform::xpc::transactionEnd();
    if (before == 0 && after != 0) platform::xpc::transactionBegin();
}

std::size_t ParakeetSupervisorWarmLeaseKeepAlive::leaseCount() const {
    std::lock_guard guard(lock_);
    return leaseIDs_.size();
}

// ---- service object ----

VelnorParakeetWorkerService::VelnorParakeetWorkerService(
    std::shared_ptr<Supervisor> supervisor, std::shared_ptr<ParakeetSupervisorWarmLeaseKeepAlive> keepAlive)
    : supervisor_(std::move(supervisor)),
      keepAlive_(std::move(keepAlive)),
      logger_(std::string(platform::log::kParakeetWorkerSubsystem), "SupervisorService") {}

void VelnorParakeetWorkerService::handshake(Bytes request, Reply reply) {
    auto replyOnce = std::make_shared<ParakeetSupervisorReplyOnce>(std::move(reply));
    auto self = shared_from_this();
    auto transform = [self, request](const Supervisor::Response& response) {
        return self->treatHandshake(request, response);
    };
    relayToChild(supervisor_, VelnorModelWorkerOperation::parakeetHandshake, std::move(request), std::nullopt,
                 kParakeetServiceDefaultTimeoutSeconds, std::move(replyOnce), std::move(transform));
}

void VelnorParakeetWorkerService::updateWarmLease(Bytes request, Reply reply) {
    auto replyOnce = std::make_shared<ParakeetSupervisorReplyOnce>(std::move(reply));
    const double timeout = parakeetWarmLeaseTimeoutSeconds(request);
    auto decoded = decodeWireRecordIfValid<ParakeetWorkerWarmLeaseRequest>(request);
    auto transform = [keepAlive = keepAlive_, decoded = std::move(decoded)](const Supervisor::Response& response) {
        if (decoded) {
            if (auto leaseReply = decodeWireRecordIfValid<ParakeetWorkerWarmLeaseReply>(response.payload))
                keepAlive->apply(*decoded, *leaseReply);
        }
        return unchangedPayload(response);
    };
    relayToChild(supervisor_, VelnorModelWorkerOperation::parakeetWarmLease, std::move(request), std::nullopt, timeout,
                 std::move(replyOnce), std::move(transform));
}

void VelnorParakeetWorkerService::transcribe(Bytes request, Reply reply) {
    auto replyOnce = std::make_shared<ParakeetSupervisorReplyOnce>(std::move(reply));
    const double timeout = parakeetTranscriptionTimeoutSeconds(request);
    relayToChild(supervisor_, VelnorModelWorkerOperation::parakeetTranscribe, std::move(request), std::nullopt, timeout,
                 std::move(replyOnce), unchangedPayload);
}

void VelnorParakeetWorkerService::correctVocabulary(Bytes request, Reply reply) {
    auto replyOnce = std::make_shared<ParakeetSupervisorReplyOnce>(std::move(reply));
    const double timeout = parakeetVocabularyTimeoutSeconds(request);
    relayToChild(supervisor_, VelnorModelWorkerOperation::parakeetVocabulary, std::move(request), std::nullopt, timeout,
                 std::move(replyOnce), unchangedPayload);
}

void VelnorParakeetWorkerService::retire(std::span<const uint8_t> request) {
    if (fencedRetirement<ParakeetWorkerRetirementRequest>(request, kParakeetWorkerProtocolVersion, binding_)) {
        supervisor_->requestTermination(VelnorModelWorkerExitReason::requestedRetirement, std::nullopt);
        return;
    }
    logger_.error("Rejected an unfenced supervisor retirement request");
}

RelayOutcome VelnorParakeetWorkerService::treatHandshake(const Bytes& request, const Supervisor::Response& response) {
    auto bound = checkHandshake<ParakeetWorkerHandshakeRequest, ParakeetWorkerHandshakeReply>(request, response);
    if (!bound) {
        supervisor_->requestTermination(VelnorModelWorkerExitReason::protocolViolation,
                                        VelnorModelWorkerOperation::parakeetHandshake);
        return {};
    }
    binding_.bind(*bound);
    return attachPreviousExitReport(response.payload);
}

RelayOutcome VelnorParakeetWorkerService::attachPreviousExitReport(const Bytes& reply) const {
    const auto report = supervisor_->reportStore().read();
    if (!report || report->schemaVersion != 1 || report->workerKind != VelnorModelWorkerKind::parakeet)
        return {reply, std::nullopt};
    try {
        auto decoded = decodeWireRecord<ParakeetWorkerHandshakeReply>(reply);
        decoded.supervisorExitReport = *report;
        return {encodeWireRecord(decoded), report->eventID};
    } catch (const std::exception&) {
        return {reply, std::nullopt};
    }
}

platform::xpc::XPCInterface VelnorParakeetWorkerService::exportedInterface() {
    using platform::xpc::XPCMessage;
    using platform::xpc::XPCReply;
    auto self = shared_from_this();
    platform::xpc::XPCInterface interface;
    interface
        .onCall(std::string(parakeet_selector::handshake),
                [self](XPCMessage m, XPCReply r) { self->handshake(std::move(m.primary), deliverThrough(r)); })
        .onCall(std::string(parakeet_selector::updateWarmLease),
                [self](XPCMessage m, XPCReply r) { self->updateWarmLease(std::move(m.primary), deliverThrough(r)); })
        .onCall(std::string(parakeet_selector::transcribe),
                [self](XPCMessage m, XPCReply r) { self->transcribe(std::move(m.primary), deliverThrough(r)); })
        .onCall(std::string(parakeet_selector::correctVocabulary),
                [self](XPCMessage m, XPCReply r) { self->correctVocabulary(std::move(m.primary), deliverThrough(r)); })
        .onOneWay(std::string(parakeet_selector::retire), [self](XPCMessage m) { self->retire(m.primary); });
    return interface;
}

// ---- listener delegate ----

VelnorParakeetWorkerListenerDelegate::VelnorParakeetWorkerListenerDelegate(std::shared_ptr<Supervisor> supervisor)
    : supervisor_(std::move(supervisor)), keepAlive_(std::make_shared<ParakeetSupervisorWarmLeaseKeepAlive>()) {}

bool VelnorParakeetWorkerListenerDelegate::shouldAcceptNewConnection(
    platform::xpc::XPCListener&, const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
    {
        std::lock_guard guard(lock_);
        if (acceptedConnection_) return false;
        acceptedConnection_ = true;
    }
    auto service = std::make_shared<VelnorParakeetWorkerService>(supervisor_, keepAlive_);
    connection->setExportedInterface(service->exportedInterface());
    connection->setInvalidationHandler([supervisor = supervisor_] {
        supervisor->requestTermination(VelnorModelWorkerExitReason::connectionInvalidated, std::nullopt);
    });
    connection->resume();
    return true;
}

}  // namespace velnor
