#include "workers/child/child_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "workers/child/child_process.h"
#include "workers/supervisor/payload_coding.h"
#include "workers/supervisor/transport_error.h"

namespace velnor {

VelnorModelWorkerChildServer::VelnorModelWorkerChildServer(VelnorModelWorkerKind workerKind, UUID generationID,
                                                           int32_t processIdentifier, Handler handler,
                                                           platform::log::Logger logger)
    : workerKind_(workerKind),
      generationID_(generationID),
      processIdentifier_(processIdentifier),
      handler_(std::move(handler)),
      logger_(std::move(logger)) {}

void VelnorModelWorkerChildServer::run() {
    // Writes use MSG_NOSIGNAL; ignoring SIGPIPE as well covers any other
    // write. Descriptor 10 must be a socket, or the supervisor is not there.
    ::signal(SIGPIPE, SIG_IGN);
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(kCommandDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0) ::_exit(kChildExitTransport);
    ::_exit(serve(kCommandDescriptor));
}

int VelnorModelWorkerChildServer::serve(int fd) {
    std::optional<UUID> boundNonce;
    uint64_t expectedSequence = 1;
    try {
        for (;;) {
            // The payload moves from the decoded frame into the record.
            VelnorModelWorkerRequestFrame request = decodeMovingData(
                std::span<const uint8_t>(readFrame(fd)), "primaryPayload", &VelnorModelWorkerRequestFrame::primaryPayload);
            if (request.protocolVersion != kModelWorkerFrameProtocolVersion || request.workerKind != workerKind_ ||
                request.sequenceNumber != expectedSequence)
                throw VelnorModelWorkerTransportError::invalidProtocol();

            Bytes reply;
            if (!boundNonce) {
                if (request.operation != VelnorModelWorkerOperation::hello || !request.primaryPayload.empty() ||
                    request.secondaryPayload)
                    throw VelnorModelWorkerTransportError::invalidProtocol();
                boundNonce = request.supervisorNonce;
            } else {
                if (request.supervisorNonce != *boundNonce || request.operation == VelnorModelWorkerOperation::hello)
                    throw VelnorModelWorkerTransportError::invalidProtocol();
                reply = handler_(request.operation, request.primaryPayload, request.secondaryPayload);
            }
            // The request's payloads can be tens of megabytes; drop them before the reply is encoded.
            request.primaryPayload = Bytes();
            request.secondaryPayload.reset();

            VelnorModelWorkerResponseFrame response;
            response.protocolVersion = kModelWorkerFrameProtocolVersion;
            response.supervisorNonce = request.supervisorNonce;
            response.sequenceNumber = expectedSequence;
            response.workerKind = workerKind_;
            response.operation = request.operation;
            response.childGenerationID = generationID_;
            response.childProcessIdentifier = processIdentifier_;
            response.payload = std::move(reply);
            writeResponseFrame(response, fd);
            ++expectedSequence;
        }
    } catch (...) {
        logger_.fault("Disposable model child closed after a private transport failure");
    }
    return kChildExitTransport;
}

}  // namespace velnor
