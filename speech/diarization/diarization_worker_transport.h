#pragma once

// The client's only view of a connection to the diarization service, so a
// test double can stand in for the service. The production transport wraps
// one platform XPC connection to "tarnwick.Velnor.DiarizationWorker".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor {

using DiarizationWireBytes = std::vector<uint8_t>;

// The remote protocol of the diarization service. Every argument is one
// encoded record (the append adds the samples as 32-bit little-endian
// floats); every reply block takes one encoded record. A reply block runs at
// most once, on a connection thread; when the message cannot be delivered
// the proxy's error handler runs instead.
class DiarizationWorkerRemoteProxy {
public:
    using ReplyBlock = std::function<void(DiarizationWireBytes)>;
    virtual ~DiarizationWorkerRemoteProxy() = default;

    virtual void handshake(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void beginSession(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void appendPCM(DiarizationWireBytes request, DiarizationWireBytes pcmFloat32LittleEndian,
                           ReplyBlock reply) = 0;
    virtual void finalizeSession(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void readConfidencePage(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void resetSession(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void abortSession(DiarizationWireBytes request, ReplyBlock reply) = 0;
    virtual void retire(DiarizationWireBytes request) = 0;  // no reply
    virtual void retireWithConfirmation(DiarizationWireBytes request, ReplyBlock reply) = 0;
};

class DiarizationWorkerConnectionTransport {
public:
    // Told the localized description of an error that kept a message from
    // being delivered; may run on any thread.
    using ProxyErrorHandler = std::function<void(const std::string& localizedDescription)>;
    virtual ~DiarizationWorkerConnectionTransport() = default;

    // The remote proxy, or null when the connection cannot give one.
    virtual std::shared_ptr<DiarizationWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) = 0;
    // Ends the connection.
    virtual void invalidate() = 0;
};

// Installed as the connection's interruption and invalidation handlers; both
// may be called from any thread.
struct DiarizationWorkerConnectionCallbacks {
    std::function<void()> interrupted;
    std::function<void()> invalidated;
};

using DiarizationWorkerConnectionFactory =
    std::function<std::shared_ptr<DiarizationWorkerConnectionTransport>(DiarizationWorkerConnectionCallbacks)>;

// Makes an activated XPC connection to the diarization service, with the
// callbacks as its handlers, boxed as the transport; dropping the box
// invalidates the connection. The diarization service is found in the
// install tree when nothing registered it before; tests name their own.
std::shared_ptr<DiarizationWorkerConnectionTransport> makeDiarizationXPCConnection(
    DiarizationWorkerConnectionCallbacks callbacks, const std::string& serviceName = "tarnwick.Velnor.DiarizationWorker");

}  // namespace velnor
