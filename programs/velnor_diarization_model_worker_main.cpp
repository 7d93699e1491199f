// The diarization child. The diarization engine is not part of this build
// yet, so the child serves the hello of the frame protocol and nothing else:
// any other operation makes its handler throw, which the frame server treats
// as a protocol fault (status 74).

#include <unistd.h>

#include <string>

#include "platform/log/log.h"
#include "workers/child/child_process.h"
#include "workers/child/child_server.h"
#include "workers/child/reply_path.h"
#include "workers/supervisor/transport_error.h"

int main(int argc, char** argv) {
    using namespace velnor;
    enterDisposableWorkerProcess(argc, argv);

    const UUID generationID = UUID::random();
    const int32_t processIdentifier = ::getpid();
    // The service object's reply path: resource sampling starts now, and
    // every reply record the engine sends is encoded through it.
    VelnorModelWorkerReplyPath replies;
    auto handler = [](VelnorModelWorkerOperation, const Bytes&, const std::optional<Bytes>&) -> Bytes {
        throw VelnorModelWorkerTransportError::invalidProtocol();
    };
    VelnorModelWorkerChildServer server(
        VelnorModelWorkerKind::diarization, generationID, processIdentifier, handler,
        platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem), "diarization-child"));
    server.run();
}
