#pragma once

// The child side of the model-worker frame protocol: reads request frames on
// the inherited command socket, checks each against the protocol state of
// this process, answers the hello itself and hands every other operation to
// the program's handler. Any transport or protocol fault ends the process
// with status 74 after one fault-level log entry that never names the cause.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/log/log.h"
#include "workers/supervisor/frame_protocol.h"

namespace velnor {

class VelnorModelWorkerChildServer {
public:
    // Serves one operation of the program's kind and returns the reply
    // payload; throws for anything it does not serve. Runs on the loop's thread.
    using Handler =
        std::function<Bytes(VelnorModelWorkerOperation operation, const Bytes& primaryPayload,
                            const std::optional<Bytes>& secondaryPayload)>;

    VelnorModelWorkerChildServer(VelnorModelWorkerKind workerKind, UUID generationID, int32_t processIdentifier,
                                 Handler handler, platform::log::Logger logger);

    VelnorModelWorkerKind workerKind() const noexcept { return workerKind_; }
    const UUID& generationID() const noexcept { return generationID_; }
    int32_t processIdentifier() const noexcept { return processIdentifier_; }

    // The frame loop on descriptor 10, on the calling thread; never returns.
    [[noreturn]] void run();

    // The same loop on any descriptor. Returns only at a fault, after the
    // fault log entry, with the status the process must end with.
    int serve(int fd);

private:
    VelnorModelWorkerKind workerKind_;
    UUID generationID_;
    int32_t processIdentifier_;
    Handler handler_;
    platform::log::Logger logger_;
};

}  // namespace velnor
