#pragma once

// What both worker services do around a supervisor request: answer each
// remote call at most once, relay the request bytes to the child, check a
// handshake reply against the child the supervisor actually talked to, and
// fence retirement with the child that check bound.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "platform/xpc/connection.h"
#include "speech/records/wire_coding.h"
#include "workers/supervisor/supervisor.h"

namespace velnor {

// Told once whether a reply reached the connection's socket whole.
using ReplyWritten = std::function<void(bool written)>;

// One remote call's reply block. The delivery function returns whether the
// bytes were handed to the connection (false when the call was already
// answered or the connection is gone) and, when given a ReplyWritten, calls
// it exactly once: true only after the reply was written out.
class SupervisorReplyOnce {
public:
    using Deliver = std::function<bool(Bytes, ReplyWritten)>;

    explicit SupervisorReplyOnce(Deliver deliver) : reply_(std::move(deliver)) {}

    // Only the first send reaches the block; later ones do nothing but report
    // not written. Returns what the block returned, false for a later send.
    bool send(Bytes bytes, ReplyWritten onWritten = nullptr);

private:
    std::mutex lock_;
    Deliver reply_;
};

// Delivers through a remote call's reply.
SupervisorReplyOnce::Deliver deliverThrough(platform::xpc::XPCReply reply);

using ParakeetSupervisorReplyOnce = SupervisorReplyOnce;
using DiarizationSupervisorReplyOnce = SupervisorReplyOnce;

// The client binding and child generation of a connection's last valid
// handshake.
struct BoundChild {
    UUID clientInstanceID;
    UUID connectionBindingID;
    UUID generationID;
    int32_t processIdentifier = 0;

    bool operator==(const BoundChild&) const = default;
};

class BoundChildSlot {
public:
    void bind(const BoundChild& child);
    std::optional<BoundChild> current() const;
    bool matches(const UUID& clientInstanceID, const UUID& connectionBindingID, const UUID& workerGenerationID) const;

private:
    mutable std::mutex bindingLock_;
    std::optional<BoundChild> boundChild_;
};

// The retirement request in bytes when it decodes, speaks protocolVersion
// and names the bound child; nothing otherwise.
template <class Retirement>
std::optional<Retirement> fencedRetirement(std::span<const uint8_t> bytes, uint32_t protocolVersion,
                                           const BoundChildSlot& binding) {
    auto decoded = decodeWireRecordIfValid<Retirement>(bytes);
    if (!decoded || decoded->protocolVersion != protocolVersion ||
        !binding.matches(decoded->clientInstanceID, decoded->connectionBindingID,
                         decoded->expectedWorkerGenerationID))
        return std::nullopt;
    return decoded;
}

// The handshake binding check: request and reply decode, the reply carries
// no failure, echoes the request's three identifiers, names a generation
// other than the nil UUID, and that generation and process are the ones the
// supervisor talked to. The protocol version is the child's to check.
template <class Request, class Reply>
std::optional<BoundChild> checkHandshake(std::span<const uint8_t> requestBytes,
                                         const VelnorDisposableModelWorkerSupervisor::Response& response) {
    const auto request = decodeWireRecordIfValid<Request>(requestBytes);
    const auto reply = decodeWireRecordIfValid<Reply>(response.payload);
    if (!request || !reply) return std::nullopt;
    if (reply->failure) return std::nullopt;
    if (reply->requestID != request->requestID || reply->clientInstanceID != request->clientInstanceID ||
        reply->connectionBindingID != request->connectionBindingID)
        return std::nullopt;
    if (reply->workerGenerationID.isNil()) return std::nullopt;
    if (reply->workerGenerationID != response.identity.generationID ||
        reply->processIdentifier != response.identity.processIdentifier)
        return std::nullopt;
    return BoundChild{request->clientInstanceID, request->connectionBindingID, reply->workerGenerationID,
                      reply->processIdentifier};
}

// What a relayed call answers, and the exit report whose hand-over that
// answer completes once it has reached the connection.
struct RelayOutcome {
    Bytes reply;
    std::optional<UUID> handedOverReport;
};

using RelayTransform = std::function<RelayOutcome(const VelnorDisposableModelWorkerSupervisor::Response&)>;

// Relays one request and answers through replyOnce: the transform's result,
// or empty bytes when the request throws. A report is acknowledged to the
// store only once the reply carrying it was written to the connection, so a
// reply lost on the way leaves it for the next handshake. Returns at once.
void relayToChild(const std::shared_ptr<VelnorDisposableModelWorkerSupervisor>& supervisor,
                  VelnorModelWorkerOperation operation, Bytes primaryPayload, std::optional<Bytes> secondaryPayload,
                  double timeoutSeconds, std::shared_ptr<SupervisorReplyOnce> replyOnce, RelayTransform transform);

// The transform of every call but the handshake.
RelayOutcome unchangedPayload(const VelnorDisposableModelWorkerSupervisor::Response& response);

}  // namespace velnor
