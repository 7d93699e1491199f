#pragma once

// The one way client requests enter the diarization child: each request's
// property list is decoded, the first valid handshake binds the one client
// pair this process serves, every session request is fenced to it, the
// accepted ones run on a task against the runtime, and each is answered
// exactly once, stamped with the resource window since the previous reply.
// Also the frame handler that routes frames here and blocks for the reply.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/uuid.h"
#include "platform/log/log.h"
#include "workers/child/service_support.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {

class DiarizationWorkerRuntime;
class VelnorModelWorkerReplyPath;

class VelnorDiarizationModelWorkerService {
public:
    using Reply = std::function<void(Bytes)>;

    explicit VelnorDiarizationModelWorkerService(std::shared_ptr<DiarizationWorkerRuntime> runtime);
    // Waits for the requests still running.
    ~VelnorDiarizationModelWorkerService();
    VelnorDiarizationModelWorkerService(const VelnorDiarizationModelWorkerService&) = delete;
    VelnorDiarizationModelWorkerService& operator=(const VelnorDiarizationModelWorkerService&) = delete;

    // Each returns at once; the reply comes once, later, from another thread.
    void handshake(const Bytes& request, Reply reply);
    void beginSession(const Bytes& request, Reply reply);
    void appendPCM(const Bytes& request, const Bytes& pcmFloat32LittleEndian, Reply reply);
    void finalizeSession(const Bytes& request, Reply reply);
    void readConfidencePage(const Bytes& request, Reply reply);
    void resetSession(const Bytes& request, Reply reply);
    void abortSession(const Bytes& request, Reply reply);
    // A fenced retirement ends the process (134); anything else is logged.
    void retire(const Bytes& request);
    // Confirmed retirement is the supervisor's: answered at once, empty.
    void retireWithConfirmation(const Bytes& request, Reply reply);

    bool bindClient(const platform::foundation::UUID& clientInstanceID,
                    const platform::foundation::UUID& connectionBindingID);
    bool isBoundClient(const platform::foundation::UUID& clientInstanceID,
                       const platform::foundation::UUID& connectionBindingID) const;

    DiarizationWorkerRuntime& runtime() const { return *runtime_; }

private:
    class ReplyOnce;
    template <class Request, class Operation>
    void sessionEntry(const Bytes& bytes, Reply reply, Operation operation);
    void startTask(std::function<void()> work);

    std::shared_ptr<VelnorModelWorkerReplyPath> resources_;
    std::shared_ptr<DiarizationWorkerRuntime> runtime_;
    ClientBinding binding_;
    platform::log::Logger logger_;
    RequestThreads tasks_;  // last: joined before the members its work uses go
};

// The child frame server's handler: the seven diarization operations go to
// the service and the call blocks until the reply bytes exist; an append
// without samples, or any other operation, throws invalidProtocol.
Bytes diarizationFrameHandler(VelnorDiarizationModelWorkerService& service, VelnorModelWorkerOperation operation,
                              const Bytes& primaryPayload, const std::optional<Bytes>& secondaryPayload);

}  // namespace velnor
