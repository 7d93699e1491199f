#pragma once

// The one way client requests enter the transcription child: each request's
// property list is decoded, checked against the one client pair this
// process is bound to, handed to the runtime on a task of its own, and
// answered exactly once with the reply's property list, stamped with the
// resource window since the previous reply. Also the frame handler that
// routes frames here and blocks until the reply exists.

#include <condition_variable>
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

class ParakeetWorkerRuntime;
class VelnorModelWorkerReplyPath;

// One reply slot of one frame: the first delivery wins; wait blocks until one came.
class BlockingDataReply {
public:
    void deliver(Bytes bytes);
    Bytes wait();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Bytes> payload_;
};

class VelnorParakeetModelWorkerService {
public:
    using Reply = std::function<void(Bytes)>;

    // Its reply path starts the resource monitor of the process at once.
    explicit VelnorParakeetModelWorkerService(std::shared_ptr<ParakeetWorkerRuntime> runtime);
    // Waits for the requests still running.
    ~VelnorParakeetModelWorkerService();
    VelnorParakeetModelWorkerService(const VelnorParakeetModelWorkerService&) = delete;
    VelnorParakeetModelWorkerService& operator=(const VelnorParakeetModelWorkerService&) = delete;

    // Each returns at once; the reply comes once, later, from another thread.
    void handshake(const Bytes& request, Reply reply);
    void updateWarmLease(const Bytes& request, Reply reply);
    void transcribe(const Bytes& request, Reply reply);
    // An undecodable request, or one from an unbound client, is answered
    // with zero bytes.
    void correctVocabulary(const Bytes& request, Reply reply);
    void retire(const Bytes& request);

    bool bindConnection(const platform::foundation::UUID& clientInstanceID,
                        const platform::foundation::UUID& connectionBindingID);
    bool isBoundConnection(const platform::foundation::UUID& clientInstanceID,
                           const platform::foundation::UUID& connectionBindingID) const;

    ParakeetWorkerRuntime& runtime() const { return *runtime_; }

private:
    class ReplyOnce;
    void startTask(std::function<void()> work);

    std::shared_ptr<VelnorModelWorkerReplyPath> replies_;
    std::shared_ptr<ParakeetWorkerRuntime> runtime_;
    ClientBinding binding_;
    platform::log::Logger logger_;
    RequestThreads tasks_;  // last: joined before the members its work uses go
};

// The child frame server's handler: the four transcription operations go to
// the facade and the call blocks until the reply bytes exist; any other
// operation throws (the server ends the process with 74).
Bytes parakeetFrameHandler(VelnorParakeetModelWorkerService& service, VelnorModelWorkerOperation operation,
                           const Bytes& primaryPayload, const std::optional<Bytes>& secondaryPayload);

}  // namespace velnor
