#include "workers/child/parakeet_worker_service.h"

#include <sys/resource.h>
#include <unistd.h>

#include "platform/coding/errors.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/child/parakeet_worker_runtime.h"
#include "workers/child/reply_path.h"
#include "workers/supervisor/payload_coding.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

using platform::foundation::UUID;

namespace {
constexpr int kUtilityNiceness = 10;
}  // namespace

void BlockingDataReply::deliver(Bytes bytes) {
    std::lock_guard lock(mu_);
    if (payload_) return;  // the first delivery wins
    payload_ = std::move(bytes);
    cv_.notify_all();
}

Bytes BlockingDataReply::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return payload_.has_value(); });
    return *payload_;
}

// One per request: sends at most once, closing the resource window just
// before the reply is encoded.
class VelnorParakeetModelWorkerService::ReplyOnce {
public:
    ReplyOnce(Reply reply, std::shared_ptr<VelnorModelWorkerReplyPath> replies)
        : reply_(std::move(reply)), replies_(std::move(replies)) {}

    template <class Record>
    void send(Record record) {
        Reply reply;
        {
            std::lock_guard lock(lock_);
            reply = std::move(reply_);
            reply_ = nullptr;
        }
        if (!reply) return;
        Bytes bytes;
        try {
            bytes = replies_->encode(std::move(record));
        } catch (const std::exception&) {
            bytes.clear();  // the caller is never left without an answer
        }
        reply(std::move(bytes));
    }

    void sendEmpty() {
        Reply reply;
        {
            std::lock_guard lock(lock_);
            reply = std::move(reply_);
            reply_ = nullptr;
        }
        if (reply) reply(Bytes{});
    }

private:
    std::mutex lock_;
    Reply reply_;
    std::shared_ptr<VelnorModelWorkerReplyPath> replies_;
};

VelnorParakeetModelWorkerService::VelnorParakeetModelWorkerService(std::shared_ptr<ParakeetWorkerRuntime> runtime)
    : replies_(std::make_shared<VelnorModelWorkerReplyPath>()),
      runtime_(std::move(runtime)),
      logger_(kParakeetWorkerLogSubsystem, "XPCService") {}

VelnorParakeetModelWorkerService::~VelnorParakeetModelWorkerService() = default;

void VelnorParakeetModelWorkerService::startTask(std::function<void()> work) { tasks_.start(std::move(work)); }

bool VelnorParakeetModelWorkerService::bindConnection(const UUID& clientInstanceID, const UUID& connectionBindingID) {
    return binding_.bind(clientInstanceID, connectionBindingID);
}

bool VelnorParakeetModelWorkerService::isBoundConnection(const UUID& clientInstanceID,
                                                         const UUID& connectionBindingID) const {
    return binding_.isBound(clientInstanceID, connectionBindingID);
}

namespace {

ParakeetWorkerFailure facadeFailure(ParakeetWorkerFailureCode code, ParakeetWorkerFailurePhase phase,
                                    const char* message) {
    return ParakeetWorkerFailure{code, phase, ParakeetWorkerRetryDisposition::doNotRetry, message, std::nullopt};
}

}  // namespace

void VelnorParakeetModelWorkerService::handshake(const Bytes& bytes, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), replies_);
    const auto request = decodeWireRecordIfValid<ParakeetWorkerHandshakeRequest>(bytes);
    auto failureReply = [this, once](ParakeetWorkerHandshakeRequest echoed, ParakeetWorkerFailure failure) {
        startTask([this, once, echoed, failure] {
            ParakeetWorkerHandshakeReply r;
            r.requestID = echoed.requestID;
            r.clientInstanceID = echoed.clientInstanceID;
            r.connectionBindingID = echoed.connectionBindingID;
            r.workerGenerationID = runtime_->generationID();
            r.processIdentifier = runtime_->processIdentifier();
            r.state = runtime_->state();
            r.activeWarmLeaseCount = runtime_->activeWarmLeaseCount();
            r.failure = failure;
            once->send(std::move(r));
        });
    };
    if (!request) {
        logger_.error("Rejected an undecodable worker handshake");
        failureReply({}, facadeFailure(ParakeetWorkerFailureCode::invalidMessage,
                                       ParakeetWorkerFailurePhase::protocolHandshake,
                                       "The transcription worker received an invalid handshake."));
        return;
    }
    if (request->protocolVersion == kParakeetWorkerProtocolVersion &&
        !bindConnection(request->clientInstanceID, request->connectionBindingID)) {
        failureReply(*request, facadeFailure(ParakeetWorkerFailureCode::clientIdentityMismatch,
                                             ParakeetWorkerFailurePhase::protocolHandshake,
                                             "This worker connection is already bound to another client."));
        return;
    }
    startTask([this, once, request = *request] { once->send(runtime_->handshake(request)); });
}

void VelnorParakeetModelWorkerService::updateWarmLease(const Bytes& bytes, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), replies_);
    const auto request = decodeWireRecordIfValid<ParakeetWorkerWarmLeaseRequest>(bytes);
    auto failureReply = [this, once](ParakeetWorkerWarmLeaseRequest echoed, ParakeetWorkerFailure failure) {
        startTask([this, once, echoed, failure] {
            ParakeetWorkerWarmLeaseReply r;
            r.requestID = echoed.requestID;
            r.clientInstanceID = echoed.clientInstanceID;
            r.connectionBindingID = echoed.connectionBindingID;
            r.leaseID = echoed.leaseID;
            r.action = echoed.action;
            r.workerGenerationID = runtime_->generationID();
            r.processIdentifier = runtime_->processIdentifier();
            r.state = runtime_->state();
            r.activeWarmLeaseCount = runtime_->activeWarmLeaseCount();
            r.failure = failure;
            once->send(std::move(r));
        });
    };
    if (!request) {
        logger_.error("Rejected an undecodable warm-lease request");
        failureReply({}, facadeFailure(ParakeetWorkerFailureCode::invalidMessage,
                                       ParakeetWorkerFailurePhase::requestValidation,
                                       "The transcription worker received an invalid warm-lease request."));
        return;
    }
    if (!isBoundConnection(request->clientInstanceID, request->connectionBindingID)) {
        failureReply(*request, facadeFailure(ParakeetWorkerFailureCode::clientIdentityMismatch,
                                             ParakeetWorkerFailurePhase::requestValidation,
                                             "The worker connection has not completed its handshake."));
        return;
    }
    const bool background = request->backgroundPreparation.value_or(false);
    startTask([this, once, request = *request, background] {
        // Background preparation yields to other work of the machine, as a
        // utility-class task would.
        if (background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kUtilityNiceness);
        once->send(runtime_->updateWarmLease(request));
    });
}

void VelnorParakeetModelWorkerService::transcribe(const Bytes& bytes, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), replies_);
    auto request = decodeMovingDataIfValid(std::span<const uint8_t>(bytes), "audioData",
                                           &ParakeetWorkerTranscriptionRequest::audioData);
    auto failureReply = [this, once](const ParakeetWorkerTranscriptionRequest& echoed, ParakeetWorkerFailure failure) {
        ParakeetWorkerTranscriptionReply r;
        r.requestID = echoed.requestID;
        r.clientInstanceID = echoed.clientInstanceID;
        r.connectionBindingID = echoed.connectionBindingID;
        r.jobID = echoed.jobID;
        r.attemptID = echoed.attemptID;
        r.controllerGenerationID = echoed.controllerGenerationID;
        r.profileID = echoed.profileID;
        r.profileDigest = echoed.profileDigest;
        r.modelID = echoed.modelID;
        r.inputDigestSHA256 = echoed.inputDigestSHA256;
        r.failure = failure;
        startTask([this, once, r]() mutable {
            r.workerGenerationID = runtime_->generationID();
            r.processIdentifier = runtime_->processIdentifier();
            r.state = runtime_->state();
            once->send(std::move(r));
        });
    };
    if (!request) {
        logger_.error("Rejected an undecodable transcription request");
        ParakeetWorkerTranscriptionRequest empty;
        empty.modelID.clear();
        failureReply(empty, facadeFailure(ParakeetWorkerFailureCode::invalidMessage,
                                          ParakeetWorkerFailurePhase::requestValidation,
                                          "The transcription worker received an invalid audio request."));
        return;
    }
    if (!isBoundConnection(request->clientInstanceID, request->connectionBindingID)) {
        failureReply(*request, facadeFailure(ParakeetWorkerFailureCode::clientIdentityMismatch,
                                             ParakeetWorkerFailurePhase::requestValidation,
                                             "The worker connection has not completed its handshake."));
        return;
    }
    startTask([this, once, request = std::move(*request)] { once->send(runtime_->transcribe(request)); });
}

void VelnorParakeetModelWorkerService::correctVocabulary(const Bytes& bytes, Reply reply) {
    auto once = std::make_shared<ReplyOnce>(std::move(reply), replies_);
    auto request = decodeWireRecordIfValid<ParakeetWorkerVocabularyRequest>(bytes);
    if (!request) {
        logger_.error("Rejected an undecodable vocabulary request");
        once->sendEmpty();
        return;
    }
    if (!isBoundConnection(request->audio.clientInstanceID, request->audio.connectionBindingID)) {
        logger_.error("Rejected a vocabulary request from an unbound client");
        once->sendEmpty();
        return;
    }
    startTask([this, once, request = std::move(*request)] { once->send(runtime_->correctVocabulary(request)); });
}

void VelnorParakeetModelWorkerService::retire(const Bytes& bytes) {
    const auto request = decodeWireRecordIfValid<ParakeetWorkerRetirementRequest>(bytes);
    if (!request) {
        logger_.error("Rejected an undecodable worker retirement request");
        return;
    }
    if (!isBoundConnection(request->clientInstanceID, request->connectionBindingID)) {
        logger_.error("Rejected a worker retirement request from an unbound client");
        return;
    }
    startTask([this, request = *request] { runtime_->retire(request); });
}

Bytes parakeetFrameHandler(VelnorParakeetModelWorkerService& service, VelnorModelWorkerOperation operation,
                           const Bytes& primaryPayload, const std::optional<Bytes>&) {
    BlockingDataReply holder;
    auto deliver = [&holder](Bytes bytes) { holder.deliver(std::move(bytes)); };
    switch (operation) {
        case VelnorModelWorkerOperation::parakeetHandshake: service.handshake(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::parakeetWarmLease: service.updateWarmLease(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::parakeetTranscribe: service.transcribe(primaryPayload, deliver); break;
        case VelnorModelWorkerOperation::parakeetVocabulary: service.correctVocabulary(primaryPayload, deliver); break;
        default: throw VelnorModelWorkerTransportError::invalidProtocol();
    }
    return holder.wait();
}

}  // namespace velnor
