#pragma once

// The client's only view of a connection to the transcription service, so a
// scripted service can stand in for it. The production transport wraps one
// platform XPC connection to "tarnwick.Velnor.ParakeetWorker".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velnor {

using ParakeetWireBytes = std::vector<uint8_t>;

// The remote protocol of the transcription service, in its order. Every
// argument is one encoded request record, every reply one encoded reply
// record. A reply block runs at most once, on a connection thread; when a
// message cannot be delivered the proxy's error handler runs instead.
class ParakeetWorkerRemoteProxy {
public:
    using ReplyBlock = std::function<void(ParakeetWireBytes)>;
    virtual ~ParakeetWorkerRemoteProxy() = default;

    virtual void handshake(ParakeetWireBytes request, ReplyBlock reply) = 0;
    virtual void updateWarmLease(ParakeetWireBytes request, ReplyBlock reply) = 0;
    virtual void transcribe(ParakeetWireBytes request, ReplyBlock reply) = 0;
    virtual void correctVocabulary(ParakeetWireBytes request, ReplyBlock reply) = 0;
    virtual void retire(ParakeetWireBytes request) = 0;  // no reply
};

class ParakeetWorkerConnectionTransport {
public:
    using ProxyErrorHandler = std::function<void(const std::string& localizedDescription)>;
    virtual ~ParakeetWorkerConnectionTransport() = default;

    // The remote proxy, or null when the connection cannot give one that
    // speaks the protocol.
    virtual std::shared_ptr<ParakeetWorkerRemoteProxy> remoteProxy(ProxyErrorHandler errorHandler) = 0;
    virtual void invalidate() = 0;
};

// The connection's interruption and invalidation handlers; called from any thread.
struct ParakeetWorkerConnectionCallbacks {
    std::function<void()> interrupted;
    std::function<void()> invalidated;
};

using ParakeetWorkerConnectionFactory =
    std::function<std::shared_ptr<ParakeetWorkerConnectionTransport>(ParakeetWorkerConnectionCallbacks)>;

// An activated XPC connection to the transcription service with the
// callbacks as its handlers; dropping the box invalidates it. The service is
// found in the install tree when nothing registered the name before.
std::shared_ptr<ParakeetWorkerConnectionTransport> makeParakeetXPCConnection(
    ParakeetWorkerConnectionCallbacks callbacks, const std::string& serviceName = "tarnwick.Velnor.ParakeetWorker");

}  // namespace velnor
