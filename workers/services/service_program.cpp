#include "workers/services/service_program.h"

#include <unistd.h>

#include <csignal>
#include <memory>

#include "platform/xpc/listener.h"
#include "workers/services/diarization_service.h"
#include "workers/services/parakeet_service.h"
#include "workers/services/service_protocol.h"
#include "workers/supervisor/process_logging.h"

namespace velnor {

namespace {

using Supervisor = VelnorDisposableModelWorkerSupervisor;

// Ends the process at once, without clean-up: the exit report is written
// and the child reaped before this runs.
void endProcess(int32_t status) {
    ::_exit(status);
}

template <class Delegate>
[[noreturn]] void serve(VelnorModelWorkerKind kind, std::string_view helper) {
    std::signal(SIGPIPE, SIG_IGN);
    configureWorkerProcessLogging();
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<platform::xpc::XPCListenerDelegate> delegate;
    platform::xpc::XPCListener* listener = nullptr;
    try {
        supervisor = std::make_shared<Supervisor>(kind, helper, endProcess);
        delegate = std::make_shared<Delegate>(supervisor);
        listener = &platform::xpc::XPCListener::serviceListener();
    } catch (...) {
        ::_exit(kSupervisorExitFailure);
    }
    listener->setDelegate(delegate);
    // The application is gone and nothing is open. The process still ends
    // only through the supervisor's end of the generation, which may be under
    // way already (the first termination reason is kept); only a process that
    // never accepted a connection, and so never touched a generation, ends here.
    listener->setIdleExitHandler([supervisor, listener] {
        if (!listener->hasAcceptedConnection()) ::_exit(kSupervisorExitOrderly);
        supervisor->requestTermination(VelnorModelWorkerExitReason::connectionInvalidated, std::nullopt);
    });
    listener->resume();
    for (;;) ::pause();
}

}  // namespace

void runParakeetWorkerService() {
    serve<VelnorParakeetWorkerListenerDelegate>(VelnorModelWorkerKind::parakeet, kParakeetModelWorkerProgram);
}

void runDiarizationWorkerService() {
    serve<VelnorDiarizationWorkerListenerDelegate>(VelnorModelWorkerKind::diarization, kDiarizationModelWorkerProgram);
}

}  // namespace velnor
