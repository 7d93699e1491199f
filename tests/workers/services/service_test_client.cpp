// An application-side client of the transcription service in a process of
// its own, for tests that kill the client: it registers the service name
// with the given program, connects (so this process is the service's
// launcher), sends one transcription request for the given job and waits
// until it is killed.
//   service_test_client <service name> <service program> <job id>

#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/xpc/connection.h"
#include "platform/xpc/service_directory.h"
#include "speech/records/parakeet_records.h"
#include "speech/records/wire_coding.h"
#include "workers/services/service_protocol.h"

int main(int argc, char** argv) {
    using namespace velnor;
    if (argc != 4) return 64;
    std::signal(SIGPIPE, SIG_IGN);
    platform::xpc::ServiceDirectory::registerService(argv[1], argv[2]);
    auto connection = platform::xpc::XPCConnection::toService(argv[1]);
    connection->resume();

    ParakeetWorkerTranscriptionRequest request;
    request.requestID = UUID::random();
    request.clientInstanceID = UUID::random();
    request.connectionBindingID = UUID::random();
    request.jobID = argv[3];
    request.attemptID = UUID::random();
    request.sampleCount = 3;
    request.audioData.assign(12, 0);
    request.deadlines = {60, 120};
    connection->send({std::string(parakeet_selector::transcribe), encodeWireRecord(request), std::nullopt},
                     [](platform::xpc::XPCResult) {});
    for (;;) ::pause();
}
