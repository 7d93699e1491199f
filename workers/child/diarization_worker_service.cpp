#include "workers/child/diarization_worker_service.h"

#include <condition_variable>

#include "speech/records/diarization_records.h"
#include "speech/records/wire_coding.h"
#include "workers/child/diarization_worker_runtime.h"
#include "workers/child/reply_path.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

using platform::foundation::UUID;
using Code = DiarizationWorkerFailureCode;
using Phase = DiarizationWorkerFailurePhase;
using Retry = DiarizationWorkerRetryDisposition;

// One per request: sends at most once, closing the resource window just
// before the reply is encoded.
class VelnorDiarizationModelWorkerService::ReplyOnce {
public:
    ReplyOnce(Reply reply, std::shared_ptr<VelnorModelWorkerReplyPath> resources)
        : reply_(std::move(reply)), resources_(std::move(resources)) {}

    template <class Record>
    void deliver(Record record) {
        Reply reply;
        {
            std::lock_guard lock(lock_);
            reply.swap(reply_);
        }
        if (!reply) return;
        Bytes bytes;
        try {
            bytes = resources_->encode(std::move(record));
        } catch (const std::exception&) {
            bytes.clear();  // the caller is never left without an answer
        }
        reply(std::move(bytes));
    }

private:
    std::mutex lock_;
    Reply reply_;
    std::shared_ptr<VelnorModelWorkerReplyPath> resources_;
};

VelnorDiarizationModelWorkerService::VelnorDiarizationModelWorkerService(
    std::shared_ptr<DiarizationWorkerRuntime> runtime)
    : resources_(std::make_shared<VelnorModelWorkerReplyPath>()),
      runtime_(std::move(runtime)),
      logger_(kDiarizationWorkerLogSubsystem, "XPCService") {}

VelnorDiarizationModelWorkerService::~VelnorDiarizationModelWorkerService() = default;

void VelnorDiarizationModelWorkerService::startTask(std::function<void()> work) { tasks_.start(std::move(work)); }

bool VelnorDiarizationModelWorkerService::bindClient(const UUID& clientInstanceID, const UUID& connectionBindingID) {
    return binding_.bind(clientInstanceID, connectionBindingID);
}

bool VelnorDiarizationModelWorkerService::isBoundClient(const UUID& clientInstanceID,
                                                        const UUID& connectionBindingID) const {
    return binding_.isBound(clientInstanceID, connectionBindingID);
}

namespace {

DiarizationWorkerHandshakeReply serviceHandshakeReply(const DiarizationWorkerRuntime& runtime,
                                                      const DiarizationWorkerHandshakeRequest& echoed,
                                                      DiarizationWorkerFailure failure) {
    DiarizationWorkerHandshakeReply reply;
    reply.requestID = echoed.requestID;
    reply.clientInstanceID = echoed.clientInstanceID;
    reply.connectionBindingID = echoed.connectionBindingID;
    reply.workerGenerationID = runtime.generationID();
    reply.processIdentifier = runtime.processIdentifier();
    reply.model = DiarizationWorkerModelIdentity::pinned();
    reply.state = runtime.snapshot().state;
    reply.failure = std::move(failure);
    return reply;
}

DiarizationWorkerSessionReply serviceSessionReply(const DiarizationWorkerRuntime& runtime,
                                                  const DiarizationWorkerRequestEnvelope& echoed,
                                                  std::optional<DiarizationWorkerSessionIdentity> session,
                                                  DiarizationWorkerFailure failure) {
    DiarizationWorkerSessionReply reply;
    reply.requestID = echoed.requestID;
    reply.clientInstanceID = echoed.clientInstanceID;
    reply.connectionBindingID = echoed.connectionBindingID;
    reply.workerGenerationID = runtime.generationID();
    reply.processIdentifier = runtime.processIdentifier();
    reply.session = std::move(session);
    reply.state = runtime.snapshot().state;
    reply.telemetry = DiarizationWorkerTelemetry{};
    reply.failure = std::move(failure);
    return reply;
}

}  // namespace

void VelnorDiarizationModelWorkerService::handshake(const Bytes& bytes, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), resources_);
    const auto request = decodeWireRecordIfValid<DiarizationWorkerHandshakeRequest>(bytes);
    if (!request) {
        logger_.error("Rejected an undecodable diarization handshake");
        startTask([this, once] {
            once->deliver(serviceHandshakeReply(*runtime_, {},
                                                {Code::invalidMessage, Phase::protocolHandshake, Retry::doNotRetry,
                                                 "The worker received an invalid handshake."}));
        });
        return;
    }
    if (request->protocolVersion == kDiarizationWorkerProtocolVersion &&
        !bindClient(request->clientInstanceID, request->connectionBindingID)) {
        startTask([this, once, request = *request] {
            once->deliver(serviceHandshakeReply(*runtime_, request,
                                                {Code::clientIdentityMismatch, Phase::protocolHandshake,
                                                 Retry::doNotRetry,
                                                 "This worker connection is already bound to another client."}));
        });
        return;
    }
    startTask([this, once, request = *request] { once->deliver(runtime_->handshake(request)); });
}

template <class Request, class Operation>
void VelnorDiarizationModelWorkerService::sessionEntry(const Bytes& bytes, Reply reply, Operation operation) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), resources_);
    auto request = decodeWireRecordIfValid<Request>(bytes);
    if (!request) {
        logger_.error("Rejected an undecodable diarization operation");
        startTask([this, once] {
            DiarizationWorkerRequestEnvelope zero;
            zero.requestID = UUID();
            zero.clientInstanceID = UUID();
            zero.connectionBindingID = UUID();
            once->deliver(serviceSessionReply(*runtime_, zero, std::nullopt,
                                              {Code::invalidMessage, Phase::requestValidation, Retry::doNotRetry,
                                               "The worker received an invalid request."}));
        });
        return;
    }
    if (!isBoundClient(request->envelope.clientInstanceID, request->envelope.connectionBindingID)) {
        startTask([this, once, request = *request] {
            once->deliver(serviceSessionReply(*runtime_, request.envelope, request.session,
                                              {Code::clientIdentityMismatch, Phase::requestValidation,
                                               Retry::doNotRetry,
                                               "The worker connection has not completed its handshake."}));
        });
        return;
    }
    startTask([this, once, request = std::move(*request), operation = std::move(operation)] {
        once->deliver(operation(*runtime_, request));
    });
}

void VelnorDiarizationModelWorkerService::beginSession(const Bytes& bytes, Reply reply) {
    sessionEntry<DiarizationWorkerBeginSessionRequest>(
        bytes, std::move(reply), [](DiarizationWorkerRuntime& runtime, const DiarizationWorkerBeginSessionRequest& r) {
            return runtime.beginSession(r);
        });
}

void VelnorDiarizationModelWorkerService::appendPCM(const Bytes& bytes, const Bytes& pcm, Reply reply) {
    sessionEntry<DiarizationWorkerAppendPCMRequest>(
        bytes, std::move(reply),
        [pcm](DiarizationWorkerRuntime& runtime, const DiarizationWorkerAppendPCMRequest& r) {
            return runtime.appendPCM(r, pcm);
        });
}

void VelnorDiarizationModelWorkerService::finalizeSession(const Bytes& bytes, Reply reply) {
    sessionEntry<DiarizationWorkerFinalizeSessionRequest>(
        bytes, std::move(reply),
        [](DiarizationWorkerRuntime& runtime, const DiarizationWorkerFinalizeSessionRequest& r) {
            return runtime.finalizeSession(r);
        });
}

void VelnorDiarizationModelWorkerService::readConfidencePage(const Bytes& bytes, Reply reply) {
    sessionEntry<DiarizationWorkerConfidencePageRequest>(
        bytes, std::move(reply),
        [](DiarizationWorkerRuntime& runtime, const DiarizationWorkerConfidencePageRequest& r) {
            return runtime.readConfidencePage(r);
        });
}

void VelnorDiarizationModelWorkerService::resetSession(const Bytes& bytes, Reply reply) {
    sessionEntry<DiarizationWorkerResetSessionRequest>(
        bytes, std::move(reply), [](DiarizationWorkerRuntime& runtime, const DiarizationWorkerResetSessionRequest& r) {
            return runtime.resetSession(r);
        });
}

void VelnorDiarizationModelWorkerService::abortSession(const Bytes& bytes, Reply reply) {
    sessionEntry<DiarizationWorkerAbortSessionRequest>(
        bytes, std::move(reply), [](DiarizationWorkerRuntime& runtime, const DiarizationWorkerAbortSessionRequest& r) {
            return runtime.abortSession(r);
        });
}

void VelnorDiarizationModelWorkerService::retire(const Bytes& bytes) {
    const auto request = decodeWireRecordIfValid<DiarizationWorkerRetirementRequest>(bytes);
    if (!request) {
        logger_.error("Rejected an undecodable diarization retirement request");
        return;
    }
    if (request->protocolVersion == kDiarizationWorkerProtocolVersion &&
        request->expectedWorkerGenerationID == runtime_->generationID() &&
        isBoundClient(request->clientInstanceID, request->connectionBindingID)) {
        runtime_->watchdog().terminateImmediately(DiarizationWorkerWatchdogPhase::retirement, request->requestID);
        return;
    }
    logger_.error("Rejected an unfenced diarization retirement request");
}

void VelnorDiarizationModelWorkerService::retireWithConfirmation(const Bytes&, Reply reply) { reply(Bytes{}); }

namespace {

// One reply slot of one frame: the first delivery wins; wait blocks until one came.
class DiarizationBlockingDataReply {
public:
    void deliver(Bytes bytes) {
        std::lock_guard lock(mu_);
        if (payload_) return;
        payload_ = std::move(bytes);
        cv_.notify_all();
    }
    Bytes wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return payload_.has_value(); });
        return *payload_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Bytes> payload_;
};

}  // namespace

Bytes diarizationFrameHandler(VelnorDiarizationModelWorkerService& service, VelnorModelWorkerOperation operation,
                              const Bytes& primaryPayload, const std::optional<Bytes>& secondaryPayload) {
    auto slot = std::make_shared<DiarizationBlockingDataReply>();
    auto deliver = [slot](Bytes bytes) { slot->deliver(std::move(bytes)); };
    switch (operation) {
        case VelnorModelWorkerOperation::diarizationHandshake: service.handshake(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::diarizationBegin: service.beginSession(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::diarizationAppend:
            if (!secondaryPayload) throw VelnorModelWorkerTransportError::invalidProtocol();
            service.appendPCM(primaryPayload, *secondaryPayload, deliver);
            break;
        case VelnorModelWorkerOperation::diarizationFinalize: service.finalizeSession(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::diarizationConfidencePage:
            service.readConfidencePage(primaryPayload, deliver);
            break;
        case VelnorModelWorkerOperation::diarizationReset: service.resetSession(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::diarizationAbort: service.abortSession(primaryPayload, deliver); break;
        default: throw VelnorModelWorkerTransportError::invalidProtocol();
    }
    return slot->wait();
}

}  // namespace velnor
