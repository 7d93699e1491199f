// The transcription child: the frame server on descriptor 10 serves the
// handshake, warm-lease and transcription requests one at a time with the
// shipped Parakeet models, under the memory limit and the hard deadlines.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/log/log.h"
#include "workers/child/child_process.h"
#include "workers/child/child_server.h"
#include "workers/child/memory_monitor.h"
#include "workers/child/parakeet_engine.h"
#include "workers/child/parakeet_hard_deadline_watchdog.h"
#include "workers/child/parakeet_worker_runtime.h"
#include "workers/child/parakeet_worker_service.h"

namespace {

// Test runs may lower the ceiling (never raise it) to see the limit act.
uint64_t memoryCeiling() {
    uint64_t ceiling = velnor::VelnorModelWorkerMemoryMonitor::kTranscriptionChildCeilingBytes;
    const char* testRun = std::getenv("VELNOR_TEST_RUN");
    const char* lowered = std::getenv("VELNOR_TEST_PARAKEET_MEMORY_LIMIT_BYTES");
    if (testRun && std::string(testRun) == "1" && lowered) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(lowered, &end, 10);
        if (end && *end == '\0' && value > 0 && value < ceiling) ceiling = value;
    }
    return ceiling;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velnor;
    enterDisposableWorkerProcess(argc, argv);

    static VelnorModelWorkerMemoryMonitor memoryMonitor(
        memoryCeiling(), VelnorModelWorkerMemoryMonitor::kTranscriptionChildSampleIntervalSeconds,
        [] { return sampleProcessMemory(); },
        [](VelnorModelWorkerMemoryViolation violation) { exitForMemoryViolation(violation); });
    memoryMonitor.start();

    auto keepAlive = std::make_shared<ParakeetModelWorkerNoopKeepAlive>();
    auto watchdog = ParakeetWorkerHardDeadlineWatchdog::make([](int32_t status) { ::_exit(status); });

    ParakeetWorkerRuntime::Dependencies dependencies;
    dependencies.processIdentifier = ::getpid();
    dependencies.engineFactory = makeParakeetEngineFactory();
    dependencies.vocabularyFactory = makeVocabularyEngineFactory();
    dependencies.watchdog = watchdog;
    dependencies.keepAlive = keepAlive;
    auto runtime = std::make_shared<ParakeetWorkerRuntime>(std::move(dependencies));
    static VelnorParakeetModelWorkerService service(runtime);

    VelnorModelWorkerChildServer server(
        VelnorModelWorkerKind::parakeet, runtime->generationID(), runtime->processIdentifier(),
        [](VelnorModelWorkerOperation operation, const Bytes& primary, const std::optional<Bytes>& secondary) {
            return parakeetFrameHandler(service, operation, primary, secondary);
        },
        platform::log::Logger(std::string(platform::log::kModelWorkerSubsystem), "parakeet-child"));
    server.run();
}
