#include "workers/services/diarization_service.h"

#include <cmath>
#include <utility>

#include "workers/services/service_protocol.h"

namespace velnor {

namespace {

using Supervisor = VelnorDisposableModelWorkerSupervisor;

template <class R>
Bytes encodeOrEmpty(const R& record) {
    try {
        return encodeWireRecord(record);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

double diarizationBeginTimeoutSeconds(std::span<const uint8_t> request) {
    const auto decoded = decodeWireRecordIfValid<DiarizationWorkerBeginSessionRequest>(request);
    if (!decoded) return kDiarizationServiceDefaultTimeoutSeconds;
    const double total = decoded->safeguards.totalHardTimeoutSeconds;
    if (!std::isfinite(total) || total < 30 || total > 900) return kDiarizationServiceDefaultTimeoutSeconds;
    return total + 2;
}

VelnorDiarizationWorkerService::VelnorDiarizationWorkerService(
    std::shared_ptr<Supervisor> supervisor,
    std::shared_ptr<VelnorModelWorkerConnectionAdmission::Connection> connectionAdmission)
    : supervisor_(std::move(supervisor)),
      connectionAdmission_(std::move(connectionAdmission)),
      logger_(std::string(platform::log::kDiarizationWorkerSubsystem), "SupervisorService") {}

void VelnorDiarizationWorkerService::handshake(Bytes request, Reply reply) {
    const auto decoded = decodeWireRecordIfValid<DiarizationWorkerHandshakeRequest>(request);
    if (!decoded || decoded->protocolVersion != kDiarizationWorkerProtocolVersion) {
        reply({}, nullptr);
        return;
    }
    if (!connectionAdmission_->admitHandshake()) {
        DiarizationWorkerHandshakeDeferral deferral;
        deferral.request = *decoded;
        deferral.serviceIdentifier = std::string(kDiarizationWorkerServiceName);
        deferral.reason = DiarizationWorkerHandshakeDeferral::Reason::supervisorBusy;
        reply(encodeOrEmpty(deferral), nullptr);
        return;
    }
    auto replyOnce = std::make_shared<DiarizationSupervisorReplyOnce>(std::move(reply));
    if (!connectionAdmission_->admitRequest()) {
        replyOnce->send({});
        return;
    }
    auto self = shared_from_this();
    auto transform = [self, request](const Supervisor::Response& response) {
        return self->treatHandshake(request, response);
    };
    relayToChild(supervisor_, VelnorModelWorkerOperation::diarizationHandshake, std::move(request), std::nullopt,
                 kDiarizationServiceDefaultTimeoutSeconds, std::move(replyOnce), std::move(transform));
}

void VelnorDiarizationWorkerService::beginSession(Bytes request, Reply reply) {
    const double timeout = diarizationBeginTimeoutSeconds(request);
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationBegin, std::move(request), std::nullopt, timeout,
                      std::move(reply));
}

void VelnorDiarizationWorkerService::appendPCM(Bytes request, Bytes pcmFloat32LittleEndian, Reply reply) {
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationAppend, std::move(request),
                      std::move(pcmFloat32LittleEndian), kDiarizationAppendTimeoutSeconds, std::move(reply));
}

void VelnorDiarizationWorkerService::finalizeSession(Bytes request, Reply reply) {
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationFinalize, std::move(request), std::nullopt,
                      kDiarizationFinalizeTimeoutSeconds, std::move(reply));
}

void VelnorDiarizationWorkerService::readConfidencePage(Bytes request, Reply reply) {
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationConfidencePage, std::move(request), std::nullopt,
                      kDiarizationServiceDefaultTimeoutSeconds, std::move(reply));
}

void VelnorDiarizationWorkerService::resetSession(Bytes request, Reply reply) {
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationReset, std::move(request), std::nullopt,
                      kDiarizationServiceDefaultTimeoutSeconds, std::move(reply));
}

void VelnorDiarizationWorkerService::abortSession(Bytes request, Reply reply) {
    relayOwnerRequest(VelnorModelWorkerOperation::diarizationAbort, std::move(request), std::nullopt,
                      kDiarizationServiceDefaultTimeoutSeconds, std::move(reply));
}

void VelnorDiarizationWorkerService::relayOwnerRequest(VelnorModelWorkerOperation operation, Bytes request,
                                                       std::optional<Bytes> samples, double timeoutSeconds,
                                                       Reply reply) {
    auto replyOnce = std::make_shared<DiarizationSupervisorReplyOnce>(std::move(reply));
    if (!connectionAdmission_->admitRequest()) {
        replyOnce->send({});
        return;
    }
    relayToChild(supervisor_, operation, std::move(request), std::move(samples), timeoutSeconds, std::move(replyOnce),
                 unchangedPayload);
}

void VelnorDiarizationWorkerService::retire(std::span<const uint8_t> request) {
    if (fencedRetirement<DiarizationWorkerRetirementRequest>(request, kDiarizationWorkerProtocolVersion, binding_)) {
        supervisor_->requestTermination(VelnorModelWorkerExitReason::requestedRetirement, std::nullopt);
        return;
    }
    logger_.error("Rejected an unfenced supervisor retirement request");
}

void VelnorDiarizationWorkerService::retireWithConfirmation(Bytes request, Reply reply) {
    auto replyOnce = std::make_shared<DiarizationSupervisorReplyOnce>(std::move(reply));
    const auto decoded =
        fencedRetirement<DiarizationWorkerRetirementRequest>(request, kDiarizationWorkerProtocolVersion, binding_);
    if (!decoded) {
        replyOnce->send({});
        return;
    }
    auto handler = [retirement = *decoded, replyOnce](const VelnorModelWorkerExitReport& report) {
        replyOnce->send(encodeOrEmpty(DiarizationWorkerRetirementReply{retirement, report}));
    };
    supervisor_->requestTermination(VelnorModelWorkerExitReason::requestedRetirement, std::nullopt, std::move(handler));
}

RelayOutcome VelnorDiarizationWorkerService::treatHandshake(const Bytes& request,
                                                            const Supervisor::Response& response) {
    auto bound = checkHandshake<DiarizationWorkerHandshakeRequest, DiarizationWorkerHandshakeReply>(request, response);
    if (!bound) {
        supervisor_->requestTermination(VelnorModelWorkerExitReason::protocolViolation,
                                        VelnorModelWorkerOperation::diarizationHandshake);
        return {};
    }
    binding_.bind(*bound);
    return attachPreviousExitReport(response.payload);
}

RelayOutcome VelnorDiarizationWorkerService::attachPreviousExitReport(const Bytes& reply) const {
    try {
        // The binding check decoded these bytes already.
        auto decoded = decodeWireRecord<DiarizationWorkerHandshakeReply>(reply);
        decoded.supportsConfirmedRetirement = true;
        const auto report = supervisor_->reportStore().read();
        if (report && report->schemaVersion == 1 && report->workerKind == VelnorModelWorkerKind::diarization)
            decoded.supervisorExitReport = *report;
        Bytes encoded = encodeWireRecord(decoded);
        std::optional<UUID> handedOver;
        if (decoded.supervisorExitReport) handedOver = decoded.supervisorExitReport->eventID;
        return {std::move(encoded), handedOver};
    } catch (const std::exception&) {
        return {reply, std::nullopt};
    }
}

platform::xpc::XPCInterface VelnorDiarizationWorkerService::exportedInterface() {
    using platform::xpc::XPCMessage;
    using platform::xpc::XPCReply;
    using Method = void (VelnorDiarizationWorkerService::*)(Bytes, Reply);
    auto self = shared_from_this();
    platform::xpc::XPCInterface interface;
    const std::pair<std::string_view, Method> calls[] = {
        {diarization_selector::handshake, &VelnorDiarizationWorkerService::handshake},
        {diarization_selector::beginSession, &VelnorDiarizationWorkerService::beginSession},
        {diarization_selector::finalizeSession, &VelnorDiarizationWorkerService::finalizeSession},
        {diarization_selector::readConfidencePage, &VelnorDiarizationWorkerService::readConfidencePage},
        {diarization_selector::resetSession, &VelnorDiarizationWorkerService::resetSession},
        {diarization_selector::abortSession, &VelnorDiarizationWorkerService::abortSession},
        {diarization_selector::retireWithConfirmation, &VelnorDiarizationWorkerService::retireWithConfirmation},
    };
    for (const auto& [selector, method] : calls) {
        interface.onCall(std::string(selector), [self, method](XPCMessage m, XPCReply r) {
            ((*self).*method)(std::move(m.primary), deliverThrough(r));
        });
    }
    interface.onCall(std::string(diarization_selector::appendPCM), [self](XPCMessage m, XPCReply r) {
        // Without its samples buffer the call does not match the method.
        if (!m.secondary) {
            r.send({});
            return;
        }
        self->appendPCM(std::move(m.primary), std::move(*m.secondary), deliverThrough(r));
    });
    interface.onOneWay(std::string(diarization_selector::retire), [self](XPCMessage m) { self->retire(m.primary); });
    return interface;
}

VelnorDiarizationWorkerListenerDelegate::VelnorDiarizationWorkerListenerDelegate(std::shared_ptr<Supervisor> supervisor)
    : supervisor_(std::move(supervisor)),
      connectionAdmission_(std::make_shared<VelnorModelWorkerConnectionAdmission>()) {}

bool VelnorDiarizationWorkerListenerDelegate::shouldAcceptNewConnection(
    platform::xpc::XPCListener&, const std::shared_ptr<platform::xpc::XPCConnection>& connection) {
    auto entry = std::make_shared<VelnorModelWorkerConnectionAdmission::Connection>(connectionAdmission_);
    auto service = std::make_shared<VelnorDiarizationWorkerService>(supervisor_, entry);
    connection->setExportedInterface(service->exportedInterface());
    connection->setInvalidationHandler([entry, supervisor = supervisor_] {
        if (entry->invalidate())
            supervisor->requestTermination(VelnorModelWorkerExitReason::connectionInvalidated, std::nullopt);
    });
    connection->resume();
    return true;
}

}  // namespace velnor
