#include "workers/services/supervisor_relay.h"

#include <utility>
#include <variant>

namespace velnor {

bool SupervisorReplyOnce::send(Bytes bytes, ReplyWritten onWritten) {
    Deliver reply;
    {
        std::lock_guard guard(lock_);
        reply = std::exchange(reply_, nullptr);
    }
    if (reply) return reply(std::move(bytes), std::move(onWritten));
    if (onWritten) onWritten(false);
    return false;
}

SupervisorReplyOnce::Deliver deliverThrough(platform::xpc::XPCReply reply) {
    return [reply](Bytes bytes, ReplyWritten onWritten) { return reply.send(std::move(bytes), std::move(onWritten)); };
}

void BoundChildSlot::bind(const BoundChild& child) {
    std::lock_guard guard(bindingLock_);
    boundChild_ = child;
}

std::optional<BoundChild> BoundChildSlot::current() const {
    std::lock_guard guard(bindingLock_);
    return boundChild_;
}

bool BoundChildSlot::matches(const UUID& clientInstanceID, const UUID& connectionBindingID,
                             const UUID& workerGenerationID) const {
    std::lock_guard guard(bindingLock_);
    return boundChild_ && boundChild_->clientInstanceID == clientInstanceID &&
           boundChild_->connectionBindingID == connectionBindingID && boundChild_->generationID == workerGenerationID;
}

RelayOutcome unchangedPayload(const VelnorDisposableModelWorkerSupervisor::Response& response) {
    return {response.payload, std::nullopt};
}

void relayToChild(const std::shared_ptr<VelnorDisposableModelWorkerSupervisor>& supervisor,
                  VelnorModelWorkerOperation operation, Bytes primaryPayload, std::optional<Bytes> secondaryPayload,
                  double timeoutSeconds, std::shared_ptr<SupervisorReplyOnce> replyOnce, RelayTransform transform) {
    // The completion runs on the supervisor's own I/O queue, which the
    // supervisor drains before it goes away.
    auto completion = [store = &supervisor->reportStore(), replyOnce = std::move(replyOnce),
                       transform = std::move(transform)](VelnorDisposableModelWorkerSupervisor::Result result) {
        const auto* response = std::get_if<VelnorDisposableModelWorkerSupervisor::Response>(&result);
        if (!response) {
            replyOnce->send({});
            return;
        }
        RelayOutcome outcome = transform(*response);
        if (!outcome.handedOverReport) {
            replyOnce->send(std::move(outcome.reply));
            return;
        }
        // Handed to the connection is not yet written: a link closing now
        // would drop the reply and, with an early acknowledgement, the report.
        // The confirmation comes from the connection, possibly after the
        // supervisor is gone, so it keeps its own copy of the store.
        auto acknowledge = [store = *store, eventID = *outcome.handedOverReport](bool written) {
            if (written) store.acknowledgeHandOver(eventID);
        };
        replyOnce->send(std::move(outcome.reply), std::move(acknowledge));
    };
    supervisor->request(operation, std::move(primaryPayload), std::move(secondaryPayload), timeoutSeconds,
                        std::move(completion));
}

}  // namespace velnor
